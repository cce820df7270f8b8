// SPDX-License-Identifier: BSD-2-Clause
// A file buffer loaded outside secure mode, so that every header the checks let through
// reaches the section copy, the base relocations and the page protection: handle_image
// with and without the NX policy (mok_policy bit 0). After every load, each executable
// page must hold the file's signed bytes: it lies in a section copied from the file that
// asks for execution, clear of the headers, and holds exactly what the file's headers,
// sections and relocations put there.

#include "tests/fuzz/harness.h"

#include "pe/load.h"
#include "pe/memory_attributes.h"
#include "pe/pe.h"
#include "host/firmware/firmware.h"
#include "host/firmware/memattr.h"
#include "vorn/image.h"
#include "mok/mok.h"

#include <cstring>
#include <vector>

namespace {
constexpr size_t LARGEST_INPUT = 1u << 20;
// Loading allocates and fills the image's pages: bound the work per input.
constexpr UINT32 MAX_IMAGE = 16u << 20;
const EFI_GUID global_guid = EFI_GLOBAL_VARIABLE;
constexpr UINT64 PAGE_SIZE = 4096;
constexpr UINT32 SCN_MEM_EXECUTE = 0x20000000;
constexpr UINT32 SCN_MEM_READ = 0x40000000;

bool writable_and_executable(UINT64 attributes)
{
	return !(attributes & EFI_MEMORY_RO) && !(attributes & EFI_MEMORY_XP);
}

// Under the NX policy loading never leaves a page of the image writable and
// executable. (Whether the entry point's page ends up executable is not checked: a
// SectionAlignment that is not a power of two places the image off a page boundary,
// and ranges that do not start on one keep the read-write, no-execute protection the
// whole allocation got first.)
void check_nx(const EFI_LOADED_IMAGE &li)
{
	const auto base = reinterpret_cast<uintptr_t>(li.ImageBase);
	for (UINT64 off = 0; off < li.ImageSize; off += PAGE_SIZE)
		if (writable_and_executable(fw::memattr::page_attributes(base + off)))
			fuzz::fail("a page of the image is writable and executable under the NX policy");
}
// What the allocation of a load must hold, made from the file as the format defines it:
// zeros, the headers at the image start, then each section in table order (copied from
// its raw data up to VirtualSize, zeros after; uninitialised data zeros; discardable and
// unreadable sections nothing), and last the base relocations, applied by the loader's
// own relocate_coff with the adjustment of the real load.
std::vector<UINT8> expected_allocation(const UINT8 *data, UINT32 size, image_context context, UINT64 image_offset,
				       UINTN pages, UINT64 adjustment)
{
	std::vector<UINT8> model(pages * PAGE_SIZE, 0);
	UINT8 *image = model.data() + image_offset;
	const UINT64 room = model.size() - image_offset;
	auto place = [&](UINT64 at, const UINT8 *from, UINT64 length) {
		if (at > room || length > room - at)
			fuzz::fail("a loaded range the model cannot hold");
		if (from)
			std::memcpy(image + at, from, length);
		else
			std::memset(image + at, 0, length);
	};
	place(0, data, context.SizeOfHeaders);
	for (UINTN i = 0; i < context.NumberOfSections; i++) {
		EFI_IMAGE_SECTION_HEADER s;
		if (!load_section_header(context, i, &s))
			fuzz::fail("a section header of a loaded image cannot be read");
		if (!(s.Characteristics & SCN_MEM_READ) || (s.Characteristics & EFI_IMAGE_SCN_MEM_DISCARDABLE))
			continue;
		if (s.Characteristics & EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA) {
			place(s.VirtualAddress, nullptr, s.VirtualSize);
			continue;
		}
		UINT32 copy = s.SizeOfRawData < s.VirtualSize ? s.SizeOfRawData : s.VirtualSize;
		if (UINT64{s.PointerToRawData} + copy > size)
			fuzz::fail("a loaded section's data lies outside the file");
		place(s.VirtualAddress, data + s.PointerToRawData, copy);
		place(UINT64{s.VirtualAddress} + copy, nullptr, s.VirtualSize - copy);
	}
	EFI_IMAGE_SECTION_HEADER reloc;
	EFI_STATUS found = find_reloc_section(context, data, size, &reloc);
	if (found == EFI_SUCCESS) {
		// relocate_coff adjusts by (where it writes) - ImageBase: this ImageBase makes
		// that the real load's adjustment.
		context.ImageBase = reinterpret_cast<UINT64>(image) - adjustment;
		if (EFI_ERROR(relocate_coff(&context, &reloc, const_cast<UINT8 *>(data), size, image)))
			fuzz::fail("the relocations of a loaded image do not apply again");
	} else if (found != EFI_NOT_FOUND) {
		fuzz::fail("a loaded image has a relocation table no section holds");
	}
	return model;
}

// A section whose pages may execute: copied from the file, asking for execution, and
// its page-rounded range holding the page at `offset` from the image start.
bool copied_code_holds(const image_context &context, INT64 offset)
{
	for (UINTN i = 0; i < context.NumberOfSections; i++) {
		EFI_IMAGE_SECTION_HEADER s;
		if (!load_section_header(context, i, &s))
			return false;
		const UINT32 flags = s.Characteristics;
		if (!(flags & SCN_MEM_EXECUTE) || !(flags & SCN_MEM_READ) ||
		    (flags & (EFI_IMAGE_SCN_MEM_DISCARDABLE | EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA)))
			continue;
		const UINT64 length = (UINT64{s.VirtualSize} + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
		if (offset >= INT64{s.VirtualAddress} && UINT64(offset) < UINT64{s.VirtualAddress} + length)
			return true;
	}
	return false;
}

// Every page of the allocation that may execute holds signed bytes only. Pages are as
// the firmware made them until the loader has made the whole allocation not executable;
// when it could not (the protocol not found, when the lookup's pool allocation fails)
// there is nothing to check.
void check_executable_pages(const UINT8 *data, UINT32 size, const EFI_LOADED_IMAGE &li, EFI_PHYSICAL_ADDRESS address,
			    UINTN pages)
{
	bool protected_whole = false;
	for (const auto &call : fw::memattr::calls())
		if (call.op == fw::memattr::Op::set && call.base == address && call.length == pages * PAGE_SIZE &&
		    !EFI_ERROR(call.status))
			protected_whole = true;
	if (!protected_whole)
		return;
	image_context context{};
	if (EFI_ERROR(read_header(const_cast<UINT8 *>(data), size, &context)))
		fuzz::fail("a loaded image's header no longer reads");
	const auto image = reinterpret_cast<uintptr_t>(li.ImageBase);
	std::vector<UINT8> model;
	for (UINTN p = 0; p < pages; p++) {
		const EFI_PHYSICAL_ADDRESS page = address + p * PAGE_SIZE;
		if (fw::memattr::page_attributes(page) & EFI_MEMORY_XP)
			continue;
		const INT64 offset = static_cast<INT64>(page) - static_cast<INT64>(image);
		if (offset < static_cast<INT64>(context.SizeOfHeaders) && offset + static_cast<INT64>(PAGE_SIZE) > 0)
			fuzz::fail("a page of the headers is executable");
		if (!copied_code_holds(context, offset))
			fuzz::fail("an executable page lies in no copied code section");
		if (model.empty())
			model = expected_allocation(data, size, context, image - address, pages, image - context.ImageBase);
		if (std::memcmp(model.data() + p * PAGE_SIZE, reinterpret_cast<const void *>(page), PAGE_SIZE) != 0)
			fuzz::fail("an executable page holds bytes the file does not put there");
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > LARGEST_INPUT)
		return -1;
	image_context context{};
	{
		fuzz::input_scope scope;
		fuzz::buffer file(data, size);
		// The loader takes SizeOfImage + SectionAlignment bytes.
		if (EFI_ERROR(read_header(file.data(), static_cast<UINT32>(size), &context)) ||
		    UINT64{context.SizeOfImage} + context.SectionAlignment > MAX_IMAGE)
			return 0;
	}
	for (UINT8 policy : {UINT8{0}, MOK_POLICY_REQUIRE_NX}) {
		fuzz::run(data, size, [&] {
			fuzz::buffer file(data, size);
			fw::put_variable(u"SecureBoot", global_guid, 6, {0});
			mok_st.mok_policy = policy;
			// Loader pages start readable, writable and executable, as on firmware
			// that hands out such pages.
			fw::memattr::install(0);
			EFI_LOADED_IMAGE li = *fw::loaded_image();
			EFI_IMAGE_ENTRY_POINT entry = nullptr;
			EFI_PHYSICAL_ADDRESS address = 0;
			UINTN pages = 0;
			if (!EFI_ERROR(handle_image(file.data(), static_cast<UINT32>(size), &li, &entry, &address, &pages))) {
				auto base = reinterpret_cast<uintptr_t>(li.ImageBase);
				auto ep = reinterpret_cast<uintptr_t>(entry);
				if (ep < base || ep - base >= li.ImageSize)
					fuzz::fail("the entry point lies outside the loaded image");
				if (policy & MOK_POLICY_REQUIRE_NX)
					check_nx(li);
				check_executable_pages(data, static_cast<UINT32>(size), li, address, pages);
				BS->FreePages(address, pages);
			}
			if (std::memcmp(file.data(), data, size) != 0)
				fuzz::fail("the file buffer was modified");
		});
	}
	return 0;
}
