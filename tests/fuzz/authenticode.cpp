// SPDX-License-Identifier: BSD-2-Clause
// The signature check of a signed image whose attribute certificate table is the
// input: the project's signed test image with its table cut off, the input appended
// in its place and the security directory pointed at it. The input's first byte (mod
// 8) is a number of zero bytes put in front of the table, which the Parts allow to
// start at any file offset; the rest is the table. In secure mode, with the
// signer's issuing CA in "db", verify_buffer walks the table's entries and hands each
// SignedData to the crypto layer.

#include "tests/fuzz/harness.h"

#include "pe/pe.h"
#include "host/firmware/firmware.h"
#include "vorn/policy.h"
#include "base/siglist.h"

#include <cstring>

namespace {
constexpr size_t LARGEST_INPUT = 64u << 10;
const EFI_GUID global_guid = EFI_GLOBAL_VARIABLE;

UINT32 le32(const std::vector<uint8_t> &b, size_t at)
{
	return UINT32{b[at]} | UINT32{b[at + 1]} << 8 | UINT32{b[at + 2]} << 16 | UINT32{b[at + 3]} << 24;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0 || size > LARGEST_INPUT)
		return -1;
	const size_t gap = data[0] % 8;
	const uint8_t *table = data + 1;
	const size_t table_size = size - 1;
	// The image ends where its table began (make-seeds.py cut it there).
	const auto &base = fuzz::data_file("authenticode-base.efi");
	const auto &db = fuzz::data_file("db.esl");
	const size_t secdir = le32(base, offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew)) + EFI_IMAGE_DATA_DIRECTORY_OFFSET +
			      sizeof(EFI_IMAGE_DATA_DIRECTORY) * EFI_IMAGE_DIRECTORY_ENTRY_SECURITY;
	if (le32(base, secdir) != base.size())
		fuzz::fail("authenticode-base.efi: the security directory does not start at its end");

	fuzz::run(data, size, [&] {
		std::vector<uint8_t> image(base);
		image.resize(base.size() + gap, 0);
		image.insert(image.end(), table, table + table_size);
		const UINT32 directory[2] = {static_cast<UINT32>(base.size() + gap), static_cast<UINT32>(table_size)};
		std::memcpy(image.data() + secdir, directory, sizeof(directory));
		fuzz::buffer file(image.data(), image.size());

		fw::put_variable(u"SecureBoot", global_guid, 6, {1});
		fw::put_variable(u"SetupMode", global_guid, 6, {0});
		fuzz::put_list(u"db", EFI_SECURE_BOOT_DB_GUID, db);

		auto *buf = reinterpret_cast<char *>(file.data());
		image_context context{};
		if (EFI_ERROR(read_header(buf, static_cast<UINT32>(file.size()), &context)))
			return;
		UINT8 sha256[SHA256_DIGEST_SIZE], sha1[SHA1_DIGEST_SIZE];
		verify_buffer(buf, static_cast<int>(file.size()), &context, sha256, sha1);
		if (std::memcmp(file.data(), image.data(), image.size()) != 0)
			fuzz::fail("the file buffer was modified");
	});
	return 0;
}
