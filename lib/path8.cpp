// 8-bit path text (see path8.h).

#include "lib/path8.h"

char *translate_slashes(char *out, const char *in)
{
	if (!out || !in)
		return nullptr;
	char *o = out;
	while (*in) {
		if (*in == '\\') {
			*o++ = '/';
			if (in[1] == '\\')
				in++;
		} else {
			*o++ = *in;
		}
		in++;
	}
	*o = 0;
	return out;
}
