/* Per-thread error context: the last failure's time-stamped text and the chain of operations it
 * passed through. A context belongs to the thread that created it. */
#ifndef ZARN_ERRCTX_H
#define ZARN_ERRCTX_H

#include "zarn/status.h"
#include "zarn/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Numeric handle of an error context; 0 stands for the calling thread's own context. */
typedef zarn_uint zarnErrorContext;

/* Creates the calling thread's context, or adds one use to the one it already has. */
ZARN_API zarn_status zarnErrorContext_Create(zarnErrorContext* errorContext);

/* Drops the use taken by Create; the context goes with its last use. */
ZARN_API zarn_status zarnErrorContext_Close(zarnErrorContext errorContext);

/* The calling thread's last error text; owned by the context, valid until the next library call. */
ZARN_API zarn_status zarnErrorContext_GetLastErrorString(zarnErrorContext errorContext, const char** string);

/* The names of the operations the last failure passed through, innermost first, one per line. */
ZARN_API zarn_status zarnErrorContext_GetLastErrorStackTrace(zarnErrorContext errorContext,
                                                             const char** string);

#ifdef __cplusplus
}
#endif

#endif
