/* Umbrella header of the zarn client library: includes every public header. */
#ifndef ZARN_ZARN_H
#define ZARN_ZARN_H

#include "zarn/types.h"
#include "zarn/status.h"
#include "zarn/errctx.h"
#include "zarn/trace.h"
#include "zarn/lib.h"
#include "zarn/ssl.h"
#include "zarn/dest.h"
#include "zarn/msg.h"
#include "zarn/msgbody.h"
#include "zarn/cfact.h"
#include "zarn/sess.h"
#include "zarn/consumer.h"
#include "zarn/conn.h"

#endif
