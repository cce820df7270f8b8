// SPDX-License-Identifier: BSD-2-Clause
/*
 * <stdlib.h> for the image's C layer: the pool-backed allocator of crypto/memory.cpp
 * and the few conversions libcrypto uses.
 */
#ifndef VORN_LIBC_STDLIB_H
#define VORN_LIBC_STDLIB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EXIT_SUCCESS 0
#define EXIT_FAILURE 1

void *malloc(size_t size);
void *calloc(size_t count, size_t size);
void *realloc(void *ptr, size_t size);
void free(void *ptr);

/* Always NULL: the image has no environment. */
char *getenv(const char *name);

/* Does not return: there is nothing to return to. */
void abort(void) __attribute__((noreturn));

long strtol(const char *str, char **end, int base);
unsigned long strtoul(const char *str, char **end, int base);
int atoi(const char *str);
int abs(int value);
long labs(long value);

void qsort(void *base, size_t count, size_t size, int (*compare)(const void *, const void *));

#ifdef __cplusplus
}
#endif

#endif
