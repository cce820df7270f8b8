// SPDX-License-Identifier: BSD-2-Clause
// Overflow-checked arithmetic for every length, offset and count that comes from
// outside (images, variables, network data). One helper set, used everywhere:
// compute with these, then compare the result with the bound.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// *out = a - b; returns false (and leaves *out untouched) when b is larger than a.
template <typename T>
[[nodiscard]] constexpr bool checked_sub(T a, T b, T *out)
{
	static_assert(std::is_unsigned_v<T>);
	T r{};
	if (__builtin_sub_overflow(a, b, &r))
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

// True when a + b <= bound. A sum that overflows T is above every bound.
template <typename T>
[[nodiscard]] constexpr bool sum_within(T a, T b, T bound)
{
	static_assert(std::is_unsigned_v<T>);
	T r{};
	return !__builtin_add_overflow(a, b, &r) && r <= bound;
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
	return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
	       (static_cast<uint32_t>(b[3]) << 24);
}

inline uint64_t load_le64(const void *p)
{
	const auto *b = static_cast<const uint8_t *>(p);
	return static_cast<uint64_t>(load_le32(b)) | (static_cast<uint64_t>(load_le32(b + 4)) << 32);
}

// Little-endian stores into byte buffers that may be unaligned.
inline void store_le16(void *p, uint16_t v)
{
	auto *b = static_cast<uint8_t *>(p);
	b[0] = static_cast<uint8_t>(v);
	b[1] = static_cast<uint8_t>(v >> 8);
}

inline void store_le32(void *p, uint32_t v)
{
	auto *b = static_cast<uint8_t *>(p);
	store_le16(b, static_cast<uint16_t>(v));
	store_le16(b + 2, static_cast<uint16_t>(v >> 16));
}

inline void store_le64(void *p, uint64_t v)
{
	auto *b = static_cast<uint8_t *>(p);
	store_le32(b, static_cast<uint32_t>(v));
	store_le32(b + 4, static_cast<uint32_t>(v >> 32));
}

// The one bounded reader of wire records (PE headers, certificate entries, signature
// lists): copies sizeof(T) bytes at `offset` of a buffer of `size` bytes into *out when
// they all lie inside it, and returns false (leaving *out untouched) otherwise. The
// copy never depends on the buffer's alignment. The records are little-endian, as is
// every machine this runs on, so the copied fields need no conversion.
template <typename T>
[[nodiscard]] bool load_record(const void *buf, uint64_t size, uint64_t offset, T *out)
{
	static_assert(std::is_trivially_copyable_v<T>);
	static_assert(std::endian::native == std::endian::little);
	if (!buf || !range_in(size, offset, sizeof(T)))
		return false;
	std::memcpy(out, static_cast<const uint8_t *>(buf) + offset, sizeof(T));
	return true;
}

// The same for a record known by its address `at`, which must lie, whole, inside the
// buffer [buf, buf + size): false for one below the buffer or running past its end.
template <typename T>
[[nodiscard]] bool load_record_at(const void *buf, uint64_t size, const void *at, T *out)
{
	uintptr_t offset = 0;
	if (!checked_sub<uintptr_t>(reinterpret_cast<uintptr_t>(at), reinterpret_cast<uintptr_t>(buf), &offset))
		return false;
	return load_record(buf, size, offset, out);
}

} // namespace vorn
