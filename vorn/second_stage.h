// Choosing, reading and starting the second stage.
#pragma once

#include "vorn/efi.h"

EFI_STATUS set_second_stage(EFI_HANDLE image_handle);
EFI_STATUS init_grub(EFI_HANDLE image_handle);
