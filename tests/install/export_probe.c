/* A library to prove check_exports.py: it exports one function the public headers declare
 * (zarn_Version), one they do not declare (zarnStrayFunction), and none of the others. */
#include "zarn/lib.h"

ZARN_API const char* zarn_Version(void) { return "probe"; }

ZARN_API int zarnStrayFunction(void);
ZARN_API int zarnStrayFunction(void) { return 0; }
