// SPDX-License-Identifier: BSD-2-Clause
// Ownership of firmware pool buffers: pool_ptr<T> frees with FreePool when it goes out
// of scope, so early returns never leak. Borrowed protocol pointers stay raw.
#pragma once

#include "base/efi.h"

#include <utility>

namespace vorn {

template <typename T>
class pool_ptr {
public:
	pool_ptr() = default;
	explicit pool_ptr(T *p) : p_(p) {}
	pool_ptr(const pool_ptr &) = delete;
	pool_ptr &operator=(const pool_ptr &) = delete;
	pool_ptr(pool_ptr &&o) : p_(std::exchange(o.p_, nullptr)) {}
	pool_ptr &operator=(pool_ptr &&o)
	{
		reset(std::exchange(o.p_, nullptr));
		return *this;
	}
	~pool_ptr() { reset(); }

	T *get() const { return p_; }
	T *operator->() const { return p_; }
	explicit operator bool() const { return p_ != nullptr; }

	// Hands the buffer over; the caller now frees it.
	T *release() { return std::exchange(p_, nullptr); }

	void reset(T *p = nullptr)
	{
		if (p_)
			FreePool(p_);
		p_ = p;
	}

	// For out-parameters of functions that allocate: reset, then let them fill it.
	T **out()
	{
		reset();
		return &p_;
	}

	// Grows the buffer from old_size to new_size bytes as grow_pool does; on failure
	// the old buffer stays held, whole.
	bool grow(UINTN old_size, UINTN new_size);

private:
	T *p_ = nullptr;
};

// A new zeroed pool buffer of new_size bytes starting with the first bytes of `old`
// (old_size of them, or new_size when that is less); `old`, which may be null, is freed
// only once the copy exists. On failure the result is null and `old` stays whole and
// the caller's. gnu-efi's ReallocatePool frees the old buffer even when the new one
// cannot be had, which would leave the caller holding a freed pointer.
inline void *grow_pool(void *old, UINTN old_size, UINTN new_size)
{
	void *grown = AllocateZeroPool(new_size);
	if (!grown)
		return nullptr;
	if (old) {
		CopyMem(grown, old, old_size < new_size ? old_size : new_size);
		FreePool(old);
	}
	return grown;
}

template <typename T>
T *grow_pool(T *old, UINTN old_size, UINTN new_size)
{
	return static_cast<T *>(grow_pool(static_cast<void *>(old), old_size, new_size));
}

template <typename T>
bool pool_ptr<T>::grow(UINTN old_size, UINTN new_size)
{
	T *grown = grow_pool(p_, old_size, new_size);
	if (!grown)
		return false;
	p_ = grown; // the old buffer went with the copy
	return true;
}

} // namespace vorn
