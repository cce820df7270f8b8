// SPDX-License-Identifier: BSD-2-Clause
// What the image gets from its linker script and assembler glue, given to host builds.

#include "host/firmware/firmware.h"
#include "host/firmware/internal.h"
#include "vorn/stack_guard.h"
#include "vorn/vorn.h"

namespace fw {
void spin_once(volatile UINT64 *counter);
}

char _text[16];
char _data[16];

// Host code is guarded through the C library's thread-local value; this one only
// shows what efi_main chose.
uintptr_t __stack_chk_guard = 0;

void wait_for_debug(volatile UINT64 *counter) { fw::spin_once(counter); }

// The crypto library's block allocator asks before each block it takes from its
// runs, so that failure injection reaches every block as it reaches every pool buffer.
bool host_block_allocation_fails() { return fw::detail::should_fail_allocation(); }
