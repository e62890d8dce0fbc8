/* Trace items shared by the library and programs that register log targets. C-compatible. */
#ifndef ZARN_TRACE_H
#define ZARN_TRACE_H

#include "zarn/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Items with a fixed meaning in log lines; the low four reach every log target. */
typedef enum ZARN_ENUM_BASE {
    ZARN_TRACE_FATAL = 1,
    ZARN_TRACE_SEVERE = 2,
    ZARN_TRACE_ERROR = 4,
    ZARN_TRACE_INFO = 8,
    ZARN_TRACE_WARNING = 32
} zarnTraceItem;

#ifdef __cplusplus
}
#endif

#endif
