// A file buffer loaded outside secure mode, so that every header the checks let through
// reaches the section copy, the base relocations and the page protection: handle_image
// with and without the NX policy (mok_policy bit 0).

#include "tests/fuzz/harness.h"

#include "pe/memory_attributes.h"
#include "host/firmware/firmware.h"
#include "host/firmware/memattr.h"
#include "vorn/image.h"
#include "mok/mok.h"

#include <cstring>

namespace {
constexpr size_t LARGEST_INPUT = 1u << 20;
// Loading allocates and fills the image's pages: bound the work per input.
constexpr UINT32 MAX_IMAGE = 16u << 20;
const EFI_GUID global_guid = EFI_GLOBAL_VARIABLE;
constexpr UINT64 PAGE_SIZE = 4096;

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
				BS->FreePages(address, pages);
			}
			if (std::memcmp(file.data(), data, size) != 0)
				fuzz::fail("the file buffer was modified");
		});
	}
	return 0;
}
