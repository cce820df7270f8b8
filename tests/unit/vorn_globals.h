// SPDX-License-Identifier: BSD-2-Clause
// The image's shared globals back at their load-time values (no test framework needed,
// so the fuzz targets use it too).
#pragma once

// Puts the image's shared globals back to what they are when the image is loaded.
void reset_vorn_globals();
