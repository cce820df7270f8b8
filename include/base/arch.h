// SPDX-License-Identifier: BSD-2-Clause
// What differs between the processor architectures vorn is built for, in one place:
// the PE Machine value of the images it runs, the architecture's part of its file
// names, the calling convention of the vorn_lock functions, the processor's spin-wait
// and halt instructions, and its free-running counter. The compiler's target selects
// the set.
#pragma once

#if defined(__x86_64__)
// The architecture's part of the default file names ("\\grubx64.efi", "\kwx64.efi").
#define VORN_ARCH_NAME "x64"
// IMAGE_FILE_MACHINE_AMD64.
#define VORN_ARCH_MACHINE 0x8664
// The vorn_lock functions use the System V AMD64 convention, not the UEFI (Microsoft
// x64) one of the firmware's services.
#define VORN_SYSV __attribute__((sysv_abi))
#define VORN_ARCH_SPIN_HINT "pause"
#define VORN_ARCH_HALT "hlt"
// The time-stamp counter.
inline unsigned long long vorn_arch_cycle_counter() { return __builtin_ia32_rdtsc(); }
#elif defined(__aarch64__)
#define VORN_ARCH_NAME "aa64"
// IMAGE_FILE_MACHINE_ARM64.
#define VORN_ARCH_MACHINE 0xAA64
// AAPCS64 is the one convention of the firmware's services and of our own functions.
#define VORN_SYSV
#define VORN_ARCH_SPIN_HINT "yield"
#define VORN_ARCH_HALT "wfi"
// The generic timer's virtual count, readable at every exception level UEFI runs at.
inline unsigned long long vorn_arch_cycle_counter()
{
	unsigned long long count;
	__asm__ __volatile__("mrs %0, cntvct_el0" : "=r"(count));
	return count;
}
#else
#error "vorn is built for x86-64 and AArch64 only"
#endif

// The PE Machine values of the two builds.
inline constexpr unsigned short VORN_MACHINE_X64 = 0x8664;
inline constexpr unsigned short VORN_MACHINE_AA64 = 0xAA64;
