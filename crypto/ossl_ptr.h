// SPDX-License-Identifier: BSD-2-Clause
// Ownership of crypto-library objects: ossl_ptr<T, Free> releases its object with the
// library's own free function when it goes out of scope, so early returns never leak.
#pragma once

#include <utility>

namespace vorn {

template <typename T, void (*Free)(T *)>
class ossl_ptr {
public:
	explicit ossl_ptr(T *p) : p_(p) {}
	ossl_ptr(const ossl_ptr &) = delete;
	ossl_ptr &operator=(const ossl_ptr &) = delete;
	~ossl_ptr()
	{
		if (p_)
			Free(p_);
	}
	T *get() const { return p_; }
	explicit operator bool() const { return p_ != nullptr; }

private:
	T *p_;
};

} // namespace vorn
