// SPDX-License-Identifier: BSD-2-Clause
// A second stage for the relocation scenarios: one 64-bit field that only a PE base
// relocation makes right. The build leaves the field 0 and .reloc a filler block (the
// image relocates itself from its ELF records at entry, and those do not know the
// field); the scenario writes the field's link-time address (ImageBase + its RVA) into
// it, points a DIR64 entry of .reloc at it, and renames the section. Started, the
// program prints whether the field holds its own run-time address.
#include "base/efi.h"

// A second stage needs SBAT data to pass verification.
asm(".section .sbat, \"a\"\n"
    ".ascii \"sbat,1,SBAT Version,sbat,1,-\\n\"\n"
    ".ascii \"vorn-test-reloc-probe,1,vorn tests,vorn-test-reloc-probe,1,-\\n\"\n"
    ".previous\n");

namespace {

// The scenario finds the field by the 16 bytes right before it.
struct probe_record {
	char marker[16];
	UINT64 field;
};

// Volatile, so that the program reads what the loader left there.
[[gnu::used]] volatile probe_record vorn_reloc_probe = {
	{'v', 'o', 'r', 'n', '-', 'r', 'e', 'l', 'o', 'c', '-', 'p', 'r', 'o', 'b', 'e'}, 0};

} // namespace

// gnu-efi's crt0 calls efi_main after self-relocation in the System V convention.
VORN_EXTERN_C EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *systab)
{
	InitializeLib(image, systab);
	UINT64 held = vorn_reloc_probe.field;
	auto own = static_cast<UINT64>(reinterpret_cast<uintptr_t>(&vorn_reloc_probe.field));
	if (held == own)
		Print(W(u"vorn test reloc-probe: relocated, the field holds its own address 0x%lx\n"), own);
	else
		Print(W(u"vorn test reloc-probe: not relocated, the field at 0x%lx holds 0x%lx\n"), own, held);
	return EFI_SUCCESS;
}
