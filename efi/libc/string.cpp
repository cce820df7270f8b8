// SPDX-License-Identifier: BSD-2-Clause
// The <string.h> functions of the image's C layer, used by OpenSSL's
// libcrypto. memcpy and memset are not here: gnu-efi's libefi.a defines them
// and the image links it, so a second definition would clash.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Only the 26 ASCII capitals change; bytes from 0x80 up pass through, so case-blind comparison
// does not fold accented or UTF-8 letters.
unsigned char lower_ascii(unsigned char c)
{
	return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// The loop ends before the set's terminator is compared, so a NUL in c is never a member.
bool in_set(const char *set, char c)
{
	for (; *set != '\0'; ++set) {
		if (*set == c)
			return true;
	}
	return false;
}

} // namespace

extern "C" {

void *memmove(void *dest, const void *src, size_t size)
{
	auto *d = static_cast<unsigned char *>(dest);
	const auto *s = static_cast<const unsigned char *>(src);
	if (d == s || size == 0)
		return dest;
	// Copy downwards when the destination overlaps the end of the source.
	if (d > s && d < s + size) {
		// The test lowers size before the body runs, so the indexes go from size - 1 down to 0.
		// With dest = src + 2 and size 4, an upward copy would overwrite s[2] at its first step,
		// before reading it.
		while (size-- > 0)
			d[size] = s[size];
	} else {
		for (size_t i = 0; i < size; ++i)
			d[i] = s[i];
	}
	return dest;
}

int memcmp(const void *a, const void *b, size_t size)
{
	const auto *x = static_cast<const unsigned char *>(a);
	const auto *y = static_cast<const unsigned char *>(b);
	for (size_t i = 0; i < size; ++i) {
		if (x[i] != y[i])
			return x[i] < y[i] ? -1 : 1;
	}
	return 0;
}

void *memchr(const void *buf, int value, size_t size)
{
	const auto *p = static_cast<const unsigned char *>(buf);
	// Only the low byte of value is searched for, so -1 finds 0xFF.
	const auto c = static_cast<unsigned char>(value);
	for (size_t i = 0; i < size; ++i) {
		if (p[i] == c)
			return const_cast<unsigned char *>(p + i);
	}
	return nullptr;
}

size_t strlen(const char *str)
{
	size_t n = 0;
	while (str[n] != '\0')
		++n;
	return n;
}

size_t strnlen(const char *str, size_t max)
{
	size_t n = 0;
	while (n < max && str[n] != '\0')
		++n;
	return n;
}

int strcmp(const char *a, const char *b)
{
	const auto *x = reinterpret_cast<const unsigned char *>(a);
	const auto *y = reinterpret_cast<const unsigned char *>(b);
	while (*x != '\0' && *x == *y) {
		++x;
		++y;
	}
	// Bytes compare as unsigned, so 0x80 sorts after 'a' even where plain char is signed. The
	// result is exactly -1, 0 or 1.
	return (*x > *y) - (*x < *y);
}

int strncmp(const char *a, const char *b, size_t max)
{
	const auto *x = reinterpret_cast<const unsigned char *>(a);
	const auto *y = reinterpret_cast<const unsigned char *>(b);
	for (size_t i = 0; i < max; ++i) {
		if (x[i] != y[i])
			return x[i] < y[i] ? -1 : 1;
		// Both bytes are equal here, so one test detects the end of both strings.
		if (x[i] == '\0')
			break;
	}
	return 0;
}

int strncasecmp(const char *a, const char *b, size_t max)
{
	const auto *x = reinterpret_cast<const unsigned char *>(a);
	const auto *y = reinterpret_cast<const unsigned char *>(b);
	for (size_t i = 0; i < max; ++i) {
		const unsigned char cx = lower_ascii(x[i]);
		const unsigned char cy = lower_ascii(y[i]);
		if (cx != cy)
			return cx < cy ? -1 : 1;
		if (cx == '\0')
			break;
	}
	return 0;
}

// The largest size_t serves as "no limit"; the terminator ends the comparison.
int strcasecmp(const char *a, const char *b) { return strncasecmp(a, b, static_cast<size_t>(-1)); }

char *strcpy(char *dest, const char *src)
{
	size_t i = 0;
	for (; src[i] != '\0'; ++i)
		dest[i] = src[i];
	dest[i] = '\0';
	return dest;
}

char *strncpy(char *dest, const char *src, size_t max)
{
	size_t i = 0;
	for (; i < max && src[i] != '\0'; ++i)
		dest[i] = src[i];
	// Fills the rest of the field with NULs. If src has max or more characters, nothing is left to
	// fill and dest gets no terminator.
	for (; i < max; ++i)
		dest[i] = '\0';
	return dest;
}

char *strcat(char *dest, const char *src)
{
	strcpy(dest + strlen(dest), src);
	return dest;
}

char *strncat(char *dest, const char *src, size_t max)
{
	char *end = dest + strlen(dest);
	size_t i = 0;
	for (; i < max && src[i] != '\0'; ++i)
		end[i] = src[i];
	// The terminator comes on top of max, so dest needs room for its old length + max + 1 bytes.
	end[i] = '\0';
	return dest;
}

char *strchr(const char *str, int c)
{
	const char ch = static_cast<char>(c);
	for (;; ++str) {
		// Testing for a match before the end lets a search for NUL return the terminator's
		// address.
		if (*str == ch)
			return const_cast<char *>(str);
		if (*str == '\0')
			return nullptr;
	}
}

char *strrchr(const char *str, int c)
{
	const char ch = static_cast<char>(c);
	const char *found = nullptr;
	for (;; ++str) {
		// Later matches replace earlier ones, and the terminator itself can match before the scan
		// ends.
		if (*str == ch)
			found = str;
		if (*str == '\0')
			return const_cast<char *>(found);
	}
}

char *strstr(const char *haystack, const char *needle)
{
	const size_t n = strlen(needle);
	if (n == 0)
		return const_cast<char *>(haystack);
	for (; *haystack != '\0'; ++haystack) {
		// Near the end of haystack, strncmp stops at the terminator, which differs from the
		// needle's byte, so nothing beyond it is read.
		if (*haystack == *needle && strncmp(haystack, needle, n) == 0)
			return const_cast<char *>(haystack);
	}
	return nullptr;
}

size_t strspn(const char *str, const char *accept)
{
	size_t n = 0;
	while (str[n] != '\0' && in_set(accept, str[n]))
		++n;
	return n;
}

size_t strcspn(const char *str, const char *reject)
{
	size_t n = 0;
	while (str[n] != '\0' && !in_set(reject, str[n]))
		++n;
	return n;
}

char *strpbrk(const char *str, const char *accept)
{
	str += strcspn(str, accept);
	return *str != '\0' ? const_cast<char *>(str) : nullptr;
}

char *strdup(const char *str)
{
	// The extra byte makes memcpy carry the terminator along. The caller owns the block and
	// releases it with free.
	const size_t size = strlen(str) + 1;
	auto *copy = static_cast<char *>(malloc(size));
	if (copy != nullptr)
		memcpy(copy, str, size);
	return copy;
}

} // extern "C"
