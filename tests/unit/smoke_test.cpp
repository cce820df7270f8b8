// SPDX-License-Identifier: BSD-2-Clause
#include "tests/unit/fixture.h"
#include "lib/errlog.h"

TEST_F(FirmwareTest, PrintReachesTheConsole)
{
	// %a takes a narrow string, where %s would expect UTF-16.
	Print(W(u"hello %d %a\n"), 42, "x");
	EXPECT_EQ(fw::console_text(), "hello 42 x\n");
}
