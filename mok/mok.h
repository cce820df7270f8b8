// Machine-owner key state: import, checks and publication.
#pragma once

#include "vorn/efi.h"

EFI_STATUS import_mok_state(EFI_HANDLE image_handle);
