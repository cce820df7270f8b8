// SPDX-License-Identifier: BSD-2-Clause
// The common test fixture: a fresh firmware stand-in, gnu-efi initialised against it,
// and the image's globals back at their load-time values.
#pragma once

#include "host/firmware/testing.h"
#include "tests/unit/vorn_globals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class FirmwareTest : public testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;
	// A fresh machine within one test: the error log is released first, since its
	// buffers belong to the old machine's pool.
	void restart();
	// Checks that the code under test released every pool buffer and page it took.
	void expect_no_leaks();
	size_t baseline_pool = 0;
};

std::vector<uint8_t> bytes(const std::string &s);

// Pool buffers the key-state import keeps for the whole boot (one per entry with data).
size_t kept_key_state_buffers();
