// SPDX-License-Identifier: BSD-2-Clause
/*
 * <assert.h> for the image's C layer. OpenSSL is built with NDEBUG; without
 * it a failed assertion stops the processor, since the image has nowhere to
 * report to at that level.
 */
#undef assert
#ifdef NDEBUG
#define assert(expr) ((void)0)
#else
#define assert(expr) ((expr) ? (void)0 : __builtin_trap())
#endif
