// Memory and string routines the platform offers to modules. A host build takes the C library's.
#pragma once

#include "types.h"

#if KP_HOSTED
#include <string.h>
#else
KP_EXTERN_C_BEGIN
void* memcpy(void* to, const void* from, size_t count);
void* memset(void* to, int value, size_t count);
int memcmp(const void* a, const void* b, size_t count);
size_t strlen(const char* text);
KP_EXTERN_C_END
#endif
