// SPDX-License-Identifier: BSD-2-Clause
// Ownership of opened files: file_handle closes its EFI_FILE when it goes out of scope,
// so a scope owns what it opened and early returns never leave a file open.
#pragma once

#include "base/efi.h"

namespace vorn {

class file_handle {
public:
	file_handle() = default;
	file_handle(const file_handle &) = delete;
	file_handle &operator=(const file_handle &) = delete;
	~file_handle() { reset(); }

	EFI_FILE_HANDLE get() const { return h_; }

	// For the out-parameter of Open or OpenVolume: closes what is held, then lets the
	// call fill it. A failed call may leave anything there, so its caller clears it
	// with forget().
	EFI_FILE_HANDLE *out()
	{
		reset();
		return &h_;
	}

	// Drops what a failed open wrote, without closing it.
	void forget() { h_ = nullptr; }

	void reset()
	{
		if (h_)
			h_->Close(h_);
		h_ = nullptr;
	}

private:
	EFI_FILE_HANDLE h_ = nullptr;
};

} // namespace vorn
