// Replacements of the firmware's LoadImage, StartImage, Exit and ExitBootServices.
#pragma once

#include "vorn/efi.h"

void hook_system_services(EFI_SYSTEM_TABLE *local_systab);
void unhook_system_services();
void hook_exit(EFI_SYSTEM_TABLE *local_systab);
void unhook_exit();
