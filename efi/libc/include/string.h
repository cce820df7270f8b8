// SPDX-License-Identifier: BSD-2-Clause
/* <string.h> for the image's C layer. */
#ifndef VORN_LIBC_STRING_H
#define VORN_LIBC_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* memcpy and memset are gnu-efi's (libefi.a); the layer defines the rest. */
void *memcpy(void *dest, const void *src, size_t size);
void *memset(void *dest, int value, size_t size);
void *memmove(void *dest, const void *src, size_t size);
int memcmp(const void *a, const void *b, size_t size);
void *memchr(const void *buf, int value, size_t size);

size_t strlen(const char *str);
size_t strnlen(const char *str, size_t max);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t max);
int strcasecmp(const char *a, const char *b);
int strncasecmp(const char *a, const char *b, size_t max);
char *strcpy(char *dest, const char *src);
char *strncpy(char *dest, const char *src, size_t max);
char *strcat(char *dest, const char *src);
char *strncat(char *dest, const char *src, size_t max);
char *strchr(const char *str, int c);
char *strrchr(const char *str, int c);
char *strstr(const char *haystack, const char *needle);
char *strpbrk(const char *str, const char *accept);
size_t strspn(const char *str, const char *accept);
size_t strcspn(const char *str, const char *reject);
char *strdup(const char *str);
char *strerror(int errnum);

/* Declared so that C++'s <cstring> compiles; not defined (a use fails to link). */
int strcoll(const char *a, const char *b);
size_t strxfrm(char *dest, const char *src, size_t max);
char *strtok(char *str, const char *delim);

#ifdef __cplusplus
}
#endif

#endif
