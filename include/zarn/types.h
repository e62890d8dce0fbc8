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

/* The base of every public enumeration. In C an enumeration holds any value of its integer type,
   and a C caller may pass one outside the named values (the library checks it); in C++ only an
   enumeration with a fixed underlying type may hold such a value, so C++ gets the same int. */
#ifdef __cplusplus
#define ZARN_ENUM_BASE : int
#else
#define ZARN_ENUM_BASE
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

typedef enum ZARN_ENUM_BASE { ZARN_FALSE = 0, ZARN_TRUE = 1 } zarn_bool;

#ifdef __cplusplus
}
#endif

#endif
