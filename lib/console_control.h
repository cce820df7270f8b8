// SPDX-License-Identifier: BSD-2-Clause
// The legacy console-control protocol: switches a firmware console between text and
// graphics. gnu-efi does not define it, so it is declared here.
#pragma once

#include "base/efi.h"
#include "base/protocol.h"

#include <cstddef>

// Gives the binary layout of the legacy protocol, so that a caller can locate it through the
// type-to-GUID binding on the last line and then read or switch the screen mode through its
// function pointers.
inline constexpr EFI_GUID EFI_CONSOLE_CONTROL_GUID = {
	0xf42f7782, 0x012e, 0x4c12, {0x99, 0x56, 0x49, 0xf9, 0x43, 0x04, 0xf7, 0x21}};

// The UINT32 base fixes the size at four bytes, because GetMode writes a whole mode through the
// caller's pointer.
enum EFI_CONSOLE_CONTROL_SCREEN_MODE : UINT32 {
	EfiConsoleControlScreenText = 0,
	EfiConsoleControlScreenGraphics = 1,
	EfiConsoleControlScreenMaxValue = 2,
};

struct EFI_CONSOLE_CONTROL_PROTOCOL {
	EFI_STATUS(EFIAPI *GetMode)
	(EFI_CONSOLE_CONTROL_PROTOCOL *self, EFI_CONSOLE_CONTROL_SCREEN_MODE *mode, BOOLEAN *gop_uga_exists,
	 BOOLEAN *std_in_locked);
	EFI_STATUS(EFIAPI *SetMode)(EFI_CONSOLE_CONTROL_PROTOCOL *self, EFI_CONSOLE_CONTROL_SCREEN_MODE mode);
	EFI_STATUS(EFIAPI *LockStdIn)(EFI_CONSOLE_CONTROL_PROTOCOL *self, CHAR16 *password);
};
static_assert(sizeof(EFI_CONSOLE_CONTROL_SCREEN_MODE) == 4);
// Three 8-byte pointers make 24, so this builds only for 64-bit targets.
static_assert(sizeof(EFI_CONSOLE_CONTROL_PROTOCOL) == 24);
static_assert(offsetof(EFI_CONSOLE_CONTROL_PROTOCOL, GetMode) == 0);
static_assert(offsetof(EFI_CONSOLE_CONTROL_PROTOCOL, SetMode) == 8);
static_assert(offsetof(EFI_CONSOLE_CONTROL_PROTOCOL, LockStdIn) == 16);
VORN_PROTOCOL_GUID(EFI_CONSOLE_CONTROL_PROTOCOL, EFI_CONSOLE_CONTROL_GUID);
