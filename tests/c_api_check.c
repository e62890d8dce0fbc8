/* Compiled as C11 only: proves the public headers need no C++. */
#include "zarn/zarn.h"

int zarn_c_api_check(void);
int zarn_c_api_check(void) { return (int)ZARN_OK; }
