// SPDX-License-Identifier: BSD-2-Clause
// Ownership of firmware events: event_owner closes its event when it goes out of scope,
// so early returns never leave a timer or a notify event behind.
#pragma once

#include "base/efi.h"

namespace vorn {

class event_owner {
public:
	event_owner() = default;
	event_owner(const event_owner &) = delete;
	event_owner &operator=(const event_owner &) = delete;
	~event_owner()
	{
		if (e_)
			BS->CloseEvent(e_);
	}
	EFI_EVENT get() const { return e_; }
	EFI_EVENT *out() { return &e_; }
	// Closes the event now and answers CloseEvent's status.
	EFI_STATUS close()
	{
		EFI_STATUS status = e_ ? BS->CloseEvent(e_) : EFI_SUCCESS;
		e_ = nullptr;
		return status;
	}

private:
	EFI_EVENT e_ = nullptr;
};

} // namespace vorn
