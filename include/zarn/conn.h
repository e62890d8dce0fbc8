/* Connections: logging in to a server (plain or TLS, over a fault-tolerant URL list), starting and
 * stopping delivery, closing, and the exception listener told when the connection is lost.
 * C-compatible.
 *
 * Lifetime: a connection handle is the caller's from a successful create until
 * zarnConnection_Close, which closes the connection's sessions and consumers with it (waiting for
 * their running listeners, except the one it is called from) and ends the handle. Messages reach
 * listeners only between zarnConnection_Start and zarnConnection_Stop; a new connection is
 * stopped.
 *
 * Threads: each connection has a reader thread that receives from the server; it, or another
 * library thread, calls the exception listener. Every function here may be called from any
 * thread; see zarn/zarn.h for what a listener may call. */
#ifndef ZARN_CONN_H
#define ZARN_CONN_H

#include "zarn/ssl.h"
#include "zarn/status.h"
#include "zarn/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Numeric handle of a connection; 0 is no connection. */
typedef zarn_uint zarnConnection;

/* Metadata of a connection, owned by the connection. */
typedef struct zarnConnectionMetaDataRec* zarnConnectionMetaData;

/* Kind of connection a factory makes. */
typedef enum ZARN_ENUM_BASE {
    ZARN_GENERIC_CONNECTION = 0,
    ZARN_QUEUE_CONNECTION = 1,
    ZARN_TOPIC_CONNECTION = 2,
    ZARN_XA_CONNECTION = 3,
    ZARN_XA_QUEUE_CONNECTION = 4,
    ZARN_XA_TOPIC_CONNECTION = 5
} zarnConnectionType;

/* Why a connection ended. */
typedef enum ZARN_ENUM_BASE {
    ZARN_CLOSED_USER = 1,
    ZARN_CLOSED_SERVER = 2,
    ZARN_CLOSED_TIMEOUT = 3
} zarnClosedReason;

/* Told when the connection is lost (the loss status) or, when the library is asked to, of
 * fault-tolerant events. Runs on the library thread that found the event. */
typedef void (*zarnExceptionCallback)(zarnConnection connection, zarn_status status, void* closure);

/* Logs in over TLS or TCP. url may be a comma-separated fault-tolerant list or "|"-separated
 * load-balanced lists; clientId, userName, password and pkPassword may be null. An invalid
 * sslParams handle gives ZARN_INVALID_ARG ("Invalid params."); 0 means none. */
ZARN_API zarn_status zarnConnection_CreateSSL(zarnConnection* connection, const char* url, const char* clientId,
                                              const char* userName, const char* password, zarnSSLParams sslParams,
                                              const char* pkPassword);
/* The same without TLS parameters. */
ZARN_API zarn_status zarnConnection_Create(zarnConnection* connection, const char* url, const char* clientId,
                                           const char* userName, const char* password);

/* Starts delivery of messages; starting a started connection does nothing. */
ZARN_API zarn_status zarnConnection_Start(zarnConnection connection);
/* Stops delivery; returns after running listeners have returned. */
ZARN_API zarn_status zarnConnection_Stop(zarnConnection connection);
/* Closes the connection and everything made from it; closing twice does nothing. Refused
 * (ZARN_ILLEGAL_STATE) from a message listener of this connection unless closing in callbacks is
 * allowed, and from a completion listener. */
ZARN_API zarn_status zarnConnection_Close(zarnConnection connection);

/* The exception listener; ZARN_ILLEGAL_STATE on a closed connection. */
ZARN_API zarn_status zarnConnection_SetExceptionListener(zarnConnection connection, zarnExceptionCallback listener,
                                                         const void* closure);
ZARN_API zarn_status zarnConnection_GetExceptionListener(zarnConnection connection, zarnExceptionCallback* listener,
                                                         void** closure);

/* True when the connection's link is closed and not reconnecting. */
ZARN_API zarn_status zarnConnection_IsDisconnected(zarnConnection connection, zarn_bool* disconnected);
/* The current server as "tcp://host:port" or "ssl://host:port", in a buffer the caller frees with
 * free(); null (and ZARN_OK) when the connection is closed or has no URL. */
ZARN_API zarn_status zarnConnection_GetActiveURL(zarnConnection connection, char** serverURL);
/* Number of servers in the connection's list (1 when it has none). */
ZARN_API zarn_status zarnConnection_getUrlCount(zarnConnection connection, zarn_int* count);

/* The client ID (owned by the connection, null when none). */
ZARN_API zarn_status zarnConnection_GetClientId(zarnConnection connection, const char** clientId);
/* Sets the client ID once, on a connection made without one. */
ZARN_API zarn_status zarnConnection_SetClientId(zarnConnection connection, const char* clientId);
/* The connection's metadata (owned by the connection, valid while it is open). */
ZARN_API zarn_status zarnConnection_GetMetaData(zarnConnection connection, zarnConnectionMetaData* metaData);

#ifdef __cplusplus
}
#endif

#endif
