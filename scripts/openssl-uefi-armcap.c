/* SPDX-License-Identifier: BSD-2-Clause */
/* OpenSSL's processor capability probe for its AArch64 assembly, as built into
 * vornaa64.efi in place of OpenSSL's crypto/armcap.c (scripts/openssl-uefi.sh swaps it
 * in). That probe asks the operating system (getauxval's hardware capabilities) or
 * executes each instruction under a SIGILL handler; firmware has neither, and an
 * undefined instruction there is a synchronous exception that ends the boot. The
 * processor's ID registers say the same and can be read at the exception levels UEFI
 * runs at (EL1 and EL2): ID_AA64PFR0_EL1 whether Advanced SIMD is there,
 * ID_AA64ISAR0_EL1 which of the AES, PMULL, SHA-1, SHA-256 and SHA-512 instructions
 * are. OpenSSL then picks its ARMv8 SHA-2 code on processors with them and its
 * integer code on the others, as it does under Linux.
 *
 * The probe runs once, from OpenSSL's initialisation (ossl_init_base); the stock file's
 * constructor is left out, since the image runs no global constructors. */

#include <stdint.h>
#include "crypto/arm_arch.h"

unsigned int OPENSSL_armcap_P = 0;
unsigned int OPENSSL_arm_midr = 0;
unsigned int OPENSSL_armv8_rsa_neonized = 0;

/* The generic timer is not used as an entropy source (OPENSSL_armcap's ARMV7_TICK is
 * never set), as in the stock probe without an explicit request. */
uint32_t OPENSSL_rdtsc(void)
{
    return 0;
}

/* A 4-bit field of an ID register. */
static unsigned int id_field(uint64_t reg, unsigned int shift)
{
    return (unsigned int)(reg >> shift) & 0xf;
}

void OPENSSL_cpuid_setup(void)
{
    static int done = 0;
    uint64_t pfr0, isar0, midr;
    unsigned int caps = 0;

    if (done)
        return;
    done = 1;

    __asm__ volatile("mrs %0, id_aa64pfr0_el1" : "=r"(pfr0));
    __asm__ volatile("mrs %0, id_aa64isar0_el1" : "=r"(isar0));
    __asm__ volatile("mrs %0, midr_el1" : "=r"(midr));

    /* AdvSIMD, bits 23:20: 0xf means not implemented. Every instruction OpenSSL
     * selects needs it. */
    if (id_field(pfr0, 20) != 0xf) {
        caps |= ARMV7_NEON;
        /* AES, bits 7:4: 1 AES, 2 AES and PMULL. */
        if (id_field(isar0, 4) >= 1)
            caps |= ARMV8_AES;
        if (id_field(isar0, 4) >= 2)
            caps |= ARMV8_PMULL;
        /* SHA1, bits 11:8. */
        if (id_field(isar0, 8) >= 1)
            caps |= ARMV8_SHA1;
        /* SHA2, bits 15:12: 1 SHA-256, 2 SHA-256 and SHA-512. */
        if (id_field(isar0, 12) >= 1)
            caps |= ARMV8_SHA256;
        if (id_field(isar0, 12) >= 2)
            caps |= ARMV8_SHA512;
    }
    /* MIDR_EL1 is readable here directly, which is what the capability means. */
    caps |= ARMV8_CPUID;
    OPENSSL_armcap_P = caps;
    OPENSSL_arm_midr = (unsigned int)midr;

    if ((MIDR_IS_CPU_MODEL(OPENSSL_arm_midr, ARM_CPU_IMP_ARM, ARM_CPU_PART_CORTEX_A72)
         || MIDR_IS_CPU_MODEL(OPENSSL_arm_midr, ARM_CPU_IMP_ARM, ARM_CPU_PART_N1))
        && (OPENSSL_armcap_P & ARMV7_NEON))
        OPENSSL_armv8_rsa_neonized = 1;
}
