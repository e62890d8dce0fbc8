/* Per-thread error context: the last failure's time-stamped text and the chain of operations it
 * passed through. A context belongs to the thread that created it.
 *
 * Use: a thread calls zarnErrorContext_Create once (further calls add uses of the same context)
 * and zarnErrorContext_Close as often before it ends. In between, every library call on that
 * thread clears the context on entry, and a failing call leaves its text and chain; read them
 * right after the failure, before the next call clears them. Without a context a thread gets
 * statuses only. Another thread's context cannot be read: ZARN_INVALID_ARG. */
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
