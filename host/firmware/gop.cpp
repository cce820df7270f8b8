// SPDX-License-Identifier: BSD-2-Clause
// Graphics Output for the firmware stand-in: one mode, a frame buffer that is never
// drawn on, and ConOut SetMode failure injection layered over the stand-in's own SetMode.

#include "host/firmware/gop.h"

#include "host/firmware/firmware.h"

#include <utility>
#include <vector>

namespace fw {
namespace {

struct GraphicsOutput {
	EFI_GRAPHICS_OUTPUT_PROTOCOL proto;
	EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
	EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
};

// One instance: the handle that points at it disappears with fw::reset(), and the next
// install fills it afresh.
GraphicsOutput gop;

EFI_STATUS EFIAPI gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode, UINTN *size,
				 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info)
{
	if (!self || !size || !info)
		return EFI_INVALID_PARAMETER;
	if (mode >= self->Mode->MaxMode)
		return EFI_UNSUPPORTED;
	auto *copy = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(AllocatePool(sizeof(gop.info)));
	if (!copy)
		return EFI_OUT_OF_RESOURCES;
	*copy = gop.info;
	*size = sizeof(*copy);
	*info = copy;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode)
{
	return self && mode < self->Mode->MaxMode ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI gop_blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *,
			  EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN)
{
	return EFI_SUCCESS;
}

// The stand-in's own SetMode, and the modes that fail instead of reaching it.
EFI_TEXT_SET_MODE original_set_mode = nullptr;
std::vector<std::pair<UINTN, EFI_STATUS>> failing_modes;

EFI_STATUS EFIAPI failing_set_mode(SIMPLE_TEXT_OUTPUT_INTERFACE *self, UINTN mode)
{
	for (auto &[m, status] : failing_modes)
		if (m == mode)
			return status;
	return original_set_mode(self, mode);
}

} // namespace

EFI_GRAPHICS_OUTPUT_PROTOCOL *install_graphics_output(UINT32 width, UINT32 height)
{
	gop = {};
	gop.info.Version = 0;
	gop.info.HorizontalResolution = width;
	gop.info.VerticalResolution = height;
	gop.info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
	gop.info.PixelsPerScanLine = width;
	gop.mode.MaxMode = 1;
	gop.mode.Mode = 0;
	gop.mode.Info = &gop.info;
	gop.mode.SizeOfInfo = sizeof(gop.info);
	gop.proto.QueryMode = gop_query_mode;
	gop.proto.SetMode = gop_set_mode;
	gop.proto.Blt = gop_blt;
	gop.proto.Mode = &gop.mode;
	EFI_HANDLE handle = nullptr;
	EFI_GUID guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
	install_protocol(&handle, guid, &gop.proto);
	return &gop.proto;
}

void fail_text_set_mode(UINTN mode, EFI_STATUS status)
{
	SIMPLE_TEXT_OUTPUT_INTERFACE *co = system_table()->ConOut;
	// fw::reset() put the stand-in's SetMode back: earlier failures are gone with it.
	if (co->SetMode != failing_set_mode) {
		original_set_mode = co->SetMode;
		failing_modes.clear();
		co->SetMode = failing_set_mode;
	}
	failing_modes.push_back({mode, status});
}

} // namespace fw
