// SPDX-License-Identifier: BSD-2-Clause
/*
 * <stdio.h> for the image's C layer. The image has no files and OpenSSL is
 * built with no-stdio: FILE is only named, never defined. The file functions
 * are declared because a few libcrypto sources (randfile.c) name them in
 * code the image never links; the layer defines none of them, so a link
 * that needs one fails instead of silently getting a stub.
 */
#ifndef VORN_LIBC_STDIO_H
#define VORN_LIBC_STDIO_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vorn_libc_file FILE;

#define EOF (-1)
#define BUFSIZ 1024

int sscanf(const char *str, const char *format, ...);

FILE *fopen(const char *path, const char *mode);
int fclose(FILE *file);
size_t fread(void *buf, size_t size, size_t count, FILE *file);
size_t fwrite(const void *buf, size_t size, size_t count, FILE *file);
int ferror(FILE *file);
void clearerr(FILE *file);
void setbuf(FILE *file, char *buf);

int snprintf(char *buf, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char *buf, size_t size, const char *format, va_list ap) __attribute__((format(printf, 3, 0)));

#ifdef __cplusplus
}
#endif

#endif
