// SPDX-License-Identifier: BSD-2-Clause
// The memory a start of a large second stage takes: vorn, in secure mode against the
// firmware stand-in, reads, verifies, loads and starts a signed second stage of about
// 16 MiB, and the stand-in's high-water mark of pool buffers and pages held at once is
// printed beside the file's size and SizeOfImage (an upper bound of what must be held
// is the file, the loaded image and 1 MiB for everything else). In the image the crypto
// library allocates from the pool; here the host's library allocates from the C
// library, so its allocations are counted with the stand-in's (CRYPTO_set_mem_functions
// before anything else runs). `make bench` runs it; figures, not a verdict.
//
//   build/tests/bench/vorn_start_memory_bench

#include "tests/unit/fixture.h"
#include "tests/unit/host_program.h"

#include "host/firmware/exec_pages.h"
#include "vorn/second_stage.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t MiB = 1u << 20;
const EFI_GUID global_guid = EFI_GLOBAL_VARIABLE;
const EFI_GUID db_guid = {0xd719b2cb, 0x3d3a, 0x4596, {0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f}};

UINT64 started_image_size = 0;

EFI_STATUS EFIAPI entry(EFI_HANDLE, EFI_SYSTEM_TABLE *)
{
	started_image_size = fw::loaded_image()->ImageSize;
	return EFI_SUCCESS;
}

// The crypto library's allocations, each with its size in front, counted by the
// stand-in while a machine exists.
bool machine_up = false;
constexpr size_t HEADER = 16;

void count(int64_t bytes)
{
	if (machine_up)
		fw::count_held_elsewhere(bytes);
}

void *crypto_malloc(size_t size, const char *, int)
{
	auto *p = static_cast<unsigned char *>(std::malloc(size + HEADER));
	if (!p)
		return nullptr;
	std::memcpy(p, &size, sizeof size);
	count(int64_t(size));
	return p + HEADER;
}

void crypto_free(void *q, const char *, int)
{
	if (!q)
		return;
	auto *p = static_cast<unsigned char *>(q) - HEADER;
	size_t size;
	std::memcpy(&size, p, sizeof size);
	count(-int64_t(size));
	std::free(p);
}

void *crypto_realloc(void *q, size_t size, const char *file, int line)
{
	if (!q)
		return crypto_malloc(size, file, line);
	void *n = crypto_malloc(size, file, line);
	if (!n)
		return nullptr;
	size_t old;
	std::memcpy(&old, static_cast<unsigned char *>(q) - HEADER, sizeof old);
	std::memcpy(n, q, old < size ? old : size);
	crypto_free(q, file, line);
	return n;
}

class StartMemory : public FirmwareTest {
protected:
	void SetUp() override
	{
		FirmwareTest::SetUp();
		machine_up = true;
	}
	void TearDown() override
	{
		machine_up = false;
		FirmwareTest::TearDown();
	}
};

TEST_F(StartMemory, SixteenMiBSecondStage)
{
	fw::use_executable_pages();
	EFI_HANDLE volume = fw::add_volume();
	fw::set_image_path(u"\\EFI\\vorn\\vornx64.efi", volume);
	fw::put_variable(u"SecureBoot", global_guid, 6, {1});
	fw::put_variable(u"SetupMode", global_guid, 6, {0});
	fw::put_variable(u"db", db_guid, 7, host_program::db_of({"self-signer"}));
	const auto stage = host_program::signed_image(entry, "large", "self-signer", 16 * MiB - 0x3000);
	ASSERT_FALSE(stage.empty());
	fw::add_file(volume, u"\\EFI\\vorn\\grubx64.efi", stage);

	fw::reset_allocation_high_water();
	const uint64_t before = fw::allocation_high_water();
	ASSERT_EQ(set_second_stage(fw::image_handle()), EFI_SUCCESS);
	ASSERT_EQ(init_grub(fw::image_handle()), EFI_SUCCESS);
	ASSERT_NE(started_image_size, 0u) << "the second stage did not run";

	const uint64_t peak = fw::allocation_high_water() - before;
	const uint64_t bound = stage.size() + started_image_size + MiB;
	std::printf("start of a %.2f MiB signed second stage (SizeOfImage %.2f MiB), in secure mode:\n",
		    double(stage.size()) / MiB, double(started_image_size) / MiB);
	std::printf("  peak of pool and pages held: %.2f MiB (%llu bytes); file + SizeOfImage + 1 MiB: %.2f MiB; "
		    "peak - file - SizeOfImage: %.1f KiB\n",
		    double(peak) / MiB, static_cast<unsigned long long>(peak), double(bound) / MiB,
		    (double(peak) - double(stage.size()) - double(started_image_size)) / 1024);
}

} // namespace

int main(int argc, char **argv)
{
	if (!CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free)) {
		std::fprintf(stderr, "the crypto library allocated before main; its memory is not counted\n");
		return 1;
	}
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
