// SPDX-License-Identifier: BSD-2-Clause
// Signed images, certificates and signatures for the tests, made at build time
// by tests/fixtures/make-fixtures.sh (see the list of files there), plus small
// test-only readers: the PE security directory, the digest a signature carries,
// and the independent verifiers' verdicts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace signed_fixtures {

// The fixture directory (VORN_FIXTURES_DIR in the environment overrides the
// build's own).
std::string dir();
// certs/NAME.der, certs/NAME.pem
std::string cert_der_path(const std::string &name);
std::string cert_pem_path(const std::string &name);
// images/NAME.efi (e.g. "hello.sbsign")
std::string image_path(const std::string &name);

std::vector<uint8_t> read_file(const std::string &path);
// A temporary directory of this test process, made on first use (named after
// `prefix`) and removed at exit.
std::string scratch_dir(const std::string &prefix);
std::vector<uint8_t> cert_der(const std::string &name);
std::vector<uint8_t> image(const std::string &name);

// One WIN_CERTIFICATE entry of an image's attribute certificate table.
struct win_certificate {
	uint32_t length;           // dwLength, header included
	uint16_t revision;         // wRevision
	uint16_t type;             // wCertificateType
	std::vector<uint8_t> data; // bCertificate: dwLength - 8 bytes
};
constexpr uint16_t WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002;

// The entries of the security directory of a PE32+ file, every offset and
// length checked against the file; nullopt for a malformed file, an empty list
// for an unsigned one.
std::optional<std::vector<win_certificate>> signatures(const std::vector<uint8_t> &pe);
// The PKCS#7 bytes of the first entry of images/NAME.efi (fails the test if none).
std::vector<uint8_t> first_signature(const std::string &image_name);

// The digest inside a signature's SpcIndirectDataContent, decoded with the
// crypto library's generic ASN.1 reader; empty when it has none.
std::vector<uint8_t> carried_digest(const std::vector<uint8_t> &pkcs7);
// The Authenticode digest of images/NAME.efi as osslsigncode computes it from
// the file ("sha256" or "sha1"); empty if not made.
std::vector<uint8_t> file_digest(const std::string &image_name, const std::string &algorithm);
// The bare SignedData inside a ContentInfo (re-encoded by the crypto library).
std::vector<uint8_t> bare_signed_data(const std::vector<uint8_t> &content_info);

// Exit status 0 of a shell command (output discarded).
bool run_quietly(const std::string &command);
// sbverify --cert CERT.pem IMAGE
bool sbverify_accepts(const std::string &cert, const std::string &image_name);
// osslsigncode verify -CAfile CERT.pem: a full chain to CERT, validity checked.
bool osslsigncode_accepts(const std::string &cert, const std::string &image_name);

std::vector<uint8_t> from_hex(const std::string &hex);

} // namespace signed_fixtures
