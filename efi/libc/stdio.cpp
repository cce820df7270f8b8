// SPDX-License-Identifier: BSD-2-Clause
// The <stdio.h> functions of the image's C layer that libcrypto links:
// a small sscanf for the two patterns OpenSSL parses with it ("%d.%d.%d.%d%n"
// for IPv4 addresses in v3_utl.c, "%u" for URL ports in http_lib.c).
//
// Supported: %d, %u, %n, %% and literal characters; white space in the
// format matches any amount of white space in the input. Anything else in
// the format ends the scan, so an unsupported pattern parses less rather
// than writing through a pointer of the wrong type.
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a decimal number (after white space and an optional sign) starts
// at p: strtol and strtoul would otherwise take "" as 0.
bool number_follows(const char *p)
{
	while (is_space(*p))
		++p;
	if (*p == '+' || *p == '-')
		++p;
	return is_digit(*p);
}

} // namespace

extern "C" int sscanf(const char *str, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	const char *in = str;
	int assigned = 0;
	bool stopped = false; // the format was not matched to its end
	const char *f = format;
	while (*f != '\0') {
		if (is_space(*f)) {
			while (is_space(*f))
				++f;
			while (is_space(*in))
				++in;
			continue;
		}
		if (*f != '%' || f[1] == '%') {
			const char literal = *f == '%' ? '%' : *f;
			f += *f == '%' ? 2 : 1;
			if (*in != literal) {
				stopped = true;
				break;
			}
			++in;
			continue;
		}
		const char conversion = f[1];
		f += 2;
		if (conversion == 'n') {
			*va_arg(ap, int *) = static_cast<int>(in - str);
			continue;
		}
		if ((conversion != 'd' && conversion != 'u') || !number_follows(in)) {
			stopped = true;
			break;
		}
		char *end;
		const int saved_errno = errno;
		if (conversion == 'd') {
			long value = strtol(in, &end, 10);
			if (value > INT_MAX)
				value = INT_MAX;
			if (value < INT_MIN)
				value = INT_MIN;
			*va_arg(ap, int *) = static_cast<int>(value);
		} else {
			unsigned long value = strtoul(in, &end, 10);
			// strtoul negates "-n" in unsigned arithmetic; only the magnitude
			// is bounded here, as with a real sscanf on a 64-bit long.
			*va_arg(ap, unsigned int *) =
				value > UINT_MAX && value < 0UL - UINT_MAX ? UINT_MAX : static_cast<unsigned int>(value);
		}
		errno = saved_errno;
		in = end;
		++assigned;
	}
	va_end(ap);
	// EOF when the input ran out before the first conversion.
	if (stopped && assigned == 0 && *in == '\0')
		return EOF;
	return assigned;
}
