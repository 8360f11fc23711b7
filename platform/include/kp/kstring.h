// Text services of the kernel proper. Their behaviour is that of the C library functions of the
// same names, so the host model takes the C library's.
#pragma once

#include <stdarg.h>

#include "types.h"

#if !KP_HOSTED
KP_EXTERN_C_BEGIN
char* strncpy(char* dest, const char* src, size_t count);
int sprintf(char* buf, const char* format, ...) __attribute__((format(printf, 2, 3)));
int snprintf(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int sscanf(const char* buf, const char* format, ...) __attribute__((format(scanf, 2, 3)));
KP_EXTERN_C_END
#else
#include <stdio.h>
#include <string.h>
#endif
