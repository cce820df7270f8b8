// SPDX-License-Identifier: BSD-2-Clause
// Graphics Output for the firmware stand-in, and failure injection on ConOut's text-mode
// switch: what the console's large-display handling needs beyond firmware.h.
#pragma once

#include "base/efi.h"

namespace fw {

// Installs a Graphics Output protocol on a new handle, its current mode
// `width` x `height` pixels. Valid until the next fw::reset().
EFI_GRAPHICS_OUTPUT_PROTOCOL *install_graphics_output(UINT32 width, UINT32 height);

// Makes ConOut's SetMode answer `status` for text mode `mode` without switching; every
// other mode switches as before. Lasts until the next fw::reset().
void fail_text_set_mode(UINTN mode, EFI_STATUS status);

} // namespace fw
