// SPDX-License-Identifier: BSD-2-Clause
// The image's state put back to its load-time values, for the unit tests and the fuzz
// targets that run the image's code many times in one process.

#include "tests/unit/vorn_globals.h"

#include "vorn/state.h"

void reset_vorn_globals() { reset_vorn_state(); }
