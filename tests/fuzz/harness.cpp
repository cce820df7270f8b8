// SPDX-License-Identifier: BSD-2-Clause
// The per-input machine of the fuzz targets and the checks run after every input.

#include "tests/fuzz/harness.h"

#include "lib/errlog.h"
#include "tests/unit/vorn_globals.h"
#include "tpm/tpm.h"
#include "vorn/policy.h"
#include "mok/mok.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#ifndef VORN_FUZZ_DATA_DIR
#error "VORN_FUZZ_DATA_DIR names the fuzz data of the ordinary build"
#endif

namespace fuzz {

namespace {
// Pool buffers live once the setup is done; end_input compares against this, so buffers the setup
// itself allocated are not blamed on the input. Pages have no such baseline and must come back to
// zero.
size_t baseline_pool = 0;
}

void fail(const char *what)
{
	std::fprintf(stderr, "fuzz target: %s\n", what);
	std::abort();
}

void begin_input()
{
	fw::reset();
	InitializeLib(fw::image_handle(), fw::system_table());
	reset_vorn_globals();
	mok_st.vendor_null = nullptr;
	mok_st.vendor_null_size = 0;
	mok_st.vendor_deauthorized_null = nullptr;
	mok_st.vendor_deauthorized_null_size = 0;
	mok_st.user_cert = nullptr;
	mok_st.user_cert_size = 0;
	// Reports stay off the console and no prompt waits for a key.
	set_in_protocol(true);
	// Taken last, after every setup step that may allocate.
	baseline_pool = fw::live_pool_allocations();
}

void end_input()
{
	// A failure that run armed but the body never reached must not strike during the cleanup.
	fw::stop_failing_allocations();
	// Measured-variable records live for the whole boot by design.
	if (tpm_st.measureddata) {
		for (UINTN i = 0; i < tpm_st.measuredcount; i++) {
			FreePool(tpm_st.measureddata[i].name);
			FreePool(tpm_st.measureddata[i].vendor_guid);
			if (tpm_st.measureddata[i].data)
				FreePool(tpm_st.measureddata[i].data);
		}
		FreePool(tpm_st.measureddata);
		// Cleared along with the count, so nothing later walks or frees the released array again.
		tpm_st.measureddata = nullptr;
		tpm_st.measuredcount = 0;
	}
	ClearErrors();
	if (errlog_st.errs != nullptr || errlog_st.nerrs != 0)
		fail("the error log is not empty after ClearErrors");
	// Inequality also catches an input that freed a buffer belonging to the setup.
	if (fw::live_pool_allocations() != baseline_pool) {
		std::fprintf(stderr, "fuzz target: %zu pool buffers left behind\n",
			     fw::live_pool_allocations() - baseline_pool);
		fail("pool buffers left behind");
	}
	if (fw::live_page_allocations() != 0)
		fail("pages left behind");
}

bool allocation_failures_wanted()
{
	// Looked up once per process; the variable's presence alone counts, even with an empty value.
	static const bool wanted = std::getenv("VORN_FUZZ_NO_ALLOCATION_FAILURES") == nullptr;
	return wanted;
}

uint64_t input_hash(const uint8_t *data, size_t size)
{
	// The same bytes give the same hash, so a replayed input fails the same allocation: with 5
	// attempts, run picks one from 1 to 5.
	uint64_t h = 0xcbf29ce484222325ull;
	for (size_t i = 0; i < size; i++)
		h = (h ^ data[i]) * 0x100000001b3ull;
	return h;
}

// The sum is taken before the `?`: size 3 with 1 zero allocates 4 bytes, while 0 and 0 allocate 1
// and leave length 0.
buffer::buffer(const uint8_t *data, size_t size, size_t zeros)
    : bytes(new uint8_t[size + zeros ? size + zeros : 1]), length(size + zeros)
{
	if (size)
		std::memcpy(bytes.get(), data, size);
	if (zeros)
		std::memset(bytes.get() + size, 0, zeros);
}

const std::vector<uint8_t> &data_file(const std::string &name)
{
	// Map nodes stay put when others are added, so a caller may hold references to two files at
	// once.
	static std::map<std::string, std::vector<uint8_t>> files;
	auto it = files.find(name);
	if (it != files.end())
		return it->second;
	std::string path = std::string(VORN_FUZZ_DATA_DIR) + "/data/" + name;
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		std::fprintf(stderr, "fuzz target: cannot read %s (build target vorn_fuzz_seeds)\n", path.c_str());
		std::abort();
	}
	std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	return files.emplace(name, std::move(bytes)).first->second;
}

void put_list(const char16_t *name, const EFI_GUID &guid, const std::vector<uint8_t> &lists)
{
	// put_variable skips SetVariable's rules, so a malformed list is stored as given.
	fw::put_variable(name, guid,
			 EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, lists);
}

} // namespace fuzz
