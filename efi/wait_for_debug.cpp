// SPDX-License-Identifier: BSD-2-Clause
// The processor's spin-wait hint for the debugger pause at start-up.

#include "vorn/vorn.h"

void wait_for_debug(volatile UINT64 *counter)
{
	(void)counter;
	__asm__ __volatile__(VORN_ARCH_SPIN_HINT);
}
