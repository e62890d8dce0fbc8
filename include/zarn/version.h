/* Version of the zarn client library these headers belong to. C-compatible.
 *
 * The build takes the project's version from the three numbers below, so the shared library's
 * file name and soname (libqen.so.MAJOR), the CMake package version and the pkg-config version
 * all follow them. zarn_Version() gives the same text at run time: comparing it with
 * ZARN_VERSION tells a program whether it runs with the library it was compiled against. */
#ifndef ZARN_VERSION_H
#define ZARN_VERSION_H

#define ZARN_VERSION_MAJOR 10
#define ZARN_VERSION_MINOR 1
#define ZARN_VERSION_PATCH 0

/* "MAJOR.MINOR.PATCH". */
#define ZARN_VERSION "10.1.0"

/* One number for preprocessor comparisons: MAJOR * 10000 + MINOR * 100 + PATCH. */
#define ZARN_VERSION_NUMBER \
    (ZARN_VERSION_MAJOR * 10000 + ZARN_VERSION_MINOR * 100 + ZARN_VERSION_PATCH)

#endif
