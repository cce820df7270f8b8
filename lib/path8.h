// 8-bit path text shared by the boot flow and the network fetches.
#pragma once

// Copies `in` to `out` turning backslashes (a doubled one counts once) into "/", and
// ends it with a zero. `out` needs strlen(in) + 1 bytes. Returns out, or null when
// either pointer is null.
char *translate_slashes(char *out, const char *in);
