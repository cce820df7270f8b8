// SPDX-License-Identifier: BSD-2-Clause
// The event-log reader of vorn-tool predict on any bytes: a log it reads must be
// written back to the same bytes, and describing and replaying its events must stay
// inside them. Host code only; the firmware stand-in plays no part.

#include "tools/eventlog.h"

#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > (256u << 10))
		return -1;
	std::string why;
	auto log = eventlog::parse(std::span(data, size), &why);
	if (!log) {
		if (why.empty())
			std::abort(); // a refusal always says why
		return 0;
	}
	if (eventlog::write(*log) != std::vector<uint8_t>(data, data + size))
		std::abort();
	for (const eventlog::Event &e : log->events) {
		(void)eventlog::describe(e);
		(void)eventlog::type_name(e.type);
		(void)eventlog::device_path_file(e.data);
	}
	(void)eventlog::replay(log->banks, log->events, {0, 4, 7, 14});
	return 0;
}
