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

private:
	T *p_ = nullptr;
};

} // namespace vorn
