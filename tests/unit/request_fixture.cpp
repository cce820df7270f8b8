// SPDX-License-Identifier: BSD-2-Clause
// Key-change requests for the tests: writing one into the stand-in's store.

#include "tests/unit/request_fixture.h"

#include "host/firmware/firmware.h"
#include "base/vorn_lock.h"

namespace request_fixture {

void request_bytes::store() const
{
	for (unsigned s = 0; s < REQ_SLOTS; s++)
		if (has[s])
			fw::put_variable(request_slots[s].name, VORN_LOCK_GUID, slot_attrs[s], slot[s]);
	for (unsigned g = 0; g < REQ_GROUPS; g++)
		if (has_auth[g])
			fw::put_variable(request_auth_names[g], VORN_LOCK_GUID, auth_attrs[g], auth[g]);
}

} // namespace request_fixture
