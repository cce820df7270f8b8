// SPDX-License-Identifier: BSD-2-Clause
// A key-change request as KeyWarden meets it: any variables, of any size, attributes
// and content. The input is a sequence of records: one byte naming the variable (the
// eight data slots, then "MokAuth" and "MokXAuth", then the stored "MokList"), one
// byte of attributes, a 16-bit little-endian size and that many bytes. A request that
// passes the check has its proof tried with a fixed password (when its iteration count
// is the smallest allowed, so that an input stays fast) and is applied to the stored
// list.

#include "tests/fuzz/harness.h"

#include "mok/request.h"
#include "base/safe_math.h"

#include <cstring>

namespace {
constexpr size_t LARGEST_INPUT = 64u << 10;
constexpr unsigned STORED_LIST = REQ_VARIABLES;
const UINT8 PASSWORD[] = {'p', 'w'};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > LARGEST_INPUT)
		return -1;
	// Each variable in a buffer of its own, so that a read past one is seen.
	std::vector<std::vector<uint8_t>> vars(STORED_LIST + 1);
	std::vector<bool> present(STORED_LIST + 1);
	std::vector<UINT32> attrs(STORED_LIST + 1);
	size_t at = 0;
	while (at + 4 <= size) {
		unsigned which = data[at] % (STORED_LIST + 1);
		UINT32 a = data[at + 1];
		size_t n = vorn::load_le16(data + at + 2);
		at += 4;
		if (n > size - at)
			n = size - at;
		vars[which].assign(data + at, data + at + n);
		present[which] = true;
		attrs[which] = a;
		at += n;
	}
	fuzz::run(data, size, [&] {
		std::vector<fuzz::buffer> held;
		held.reserve(vars.size());
		for (const auto &v : vars)
			held.emplace_back(v.data(), v.size());
		request_input in{};
		for (unsigned s = 0; s < REQ_SLOTS; s++)
			in.slots[s] = {present[s], attrs[s], held[s].data(), held[s].size()};
		for (unsigned g = 0; g < REQ_GROUPS; g++)
			in.auth[g] = {present[REQ_SLOTS + g], attrs[REQ_SLOTS + g], held[REQ_SLOTS + g].data(),
				      held[REQ_SLOTS + g].size()};
		key_request request;
		if (parse_request(in, &request, nullptr) != request_fault::none)
			return;
		bool quick = true;
		for (unsigned g = 0; g < REQ_GROUPS; g++)
			if (request.has_group[g] && request.auth[g].iterations != REQUEST_MIN_ITERATIONS)
				quick = false;
		if (quick)
			(void)request_password_matches(request, PASSWORD, sizeof(PASSWORD));
		key_state_view state = {.mok_list = present[STORED_LIST] ? held[STORED_LIST].data() : nullptr,
					.mok_list_size = held[STORED_LIST].size(),
					.mok_list_x = nullptr,
					.mok_list_x_size = 0,
					.sb_state = -1,
					.db_state = -1,
					.list_trusted = -1,
					.has_password = false};
		key_change change;
		if (apply_pending(state, request, &change) == request_fault::none && change.mok_list.changed &&
		    change.mok_list.append_only && change.mok_list.whole_size < change.mok_list.appended_size)
			fuzz::fail("an appended part larger than the whole list");
	});
	return 0;
}
