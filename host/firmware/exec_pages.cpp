// SPDX-License-Identifier: BSD-2-Clause
// The executable-pages switch: wraps the stand-in's AllocatePages and FreePages (which
// keep their accounting and failure injection) and changes the protection of the
// ranges they hand out and take back.

#include "host/firmware/exec_pages.h"

#include "host/firmware/internal.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstdio>

namespace fw {
namespace {

EFI_ALLOCATE_PAGES original_allocate = nullptr;
EFI_FREE_PAGES original_free = nullptr;

EFI_STATUS EFIAPI allocate_executable_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
					    EFI_PHYSICAL_ADDRESS *memory)
{
	EFI_STATUS status = original_allocate(type, memory_type, pages, memory);
	if (EFI_ERROR(status))
		return status;
	// The range is page-aligned and a whole number of pages, so no other allocation
	// shares its pages.
	if (mprotect(reinterpret_cast<void *>(*memory), pages * 4096, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
		std::perror("mprotect");
		std::abort();
	}
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_executable_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
	EFI_STATUS status = original_free(memory, pages);
	// Nothing has been allocated since the free, so the range is still the one handed
	// out; back to plain data before the heap uses it again.
	if (!EFI_ERROR(status))
		mprotect(reinterpret_cast<void *>(memory), pages * 4096, PROT_READ | PROT_WRITE);
	return status;
}

} // namespace

void use_executable_pages()
{
	EFI_BOOT_SERVICES &bs = detail::boot_services();
	if (bs.AllocatePages == allocate_executable_pages)
		return;
	original_allocate = bs.AllocatePages;
	original_free = bs.FreePages;
	bs.AllocatePages = allocate_executable_pages;
	bs.FreePages = free_executable_pages;
}

} // namespace fw
