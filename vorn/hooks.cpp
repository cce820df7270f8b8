// Boot-service replacements.
// PLACEHOLDERS until the boot-service hooks land: each does nothing.

#include "vorn/hooks.h"

void hook_system_services(EFI_SYSTEM_TABLE *local_systab)
{
	(void)local_systab;
}

void unhook_system_services() {}

void hook_exit(EFI_SYSTEM_TABLE *local_systab)
{
	(void)local_systab;
}

void unhook_exit() {}
