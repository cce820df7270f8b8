// SPDX-License-Identifier: BSD-2-Clause
// A file buffer as the header reader, the Authenticode digest and the SBAT section
// lookup meet it: read_header, generate_hash and verify_buffer_sbat against a level
// that names the components of the project's own images.

#include "tests/fuzz/harness.h"

#include "pe/pe.h"
#include "sbat/sbat.h"
#include "vorn/policy.h"

#include <cstring>

namespace {
// Larger inputs say nothing new about the headers and slow the digest down.
constexpr size_t LARGEST_INPUT = 1u << 20;
constexpr char LEVEL[] = "sbat,1,2021030218\nvorn,2\nvorn-test,1\n";
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > LARGEST_INPUT)
		return -1;
	fuzz::run(data, size, [&] {
		fuzz::buffer file(data, size);
		auto *buf = reinterpret_cast<char *>(file.data());
		auto datasize = static_cast<UINT32>(size);

		image_context context{};
		if (EFI_ERROR(read_header(buf, datasize, &context)))
			return;
		UINT8 sha256[SHA256_DIGEST_SIZE], sha1[SHA1_DIGEST_SIZE];
		generate_hash(buf, datasize, &context, sha256, sha1);

		image_context again{};
		if (EFI_ERROR(read_header(buf, datasize, &again)))
			fuzz::fail("read_header refused a header it accepted before");
		if (!EFI_ERROR(parse_sbat_var(&sbat_st.sbat_var, LEVEL))) {
			verify_buffer_sbat(buf, datasize, &again, policy_st.in_protocol);
			cleanup_sbat_var(&sbat_st.sbat_var);
		}
		if (std::memcmp(buf, data, size) != 0)
			fuzz::fail("the file buffer was modified");
	});
	return 0;
}
