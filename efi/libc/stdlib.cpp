// SPDX-License-Identifier: BSD-2-Clause
// The <stdlib.h> functions of the image's C layer, other than the
// allocator (malloc.cpp): number conversion, sorting, and the process
// functions that have no meaning inside a UEFI application.
#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The value of c as a digit, or 36 (more than any base) if it is none.
unsigned digit_value(char c)
{
	if (c >= '0' && c <= '9')
		return static_cast<unsigned>(c - '0');
	if (c >= 'a' && c <= 'z')
		return static_cast<unsigned>(c - 'a' + 10);
	if (c >= 'A' && c <= 'Z')
		return static_cast<unsigned>(c - 'A' + 10);
	return 36;
}

// The common part of strtol and strtoul: the magnitude, saturated at
// ULONG_MAX, with the sign and the end of the number reported apart.
unsigned long parse_unsigned(const char *str, char **end, int base, bool *negative, bool *overflow)
{
	const char *p = str;
	*negative = false;
	*overflow = false;
	if (base < 0 || base == 1 || base > 36) {
		errno = EINVAL;
		if (end != nullptr)
			*end = const_cast<char *>(str);
		return 0;
	}
	while (is_space(*p))
		++p;
	if (*p == '+' || *p == '-') {
		*negative = *p == '-';
		++p;
	}
	// "0x" counts as a prefix only if a hexadecimal digit follows it.
	if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
		p += 2;
		base = 16;
	} else if (base == 0) {
		base = p[0] == '0' ? 8 : 10;
	}
	const unsigned long limit = ULONG_MAX / static_cast<unsigned long>(base);
	const unsigned long last = ULONG_MAX % static_cast<unsigned long>(base);
	unsigned long value = 0;
	const char *digits = p;
	for (unsigned d; (d = digit_value(*p)) < static_cast<unsigned>(base); ++p) {
		if (value > limit || (value == limit && d > last))
			*overflow = true;
		else
			value = value * static_cast<unsigned long>(base) + d;
	}
	if (end != nullptr)
		*end = const_cast<char *>(p == digits ? str : p);
	return value;
}

void swap_bytes(unsigned char *a, unsigned char *b, size_t size)
{
	for (size_t i = 0; i < size; ++i) {
		const unsigned char t = a[i];
		a[i] = b[i];
		b[i] = t;
	}
}

// Moves element `root` down the heap of `count` elements until both its
// children compare no greater.
void sift_down(unsigned char *base, size_t root, size_t count, size_t size, int (*compare)(const void *, const void *))
{
	for (;;) {
		size_t child = 2 * root + 1;
		if (child >= count)
			return;
		if (child + 1 < count && compare(base + child * size, base + (child + 1) * size) < 0)
			++child;
		if (compare(base + root * size, base + child * size) >= 0)
			return;
		swap_bytes(base + root * size, base + child * size, size);
		root = child;
	}
}

} // namespace

extern "C" {

char *getenv(const char *) { return nullptr; }

void abort(void)
{
	// Nothing to return to; stop here where a debugger can see it.
	for (;;)
		__builtin_trap();
}

unsigned long strtoul(const char *str, char **end, int base)
{
	bool negative;
	bool overflow;
	const unsigned long value = parse_unsigned(str, end, base, &negative, &overflow);
	if (overflow) {
		errno = ERANGE;
		return ULONG_MAX;
	}
	// As in C: a minus sign negates the value in unsigned arithmetic.
	return negative ? 0UL - value : value;
}

long strtol(const char *str, char **end, int base)
{
	bool negative;
	bool overflow;
	const unsigned long value = parse_unsigned(str, end, base, &negative, &overflow);
	const unsigned long bound =
		negative ? static_cast<unsigned long>(LONG_MAX) + 1UL : static_cast<unsigned long>(LONG_MAX);
	if (overflow || value > bound) {
		errno = ERANGE;
		return negative ? LONG_MIN : LONG_MAX;
	}
	if (negative)
		return value == bound ? LONG_MIN : -static_cast<long>(value);
	return static_cast<long>(value);
}

int atoi(const char *str)
{
	const long value = strtol(str, nullptr, 10);
	if (value > INT_MAX)
		return INT_MAX;
	if (value < INT_MIN)
		return INT_MIN;
	return static_cast<int>(value);
}

int abs(int value) { return value < 0 ? -value : value; }

long labs(long value) { return value < 0 ? -value : value; }

// Heapsort: O(n log n), no recursion and no extra memory. Not stable, which
// the C standard does not ask of qsort either.
void qsort(void *base, size_t count, size_t size, int (*compare)(const void *, const void *))
{
	auto *bytes = static_cast<unsigned char *>(base);
	if (count < 2 || size == 0)
		return;
	for (size_t root = count / 2; root-- > 0;)
		sift_down(bytes, root, count, size, compare);
	for (size_t end = count - 1; end > 0; --end) {
		swap_bytes(bytes, bytes + end * size, size);
		sift_down(bytes, 0, end, size, compare);
	}
}

void *calloc(size_t count, size_t size)
{
	if (size != 0 && count > static_cast<size_t>(-1) / size)
		return nullptr;
	void *block = malloc(count * size);
	if (block != nullptr)
		memset(block, 0, count * size);
	return block;
}

} // extern "C"
