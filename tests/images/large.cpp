// SPDX-License-Identifier: BSD-2-Clause
// An EFI application for timing digest and signature work on an image of realistic
// size: the marker of hello.cpp plus VORN_LARGE_PAYLOAD_BYTES (16 MiB unless the build
// sets another size) of initialised data.
#include "base/arch.h"
#include "base/efi.h"

// SBAT data, so that vorn may also start it as its second stage under Secure Boot.
asm(".section .sbat, \"a\"\n"
    ".ascii \"sbat,1,SBAT Version,sbat,1,-\\n\"\n"
    ".ascii \"vorn-test-large,1,vorn tests,vorn-test-large,1,-\\n\"\n"
    ".previous\n");

#ifndef VORN_LARGE_PAYLOAD_BYTES
#define VORN_LARGE_PAYLOAD_BYTES (16u << 20)
#endif

namespace {
// Non-zero so that the whole array is carried in the file.
volatile const unsigned char payload[VORN_LARGE_PAYLOAD_BYTES] = {1};
} // namespace

// gnu-efi's crt0 calls efi_main after self-relocation in the System V convention.
VORN_EXTERN_C EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *systab)
{
	// The processor's cycle counter first: under QEMU's -icount it is the guest's virtual
	// time, which the timing benchmark reads.
	unsigned long long cycles = vorn_arch_cycle_counter();
	InitializeLib(image, systab);
#ifdef __aarch64__
	// The generic timer's counter runs at a rate of its own, which the benchmark needs
	// to put the count into time.
	unsigned long long frequency;
	__asm__ __volatile__("mrs %0, cntfrq_el0" : "=r"(frequency));
	Print(W(u"vorn test image: large %d at cycle %lu of %lu per second\n"), payload[0], cycles, frequency);
#else
	Print(W(u"vorn test image: large %d at cycle %lu\n"), payload[0], cycles);
#endif
	return EFI_SUCCESS;
}
