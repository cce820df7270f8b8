// SPDX-License-Identifier: BSD-2-Clause
/*
 * What OpenSSL's OPENSSL_SYS_UEFI build expects its environment to define
 * before any of its headers: the fixed-width UEFI types (<openssl/e_os2.h>
 * typedefs int8_t ... uint64_t from them) and the BIGNUM word size (the
 * generated <openssl/configuration.h> leaves it out for UEFI). Forced in
 * front of every OpenSSL compile, and of every image file that includes an
 * OpenSSL header, with -include.
 *
 * The types are spelled on the compiler's own freestanding <stdint.h>, so
 * they are the same types as gnu-efi's <efibind.h>; both may be seen in one
 * translation unit.
 */
#ifndef OPENSSL_UEFI_ENV_H
#define OPENSSL_UEFI_ENV_H
/* OpenSSL's AArch64 assembly (.S) is preprocessed with the same flags: C only. */
#ifndef __ASSEMBLER__

#include <stdint.h>

#ifndef X86_64_EFI_BIND /* gnu-efi's <efibind.h> not seen yet */
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef int64_t INTN;
typedef uint64_t UINTN;
#endif

#ifndef MAX_INTN
#define MAX_INTN ((INTN)INT64_MAX)
#endif

/* A 64-bit BN_ULONG in an unsigned long, as OpenSSL's linux-x86_64 and linux-aarch64. */
#define SIXTY_FOUR_BIT_LONG
#undef SIXTY_FOUR_BIT
#undef THIRTY_TWO_BIT
#undef BN_LLONG

#endif
#endif
