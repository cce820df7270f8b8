// Trust add-ons placed beside the boot loader.
#pragma once

#include "vorn/efi.h"

EFI_STATUS load_unbundled_trust(EFI_HANDLE image_handle);
