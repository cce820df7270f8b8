// Overflow-checked arithmetic for every length, offset and count that comes from
// outside (images, variables, network data). One helper set, used everywhere:
// compute with these, then compare the result with the bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vorn {

// *out = a + b; returns false (and leaves *out untouched) when the sum overflows T.
template <typename T>
[[nodiscard]] constexpr bool checked_add(T a, T b, T *out)
{
	static_assert(std::is_unsigned_v<T>);
	T r{};
	if (__builtin_add_overflow(a, b, &r))
		return false;
	*out = r;
	return true;
}

// *out = a * b; returns false (and leaves *out untouched) when the product overflows T.
template <typename T>
[[nodiscard]] constexpr bool checked_mul(T a, T b, T *out)
{
	static_assert(std::is_unsigned_v<T>);
	T r{};
	if (__builtin_mul_overflow(a, b, &r))
		return false;
	*out = r;
	return true;
}

// True when the range [offset, offset + length) lies inside a buffer of `size` bytes.
// Never overflows, whatever the three values are.
[[nodiscard]] constexpr bool range_in(uint64_t size, uint64_t offset, uint64_t length)
{
	return offset <= size && length <= size - offset;
}

// Round `v` up to a multiple of `align` (a power of two); false on overflow.
template <typename T>
[[nodiscard]] constexpr bool checked_align_up(T v, T align, T *out)
{
	static_assert(std::is_unsigned_v<T>);
	T r{};
	if (!checked_add<T>(v, align - 1, &r))
		return false;
	*out = r & ~(align - 1);
	return true;
}

// Little-endian loads from byte buffers that may be unaligned: copy, then convert.
inline uint16_t load_le16(const void *p)
{
	const auto *b = static_cast<const uint8_t *>(p);
	return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

inline uint32_t load_le32(const void *p)
{
	const auto *b = static_cast<const uint8_t *>(p);
	return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
	       (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

inline uint64_t load_le64(const void *p)
{
	const auto *b = static_cast<const uint8_t *>(p);
	return static_cast<uint64_t>(load_le32(b)) | (static_cast<uint64_t>(load_le32(b + 4)) << 32);
}

} // namespace vorn
