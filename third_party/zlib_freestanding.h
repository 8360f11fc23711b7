/* Forced into every zlib file of the loader build: with Z_SOLO zlib includes no C library header,
   yet calls memcpy and memset, which the loader's string routines provide. */
#include <stddef.h>
void *memcpy(void *dest, const void *src, size_t n);
void *memset(void *dest, int c, size_t n);
