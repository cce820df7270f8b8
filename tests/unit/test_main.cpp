// SPDX-License-Identifier: BSD-2-Clause
// The unit-test entry: every test starts on a fresh stand-in machine with the image's
// shared state back at its load-time values.

#include "tests/unit/fixture.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
