// SPDX-License-Identifier: BSD-2-Clause
// Key-change requests for the tests: the variables held in vectors, signed as the
// host tool signs them, turned into the borrowed input the request code reads or
// written into the stand-in's store as the running system writes them.
#pragma once

#include "tests/unit/support.h"

#include "mok/request.h"
#include "base/siglist.h"

#include <string>
#include <vector>

namespace request_fixture {

inline constexpr UINT32 ATTRS = REQUEST_ATTRIBUTES;
inline constexpr UINT32 ITER = REQUEST_MIN_ITERATIONS;
inline const std::string PASSWORD = "correct horse";
inline constexpr UINT8 SALT[REQUEST_SALT_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

inline const UINT8 *pw() { return reinterpret_cast<const UINT8 *>(PASSWORD.data()); }
inline std::vector<uint8_t> digest_list(uint8_t fill)
{
	return builder_list(EFI_CERT_SHA256_GUID, std::vector<uint8_t>(32, fill));
}

// A request held in vectors, turned into the borrowed input the library reads.
struct request_bytes {
	std::vector<uint8_t> slot[REQ_SLOTS];
	bool has[REQ_SLOTS] = {};
	UINT32 slot_attrs[REQ_SLOTS] = {};
	std::vector<uint8_t> auth[REQ_GROUPS];
	bool has_auth[REQ_GROUPS] = {};
	UINT32 auth_attrs[REQ_GROUPS] = {ATTRS, ATTRS};

	void set(request_slot s, std::vector<uint8_t> data, UINT32 attrs = ATTRS)
	{
		slot[s] = std::move(data);
		has[s] = true;
		slot_attrs[s] = attrs;
	}
	request_input input() const
	{
		request_input in{};
		for (unsigned s = 0; s < REQ_SLOTS; s++)
			in.slots[s] = {has[s], slot_attrs[s], slot[s].data(), slot[s].size()};
		for (unsigned g = 0; g < REQ_GROUPS; g++)
			in.auth[g] = {has_auth[g], auth_attrs[g], auth[g].data(), auth[g].size()};
		return in;
	}
	// Signs every group that has data, as the tool does.
	void sign(const std::string &password = PASSWORD, UINT32 iterations = ITER)
	{
		for (unsigned g = 0; g < REQ_GROUPS; g++) {
			request_input in = input();
			request_auth a;
			if (!request_make_auth(static_cast<request_group>(g), in,
					       reinterpret_cast<const UINT8 *>(password.data()), password.size(), SALT,
					       iterations, &a))
				continue;
			auth[g].assign(reinterpret_cast<UINT8 *>(&a), reinterpret_cast<UINT8 *>(&a) + sizeof(a));
			has_auth[g] = true;
		}
	}
	// Puts every present variable into the stand-in's store under VORN_LOCK_GUID.
	void store() const;
};

} // namespace request_fixture
