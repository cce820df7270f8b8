// SPDX-License-Identifier: BSD-2-Clause
// Choosing, reading and starting the second stage: the default path and the one from
// our load options, the removable-media rule, KeyWarden after a refusal and the
// fallback to the default, the file read (own volume, TFTP or HTTP), and the
// temporary rewrite of our own loaded-image record while a second stage runs.
#pragma once

#include "base/efi.h"
#include "base/pool.h"

// The second-stage state of the boot (a part of the one state record, vorn/state.h).
struct second_stage_state {
	// The second stage and the options it is started with.
	CHAR16 *second_stage = nullptr;
	void *load_options = nullptr;
	UINT32 load_options_size = 0;
	// Our own loaded-image record (of the image handle given to the latest read_image),
	// and the copy of it taken before a second stage is loaded.
	EFI_LOADED_IMAGE *vorn_li = nullptr;
	EFI_LOADED_IMAGE vorn_li_bak = {};
	// Set while our loaded-image record describes a second stage; restore_loaded_image
	// acts only then, so a second call cannot release the firmware's own file path.
	bool loaded_image_replaced = false;
};
extern second_stage_state &second_stage_st;

// Points second_stage at the default and clears the options, then lets our load
// options choose.
EFI_STATUS set_second_stage(EFI_HANDLE image_handle);

// Starts the chosen second stage (or the recovery program), with KeyWarden and one
// retry after a refusal and the default after a missing second stage. Returns the
// status of the last image started, or of the failure.
EFI_STATUS init_grub(EFI_HANDLE image_handle);

// Reads, verifies, loads and calls the image at ImagePath on our own image handle,
// with our loaded-image record describing it while it runs. Returns the image's own
// status, or the failure.
EFI_STATUS start_image(EFI_HANDLE image_handle, CHAR16 *ImagePath);

// The first part of start_image: reads, verifies, measures and loads the image at
// ImagePath, with our loaded-image record describing it. On success *entry_point is the
// loaded image's entry point, its pages stay allocated, and the record stays replaced
// until restore_loaded_image, which the caller calls in every case.
EFI_STATUS load_second_stage(EFI_HANDLE image_handle, CHAR16 *ImagePath, EFI_IMAGE_ENTRY_POINT *entry_point);

// The image init_grub starts first: the recovery program when the removable-media rule
// applies (*use_recovery), else the chosen second stage or the default.
CHAR16 *chosen_second_stage(EFI_HANDLE image_handle, bool *use_recovery);

// The largest file read_image hands on: its size is a signed 32-bit number.
inline constexpr UINT64 READ_IMAGE_MAX = 0x7fffffff;

// Reads the image at ImagePath (from our volume, or by TFTP or HTTP when we were
// booted from the network). On success *PathName owns the path resolved on our volume
// and *data the *datasize bytes read, both new pool buffers; on failure both are
// empty. A file above `max_size` (never more than READ_IMAGE_MAX) is refused before
// it is read: from the volume with EFI_INVALID_PARAMETER, over the network with
// EFI_BAD_BUFFER_SIZE once its announced size is known.
EFI_STATUS read_image(EFI_HANDLE image_handle, CHAR16 *ImagePath, vorn::pool_ptr<CHAR16> *PathName,
		      vorn::pool_ptr<void> *data, int *datasize, UINT64 max_size = READ_IMAGE_MAX);

// Puts back the loaded-image record saved by start_image, releasing the file path it
// made. Does nothing when the record is not replaced at the time.
void restore_loaded_image();

// *str8 = a new pool buffer with the low byte of every character of str16, then a
// zero; null and EFI_OUT_OF_RESOURCES when it cannot be allocated.
EFI_STATUS str16_to_str8(const CHAR16 *str16, CHAR8 **str8);
