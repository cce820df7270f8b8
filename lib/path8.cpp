// SPDX-License-Identifier: BSD-2-Clause
// 8-bit path text (see path8.h).

#include "lib/path8.h"

#include "base/safe_math.h"

char *translate_slashes(char *out, const char *in)
{
	if (!out || !in)
		return nullptr;
	char *o = out;
	while (*in) {
		if (*in == '\\') {
			*o++ = '/';
			// Only pairs collapse, so three backslashes give two slashes. Reading in[1] stays in
			// bounds because *in is not the terminator.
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

UINTN str8_len(const CHAR8 *s)
{
	UINTN n = 0;
	while (s[n])
		n++;
	return n;
}

vorn::pool_ptr<CHAR8> join(const CHAR8 *a, UINTN a_len, const CHAR8 *b, UINTN b_len)
{
	UINTN size = 0;
	// The second add makes room for the terminator; a wrapped sum would allocate less than the
	// copies below write.
	if (!vorn::checked_add<UINTN>(a_len, b_len, &size) || !vorn::checked_add<UINTN>(size, 1, &size))
		return {};
	vorn::pool_ptr<CHAR8> out(static_cast<CHAR8 *>(AllocatePool(size)));
	if (!out)
		return {};
	// A part of length zero is never read, so its pointer may be null.
	if (a_len)
		CopyMem(out.get(), const_cast<CHAR8 *>(a), a_len);
	if (b_len)
		CopyMem(out.get() + a_len, const_cast<CHAR8 *>(b), b_len);
	out.get()[a_len + b_len] = '\0';
	return out;
}
