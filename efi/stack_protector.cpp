// SPDX-License-Identifier: BSD-2-Clause
// The stack protector's runtime in the image: the guard the compiler's checks read
// (seeded by efi_main, see vorn/stack_guard.h) and what runs when a check fails.

#include "base/efi.h"
#include "vorn/stack_guard.h"

// A fixed value until efi_main seeds it, so that nothing is protected by zero.
uintptr_t __stack_chk_guard = 0x5a17c0de2f0b3e91ULL;

// A smashed stack cannot be trusted to return through: say so and stop the machine.
// Only the firmware's own services are used, nothing of ours that a check could guard.
VORN_EXTERN_C [[noreturn]] __attribute__((no_stack_protector)) void __stack_chk_fail(void)
{
	if (ST && ST->ConOut)
		ST->ConOut->OutputString(ST->ConOut, W(u"Stack corruption detected: shutting down\r\n"));
	if (RT)
		RT->ResetSystem(EfiResetShutdown, EFI_SECURITY_VIOLATION, 0, nullptr);
	for (;;)
		__asm__ __volatile__(VORN_ARCH_HALT);
}
