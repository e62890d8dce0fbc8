/* Library life cycle and the process-wide client settings.
 *
 * The library makes itself ready on the first call of any function; zarn_Open and zarn_Close
 * are needed only to keep it ready across periods without objects, or to release everything it
 * holds (threads, pools, tables) at the end: call zarn_Close after closing every connection. The
 * settings here are process-wide; any thread may read or change them, and they apply to
 * connections made afterwards. */
#ifndef ZARN_LIB_H
#define ZARN_LIB_H

#include "zarn/status.h"
#include "zarn/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the library ready and keeps it open until the matching zarn_Close. */
ZARN_API zarn_status zarn_Open(void);
/* Drops the use taken by zarn_Open; without any zarn_Open it shuts the library down at once. */
ZARN_API zarn_status zarn_Close(void);
/* The library version text, "10.1.0". */
ZARN_API const char* zarn_Version(void);
/* Sleeps the calling thread; below 100 microseconds it returns at once. */
ZARN_API zarn_status zarn_Sleep(zarn_long milliseconds);

/* Connection attempts; a negative value gives ZARN_INVALID_ARG and keeps the stored one.
 * The getters return -1 when the library cannot be made ready. */
ZARN_API zarn_status zarn_SetConnectAttemptCount(zarn_int count);
ZARN_API zarn_int zarn_GetConnectAttemptCount(void);
ZARN_API zarn_status zarn_SetConnectAttemptDelay(zarn_int delay);
ZARN_API zarn_int zarn_GetConnectAttemptDelay(void);
ZARN_API zarn_status zarn_SetConnectAttemptTimeout(zarn_int timeout);
ZARN_API zarn_int zarn_GetConnectAttemptTimeout(void);
ZARN_API zarn_status zarn_SetReconnectAttemptCount(zarn_int count);
ZARN_API zarn_int zarn_GetReconnectAttemptCount(void);
ZARN_API zarn_status zarn_SetReconnectAttemptDelay(zarn_int delay);
ZARN_API zarn_int zarn_GetReconnectAttemptDelay(void);
ZARN_API zarn_status zarn_SetReconnectAttemptTimeout(zarn_int timeout);
ZARN_API zarn_int zarn_GetReconnectAttemptTimeout(void);

/* Socket buffer sizes in kilobytes (stored as bytes); below -1 gives ZARN_INVALID_ARG. */
ZARN_API zarn_status zarn_SetSocketReceiveBufferSize(zarn_int kilobytes);
ZARN_API zarn_int zarn_GetSocketReceiveBufferSize(void);
ZARN_API zarn_status zarn_SetSocketSendBufferSize(zarn_int kilobytes);
ZARN_API zarn_int zarn_GetSocketSendBufferSize(void);

/* Whether a consumer's listener may close or stop its own connection or session. */
ZARN_API zarn_status zarn_SetAllowCloseInCallback(zarn_bool allow);
ZARN_API zarn_status zarn_GetAllowCloseInCallback(zarn_bool* allow);

/* Whether fault-tolerant switches and events reach the exception listener. */
ZARN_API zarn_status zarn_setExceptionOnFTSwitch(zarn_bool callExceptionListener);
ZARN_API zarn_bool zarn_getExceptionOnFTSwitch(void);
ZARN_API zarn_status zarn_SetExceptionOnFTEvents(zarn_bool callExceptionListener);
ZARN_API zarn_bool zarn_GetExceptionOnFTEvents(void);

/* Opens (or with null closes) the client trace file. */
ZARN_API zarn_status zarn_SetTraceFile(const char* fileName);

#ifdef __cplusplus
}
#endif

#endif
