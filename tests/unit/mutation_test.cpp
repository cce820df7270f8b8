// SPDX-License-Identifier: BSD-2-Clause
// Images damaged at random (bytes overwritten, fields set to extremes, files cut short)
// go through everything an outside image meets: header reading, verification with
// every list lookup (db and dbx hold digest and certificate lists), the SBAT check
// against a loaded SbatLevel and loading into pages. None of it may read or write
// outside the buffers (the sanitizers watch) or leave pool buffers or pages behind.

#include "tests/unit/fixture.h"
#include "tests/unit/signed_fixtures.h"
#include "tests/unit/support.h"
#include "host/firmware/tcg.h"

#include "lib/errlog.h"
#include "lib/variables.h"
#include "vorn/image.h"
#include "pe/pe.h"
#include "sbat/sbat.h"
#include "vorn/policy.h"
#include "base/siglist.h"

#include <cstring>
#include <memory>
#include <random>

namespace {

class MutationTest : public FirmwareTest {};

const EFI_GUID global_guid = EFI_GLOBAL_VARIABLE;

// A signature list of one entry, from the project's list builder.
std::vector<uint8_t> list(const EFI_GUID &type, const std::vector<uint8_t> &data)
{
	static const EFI_GUID owner = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
	return builder_list(type, data, owner);
}

void damage(std::vector<uint8_t> &f, std::mt19937 &rng)
{
	int changes = 1 + static_cast<int>(rng() % 8);
	for (int k = 0; k < changes && !f.empty(); k++) {
		// Most damage lands in the headers, where the offsets and sizes are.
		size_t pos = (rng() % 2) ? rng() % std::min<size_t>(f.size(), 1024) : rng() % f.size();
		switch (rng() % 4) {
		case 0:
			f[pos] = static_cast<uint8_t>(rng());
			break;
		case 1:
			f[pos] = 0xff;
			break;
		case 2:
			f[pos] = 0;
			break;
		default: {
			uint32_t v = static_cast<uint32_t>(rng());
			for (size_t b = 0; b < 4 && pos + b < f.size(); b++)
				f[pos + b] = static_cast<uint8_t>(v >> (8 * b));
		}
		}
	}
	if (rng() % 10 == 0)
		f.resize(rng() % f.size());
}

TEST_F(MutationTest, DamagedImagesAreRefusedOrHandledWithinTheirBuffers)
{
	const std::vector<std::vector<uint8_t>> seeds = {
		signed_fixtures::image("hello.sbsign"),
		signed_fixtures::image("hello.nested"),
		signed_fixtures::image("hello.sha1"),
		// An image with a .sbat section, so that damage reaches the SBAT parser.
		signed_fixtures::read_file(std::string(VORN_BINARY_DIR) + "/tests/images/recovery.efi"),
	};
	fw::put_variable(u"SetupMode", global_guid, 6, {0});
	// db allows by the signers' intermediate and by a digest, dbx holds an unrelated
	// certificate and digest: every lookup walks lists of each kind.
	fw::put_variable(u"db", EFI_SECURE_BOOT_DB_GUID, 7,
			 cat({list(EFI_CERT_SHA256_GUID, std::vector<uint8_t>(32, 0x5a)),
			      list(EFI_CERT_X509_GUID, signed_fixtures::cert_der("intermediate"))}));
	fw::put_variable(u"dbx", EFI_SECURE_BOOT_DB_GUID, 7,
			 cat({list(EFI_CERT_X509_GUID, signed_fixtures::cert_der("self-signer")),
			      list(EFI_CERT_SHA1_GUID, std::vector<uint8_t>(20, 0xa5))}));
	// A level that the recovery image's components meet, read from the variable.
	fw::put_variable(u"SbatLevel", VORN_LOCK_GUID, 3,
			 bytes("sbat,1,2021030218\nvorn-test-recovery,1\nvorn-test-payload,2\n"));
	ASSERT_EQ(parse_sbat_var(&sbat_st.sbat_var, nullptr), EFI_SUCCESS);
	ASSERT_FALSE(list_empty(&sbat_st.sbat_var.entries));
	const size_t pool = fw::live_pool_allocations();
	set_in_protocol(true); // keeps reports off the console and error boxes away
	std::mt19937 rng(20261220);
	for (int iter = 0; iter < 1500; iter++) {
		std::vector<uint8_t> f = seeds[static_cast<size_t>(iter) % seeds.size()];
		damage(f, rng);
		// An exactly sized copy, so that any read past the end is caught.
		auto heap = std::make_unique<uint8_t[]>(f.size() + 1);
		if (!f.empty())
			std::memcpy(heap.get(), f.data(), f.size());
		char *data = reinterpret_cast<char *>(heap.get());
		auto size = static_cast<UINT32>(f.size());

		fw::put_variable(u"SecureBoot", global_guid, 6, {1});
		image_context context{};
		if (!EFI_ERROR(read_header(data, size, &context))) {
			UINT8 sha256[32], sha1[20];
			verify_buffer(data, static_cast<int>(size), &context, sha256, sha1);
			image_context again{};
			if (!EFI_ERROR(read_header(data, size, &again)))
				verify_buffer_sbat(data, size, &again, policy_st.in_protocol);

			// Loading (outside secure mode, so that the damage reaches the loader).
			if (context.SizeOfImage < (1u << 20)) {
				fw::put_variable(u"SecureBoot", global_guid, 6, {0});
				EFI_LOADED_IMAGE li = *fw::loaded_image();
				EFI_IMAGE_ENTRY_POINT entry = nullptr;
				EFI_PHYSICAL_ADDRESS address = 0;
				UINTN pages = 0;
				if (!EFI_ERROR(handle_image(data, size, &li, &entry, &address, &pages)))
					BS->FreePages(address, pages);
			}
		}
		ClearErrors();
		// The list of measured variables is kept for the whole boot by design.
		fw::tcg::forget_measurements();
		ASSERT_EQ(fw::live_page_allocations(), 0u) << "iteration " << iter;
		ASSERT_EQ(fw::live_pool_allocations(), pool) << "iteration " << iter;
	}
	set_in_protocol(false);
	cleanup_sbat_var(&sbat_st.sbat_var);
}

} // namespace
