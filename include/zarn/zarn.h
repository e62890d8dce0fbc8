/* Umbrella header of the zarn client library: includes every public header. */
#ifndef ZARN_ZARN_H
#define ZARN_ZARN_H

#include "zarn/types.h"
#include "zarn/status.h"

#endif
