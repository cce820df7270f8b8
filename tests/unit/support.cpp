// SPDX-License-Identifier: BSD-2-Clause
// Helpers the unit tests share (see support.h).

#include "tests/unit/support.h"

#include "tests/unit/signed_fixtures.h"

#include "host/firmware/firmware.h"
#include "lib/errlog.h"
#include "lib/variables.h"
#include "mok/mok.h"
#include "pe/pe.h"
#include "base/siglist.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

namespace {

// Strings of the error log from `first`, every `step`-th, joined.
std::u16string error_log_strings(UINTN first, UINTN step)
{
	std::u16string s;
	// An index past the end simply gives an empty string, so an empty log needs no check of its
	// own.
	for (UINTN i = first; i < errlog_st.nerrs; i += step)
		s += reinterpret_cast<const char16_t *>(errlog_st.errs[i]);
	return s;
}

} // namespace

void set_imported_lists(const char16_t *name, const std::vector<uint8_t> &lists)
{
	static std::map<std::u16string, std::vector<uint8_t>> held;
	std::vector<uint8_t> &bytes = held[name];
	bytes = lists;
	for (mok_state_variable *v = mok_st.mok_state_variables; v->name; v++) {
		if (std::u16string(v->name) != name)
			continue;
		v->data = bytes.empty() ? nullptr : bytes.data();
		v->data_size = bytes.size();
		v->assembled = true;
		return;
	}
	ADD_FAILURE() << "no key-state entry " << fw::utf8(name);
}

// One LogError call adds two strings to the log, so starting at 1 with step 2 takes the second of
// each pair: indexes 1, 3, 5.
std::string error_log_messages() { return fw::utf8(error_log_strings(1, 2)); }

std::string error_log_text() { return fw::utf8(error_log_strings(0, 1)); }

// The entries are converted copies, so they stay valid after the log is cleared or reset.
std::vector<std::string> error_log_entries()
{
	std::vector<std::string> out;
	for (UINTN i = 0; i < errlog_st.nerrs; i++)
		out.push_back(fw::utf8(reinterpret_cast<const char16_t *>(errlog_st.errs[i])));
	return out;
}

// Drops each carriage return wherever it stands, not just those before a newline.
std::string without_cr(const std::string &text)
{
	std::string plain;
	for (char c : text)
		if (c != '\r')
			plain += c;
	return plain;
}

// The left operand is taken by value: the caller's vector stays unchanged, and in `x + x` the
// inserted range never lies in the vector that is growing.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
	std::vector<uint8_t> out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

std::vector<uint8_t> guid_bytes(const EFI_GUID &g)
{
	const auto *p = reinterpret_cast<const uint8_t *>(&g);
	return std::vector<uint8_t>(p, p + sizeof(g));
}

bool contains(const std::string &haystack, const std::string &needle)
{
	return haystack.find(needle) != std::string::npos;
}

// Captures standard output only. A command that cannot be started gives an empty string, and the
// exit status is dropped.
std::string command_output(const std::string &command)
{
	std::string out;
	FILE *p = popen(command.c_str(), "r");
	if (!p)
		return out;
	char buf[4096];
	size_t n;
	// With an element size of 1, fread returns a byte count, so a short last block is kept whole,
	// as are NUL bytes.
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		out.append(buf, n);
	pclose(p);
	return out;
}

std::vector<uint8_t> builder_list(const EFI_GUID &type, const std::vector<uint8_t> &data, const EFI_GUID &owner)
{
	vorn::pool_ptr<UINT8> list;
	size_t size = 0;
	EXPECT_EQ(variable_create_esl_with_one_signature(data.data(), static_cast<UINT32>(data.size()), &type, &owner,
							 &list, &size),
		  EFI_SUCCESS);
	// Copies the list out before the pool pointer releases it on return.
	return std::vector<uint8_t>(list.get(), list.get() + size);
}

// Works on its own copy of the file because the PE functions take a non-const buffer.
// generate_hash fills both digests, but just the SHA-256 one goes into the list.
std::vector<uint8_t> image_digest_list(std::vector<uint8_t> file)
{
	image_context context{};
	UINT8 sha256[32], sha1[20];
	auto *data = reinterpret_cast<char *>(file.data());
	EXPECT_EQ(read_header(data, static_cast<UINT32>(file.size()), &context), EFI_SUCCESS);
	EXPECT_EQ(generate_hash(data, static_cast<UINT32>(file.size()), &context, sha256, sha1), EFI_SUCCESS);
	return builder_list(EFI_CERT_SHA256_GUID, std::vector<uint8_t>(sha256, sha256 + sizeof(sha256)), {});
}

std::vector<uint8_t> sbsiglist(const std::string &type, const std::vector<uint8_t> &data)
{
	static const std::string dir = signed_fixtures::scratch_dir("vorn-lists");
	static int serial = 0;
	std::string in = dir + "/entry" + std::to_string(serial) + ".bin";
	// The increment belongs to this second use of the number, so a call's two files match:
	// entry0.bin and entry0.esl, then entry1.
	std::string out = dir + "/entry" + std::to_string(serial++) + ".esl";
	// The temporary stream is closed at the end of this statement, so the data is on file before
	// sbsiglist reads it.
	std::ofstream(in, std::ios::binary)
		.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
	EXPECT_TRUE(signed_fixtures::run_quietly("sbsiglist --owner " + std::string(TEST_OWNER_TEXT) + " --type " +
						 type + " --output " + out + " " + in))
		<< "sbsiglist " << type;
	return signed_fixtures::read_file(out);
}
