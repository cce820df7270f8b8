// SPDX-License-Identifier: BSD-2-Clause
// Shared by the fuzz targets: a fresh firmware stand-in for every input, the checks
// that the input left nothing behind, and the fixed data some targets combine with the
// input (a signed image, its digests, a trusted certificate), made by make-seeds.py.
//
// Every target defines LLVMFuzzerTestOneInput. The same source is linked against
// libFuzzer in the clang fuzz build and against replay.cpp in the ordinary build, where
// ctest feeds it the seed corpora and the saved inputs of tests/fuzz/regress.
#pragma once

#include "host/firmware/testing.h"
#include "base/efi.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fuzz {

// Starts one input on a fresh machine: the stand-in reset, gnu-efi initialised against
// it, the image's globals (vendor data included) at their load-time values.
void begin_input();
// Ends it: what the code keeps for the whole boot by design (measured variables) is
// released, the error log is cleared and must be empty, and no pool buffer or page may
// be left. A failure aborts, so libFuzzer saves the input as a crash.
void end_input();

// Calls begin_input and end_input around a scope.
struct input_scope {
	input_scope() { begin_input(); }
	~input_scope() { end_input(); }
	input_scope(const input_scope &) = delete;
	input_scope &operator=(const input_scope &) = delete;
};

// A number taken from the input's bytes (FNV-1a), to choose among its failure paths.
uint64_t input_hash(const uint8_t *data, size_t size);

// Runs `body` (which sets up what it needs on the fresh machine, then calls the code
// under test) twice, each time between begin_input and end_input: as it is, counting
// the allocations it attempts, then with one of them failing (chosen by input_hash),
// so that every failure path is taken by some input and must release what it took.
// VORN_FUZZ_NO_ALLOCATION_FAILURES in the environment leaves out the second run.
bool allocation_failures_wanted();
template <typename Body>
void run(const uint8_t *data, size_t size, Body body)
{
	uint64_t attempts = 0;
	{
		input_scope scope;
		const uint64_t before = fw::allocation_count();
		body();
		attempts = fw::allocation_count() - before;
	}
	if (attempts == 0 || !allocation_failures_wanted())
		return;
	input_scope scope;
	fw::fail_allocation(1 + input_hash(data, size) % attempts);
	body();
}

// An exactly sized, writable heap copy of the input, so that AddressSanitizer reports
// the first byte read or written past its end (a zero-length input gets one byte that
// is not part of it). `zeros` bytes of 0 follow the copy, inside the buffer, for the
// parsers that want a terminator.
struct buffer {
	buffer(const uint8_t *data, size_t size, size_t zeros = 0);
	uint8_t *data() { return bytes.get(); }
	size_t size() const { return length; }
	std::unique_ptr<uint8_t[]> bytes;
	size_t length;
};

// A file of the fixed fuzz data (VORN_FUZZ_DATA_DIR/data/NAME), read once per process.
// Aborts when it is missing: the ordinary build makes it (target vorn_fuzz_seeds).
const std::vector<uint8_t> &data_file(const std::string &name);

// A stop with a message; libFuzzer records the input.
[[noreturn]] void fail(const char *what);

// Stores a signature list block as a variable of the stand-in.
void put_list(const char16_t *name, const EFI_GUID &guid, const std::vector<uint8_t> &lists);

} // namespace fuzz
