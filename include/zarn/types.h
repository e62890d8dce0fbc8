/* Basic types shared by every public zarn header. C-compatible. */
#ifndef ZARN_TYPES_H
#define ZARN_TYPES_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ZARN_API __attribute__((visibility("default")))
#else
#define ZARN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int8_t zarn_byte;
typedef uint8_t zarn_ubyte;
typedef int16_t zarn_short;
typedef uint16_t zarn_ushort;
typedef int32_t zarn_int;
typedef uint32_t zarn_uint;
typedef int64_t zarn_long;
typedef uint64_t zarn_ulong;
typedef float zarn_float;
typedef double zarn_double;
typedef uint16_t zarn_wchar;

typedef enum { ZARN_FALSE = 0, ZARN_TRUE = 1 } zarn_bool;

#ifdef __cplusplus
}
#endif

#endif
