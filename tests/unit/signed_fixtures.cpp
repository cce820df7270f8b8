// SPDX-License-Identifier: BSD-2-Clause
// Readers for the signing fixtures: files, the PE attribute certificate table,
// the digest a signature carries, and the verdicts of sbverify and osslsigncode.

#include "tests/unit/signed_fixtures.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace signed_fixtures {

std::string scratch_dir(const std::string &prefix)
{
	static std::string dir = [&] {
		std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
		// Without a directory of its own the fixtures would be written straight into
		// /tmp, beside every other program's files: the test stops instead.
		if (!mkdtemp(tmpl.data()))
			throw std::runtime_error("cannot make a scratch directory " + tmpl);
		return tmpl;
	}();
	// Registered once `dir` is complete, so that it runs before `dir` is destroyed.
	static const bool cleanup = [] {
		std::atexit([] { std::filesystem::remove_all(dir); });
		return true;
	}();
	(void)cleanup;
	return dir;
}

namespace {

uint32_t le32(const std::vector<uint8_t> &b, size_t o)
{
	// The top byte is widened first because a uint8_t promotes to int, where 0x80 << 24 does not
	// fit. There is no bounds check here, so callers must have checked o + 4 against the size.
	return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (uint32_t(b[o + 3]) << 24);
}
uint16_t le16(const std::vector<uint8_t> &b, size_t o) { return uint16_t(b[o] | (b[o + 1] << 8)); }
// Subtracting instead of adding offset and length avoids wraparound, and testing offset first
// keeps size - offset from going below zero. With size 100 and offset 90, length 10 fits and 11
// does not.
bool fits(size_t size, uint64_t offset, uint64_t length) { return offset <= size && length <= size - offset; }

std::string quoted(const std::string &s) { return "'" + s + "'"; }

// The elements of a DER SEQUENCE, or null.
STACK_OF(ASN1_TYPE) * sequence_elements(const uint8_t *der, long length)
{
	// The d2i call advances the pointer it is given. The caller frees the returned stack and its
	// elements.
	const unsigned char *p = der;
	return d2i_ASN1_SEQUENCE_ANY(nullptr, &p, length);
}

} // namespace

std::string dir()
{
	if (const char *env = std::getenv("VORN_FIXTURES_DIR"))
		return env;
	return VORN_FIXTURES_DIR;
}

std::string cert_der_path(const std::string &name) { return dir() + "/certs/" + name + ".der"; }
std::string cert_pem_path(const std::string &name) { return dir() + "/certs/" + name + ".pem"; }
std::string image_path(const std::string &name) { return dir() + "/images/" + name + ".efi"; }

std::vector<uint8_t> read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	// This check does not stop the test: a missing file yields an empty vector, which signatures()
	// reports as nullopt.
	EXPECT_TRUE(in.good()) << "missing fixture " << path << " (made by tests/fixtures/make-fixtures.sh)";
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> cert_der(const std::string &name) { return read_file(cert_der_path(name)); }
std::vector<uint8_t> image(const std::string &name) { return read_file(image_path(name)); }

std::optional<std::vector<win_certificate>> signatures(const std::vector<uint8_t> &pe)
{
	const size_t size = pe.size();
	// 0x40 bytes take in the four-byte header offset read at 0x3c.
	if (size < 0x40 || pe[0] != 'M' || pe[1] != 'Z')
		return std::nullopt;
	const uint32_t nt = le32(pe, 0x3c);
	// Signature (4), file header (20), then the optional header.
	if (!fits(size, nt, 24) || le32(pe, nt) != 0x00004550)
		return std::nullopt;
	const uint64_t opt = uint64_t(nt) + 24;
	const uint16_t opt_size = le16(pe, nt + 20);
	// PE32+: NumberOfRvaAndSizes at 108, data directories from 112, security is entry 4.
	if (opt_size < 112 + 5 * 8 || !fits(size, opt, opt_size) || le16(pe, opt) != 0x20b)
		return std::nullopt;
	if (le32(pe, opt + 108) < 5)
		return std::vector<win_certificate>{};
	// Entry 4 lies 144 bytes into the optional header, its size at 148. Unlike the other
	// directories, it holds a file offset, not an RVA.
	const uint32_t table = le32(pe, opt + 112 + 4 * 8);
	const uint32_t table_size = le32(pe, opt + 112 + 4 * 8 + 4);
	if (table_size == 0)
		return std::vector<win_certificate>{};
	if (!fits(size, table, table_size))
		return std::nullopt;

	std::vector<win_certificate> out;
	uint64_t pos = table;
	const uint64_t end = uint64_t(table) + table_size;
	// Padding after the last entry may be absent: a 13-byte entry in a 13-byte table moves pos on
	// by 16, past end, and the loop ends normally.
	while (pos < end) {
		if (end - pos < 8)
			return std::nullopt;
		win_certificate c;
		c.length = le32(pe, pos);
		c.revision = le16(pe, pos + 4);
		c.type = le16(pe, pos + 6);
		// The length includes the 8-byte header, so a smaller one would reverse the range copied
		// below, and zero would keep pos from moving.
		if (c.length < 8 || c.length > end - pos)
			return std::nullopt;
		c.data.assign(pe.begin() + pos + 8, pe.begin() + pos + c.length);
		// c is moved from here, so the step to the next entry takes its length from the stored
		// copy.
		out.push_back(std::move(c));
		// Entries start on 8-byte boundaries.
		pos += (uint64_t(out.back().length) + 7) & ~uint64_t(7);
	}
	return out;
}

std::vector<uint8_t> first_signature(const std::string &image_name)
{
	auto list = signatures(image(image_name));
	EXPECT_TRUE(list && !list->empty()) << image_name << " carries no signature";
	if (!list || list->empty())
		return {};
	return list->front().data;
}

std::vector<uint8_t> carried_digest(const std::vector<uint8_t> &pkcs7)
{
	const unsigned char *p = pkcs7.data();
	PKCS7 *p7 = d2i_PKCS7(nullptr, &p, long(pkcs7.size()));
	std::vector<uint8_t> digest;
	if (p7 == nullptr)
		return digest;
	if (PKCS7_type_is_signed(p7) && p7->d.sign->contents && p7->d.sign->contents->d.other &&
	    p7->d.sign->contents->d.other->type == V_ASN1_SEQUENCE) {
		// For a SEQUENCE, the generic ASN1_TYPE keeps the whole encoding, tag and length included,
		// so it can be parsed again as it stands.
		ASN1_STRING *content = p7->d.sign->contents->d.other->value.sequence;
		// SpcIndirectDataContent ::= SEQUENCE { data, messageDigest DigestInfo }
		// DigestInfo ::= SEQUENCE { digestAlgorithm, digest OCTET STRING }
		STACK_OF(ASN1_TYPE) *spc = sequence_elements(content->data, content->length);
		if (spc && sk_ASN1_TYPE_num(spc) == 2 && sk_ASN1_TYPE_value(spc, 1)->type == V_ASN1_SEQUENCE) {
			ASN1_STRING *info = sk_ASN1_TYPE_value(spc, 1)->value.sequence;
			STACK_OF(ASN1_TYPE) *di = sequence_elements(info->data, info->length);
			if (di && sk_ASN1_TYPE_num(di) == 2 && sk_ASN1_TYPE_value(di, 1)->type == V_ASN1_OCTET_STRING) {
				ASN1_OCTET_STRING *d = sk_ASN1_TYPE_value(di, 1)->value.octet_string;
				// The bytes are copied because d belongs to di, which is freed just below.
				digest.assign(d->data, d->data + d->length);
			}
			sk_ASN1_TYPE_pop_free(di, ASN1_TYPE_free);
		}
		sk_ASN1_TYPE_pop_free(spc, ASN1_TYPE_free);
	}
	PKCS7_free(p7);
	return digest;
}

std::vector<uint8_t> from_hex(const std::string &hex)
{
	std::vector<uint8_t> out;
	// Two digits make one byte, so "0aff" gives 0x0a, 0xff; an odd last digit is dropped, and stoi
	// throws on a pair that does not start with a number.
	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
	return out;
}

std::vector<uint8_t> file_digest(const std::string &image_name, const std::string &algorithm)
{
	std::ifstream in(dir() + "/digests/" + image_name + "." + algorithm);
	std::string hex;
	in >> hex;
	// If the file could not be opened, hex is still empty and so is the result.
	return from_hex(hex);
}

std::vector<uint8_t> bare_signed_data(const std::vector<uint8_t> &content_info)
{
	const unsigned char *p = content_info.data();
	PKCS7 *p7 = d2i_PKCS7(nullptr, &p, long(content_info.size()));
	std::vector<uint8_t> out;
	if (p7 != nullptr && PKCS7_type_is_signed(p7)) {
		unsigned char *der = nullptr;
		// A null der makes OpenSSL allocate the buffer, which is freed below. Encoding d.sign
		// alone leaves out the ContentInfo wrapper with its type identifier.
		int n = i2d_PKCS7_SIGNED(p7->d.sign, &der);
		if (n > 0)
			out.assign(der, der + n);
		OPENSSL_free(der);
	}
	PKCS7_free(p7);
	return out;
}

// A tool that is not installed also gives false, since the shell then exits with a nonzero status.
bool run_quietly(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool sbverify_accepts(const std::string &cert, const std::string &image_name)
{
	return run_quietly("sbverify --cert " + quoted(cert_pem_path(cert)) + " " + quoted(image_path(image_name)));
}

bool osslsigncode_accepts(const std::string &cert, const std::string &image_name)
{
	return run_quietly("osslsigncode verify -CAfile " + quoted(cert_pem_path(cert)) + " -in " +
			   quoted(image_path(image_name)));
}

} // namespace signed_fixtures
