// SPDX-License-Identifier: BSD-2-Clause
// The build's identification text, readable in the image file with any strings tool, and
// the line vorn publishes at every boot for the running system ("VornVersion").

#include "base/build_config.h"
#include "vorn/vorn.h"

__attribute__((section(".data.ident"), used)) char vorn_version[] = "UEFI VORN\n"
								    "$Version: " VORN_VERSION_STRING " $\n"
								    "$BuildMachine: " VORN_BUILD_MACHINE " $\n"
								    "$Commit: " VORN_COMMIT " $\n";

const char vorn_boot_record[] = "vorn " VORN_VERSION_STRING " " VORN_COMMIT " sbat=" VORN_SBAT_GENERATION_STRING "\n";
