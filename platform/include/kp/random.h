// Random numbers.
#pragma once

#include "types.h"

// Declares the C-linkage call that fills a caller's buffer with random bytes.
KP_EXTERN_C_BEGIN
void get_random_bytes(void* buffer, int count);
KP_EXTERN_C_END
