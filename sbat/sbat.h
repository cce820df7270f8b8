// SBAT: the revocation level and the checks of images' .sbat data against it.
#pragma once

#include "vorn/efi.h"
#include "vorn/list.h"

#include <cstddef>

EFI_STATUS parse_sbat_var(list_t *entries, const char *sbat_var_candidate);
void cleanup_sbat_var(list_t *entries);
EFI_STATUS verify_sbat_section(char *SBATBase, size_t SBATSize);

EFI_STATUS set_sbat_uefi_variable_internal();
EFI_STATUS set_ssp_uefi_variable_internal();
