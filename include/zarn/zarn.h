/* Umbrella header of the zarn client library (libqen): includes every public header. C11 or C++.
 *
 * Build: link the shared library, through CMake (find_package(zarn), target zarn::qen) or
 * pkg-config (`pkg-config --cflags --libs zarn`). The headers need nothing but the C library.
 *
 * ---- The objects and who owns them -------------------------------------------------------------
 *
 * Connections, sessions, consumers, destinations, connection factories, TLS parameters and
 * error contexts are numeric handles (zarn_uint; 0 is none). A handle stays valid until the
 * call that ends it; afterwards calls with it fail with ZARN_INVALID_ARG (a stale or wrong-kind
 * handle is never a crash). The object behind a handle lives on while a call on another thread
 * still uses it, so ending an object while another thread works with it is safe: that call
 * completes or fails with a status.
 *
 *   object            made by                                ended by
 *   connection        zarnConnection_Create, _CreateSSL,     zarnConnection_Close, which also
 *                     zarnConnectionFactory_Create...        closes its sessions and consumers
 *   session           zarnConnection_CreateSession           zarnSession_Close, or with its
 *                                                            connection
 *   consumer          zarnSession_CreateConsumer...          zarnMsgConsumer_Close, or with its
 *                                                            session
 *   destination       zarnTopic_Create, zarnQueue_Create,    zarnDestination_Destroy (or the
 *                     zarnDestination_Create, _Copy          Topic and Queue forms)
 *   factory           zarnConnectionFactory_Create...        zarnConnectionFactory_Destroy
 *   TLS parameters    zarnSSLParams_Create                   zarnSSLParams_Destroy
 *   error context     zarnErrorContext_Create                zarnErrorContext_Close
 *
 * Messages (zarnMsg) are pointers, not handles, and always have exactly one owner, who ends them
 * with zarnMsg_Destroy: the creator (zarnMsg_Create..., zarnSession_Create...Message,
 * zarnMsg_CreateCopy, zarnMsg_CreateFromBytes), the listener a message is delivered to, or the
 * caller of a receive. A message is used by one thread at a time.
 *
 * Objects keep what they need: a consumer holds its own reference to its destination and a
 * factory its own use of its TLS parameters, so the caller may end its handles once they are
 * handed over. Objects keep copies of the texts they are given. Texts and pointers handed out
 * by getters belong to the object (each call says where it is otherwise) and stay valid until it
 * changes or ends; the caller never frees them.
 *
 * The library starts by itself on the first call. zarn_Open/zarn_Close are optional: a program
 * that wants every resource back (threads, pools, tables) calls zarn_Close after closing its
 * connections.
 *
 * ---- Threads --------------------------------------------------------------------------------------
 *
 * Every function may be called from any thread. The library runs threads of its own:
 *   - per connection, a reader thread: it receives from the server, queues the messages for
 *     their consumers (calling a consumer's event callback, zarnMsgConsumerEventCallback, as it
 *     does), and as a rule calls the connection's exception listener (zarnExceptionCallback)
 *     when the connection is lost or, when asked, on fault-tolerant events;
 *   - per session with message listeners, a dispatcher thread, started with the first listener:
 *     it calls the listeners (zarnMsgCallback) of that session's consumers, one message at a
 *     time, in the order of delivery;
 *   - process-wide helpers (pings, heart-beat checks) that call no application code.
 *
 * ---- What a listener may do -------------------------------------------------------------------
 *
 * A message listener owns the message it is given and must destroy it (or keep it and destroy it
 * later, from any thread). While it runs, no other message of its session is delivered: it
 * should return soon and never block on something a later message would bring (a synchronous
 * receive on its own session, say). It may use messages and destinations, read and change its
 * consumers, and stop its connection (zarnConnection_Stop does not wait for the listener that
 * calls it). It must not close its own connection or session: those calls fail with
 * ZARN_ILLEGAL_STATE unless the program has called zarn_SetAllowCloseInCallback(ZARN_TRUE).
 * An exception listener runs on a library thread (as a rule the connection's reader, which
 * receives nothing while it runs): it should return soon, and leave closing the connection after
 * a loss to another thread.
 *
 * ---- Errors ---------------------------------------------------------------------------------------
 *
 * Operations return a zarn_status (ZARN_OK, 0, is the only success; zarnStatus_GetText gives
 * its fixed text) and pass results through out-parameters. The few that return a handle
 * directly return 0 on failure. A null required argument gives ZARN_INVALID_ARG.
 *
 * For details, a thread creates its error context once (zarnErrorContext_Create) and closes it
 * when done. Every public call on that thread then clears the context on entry; a failing call
 * leaves the text of the innermost failure (zarnErrorContext_GetLastErrorString) and the chain
 * of operations it passed through (zarnErrorContext_GetLastErrorStackTrace). Read them right
 * after the failing call, on the same thread, before the next library call clears them. A
 * thread without a context gets statuses only. Library threads have contexts of their own:
 * failures there never reach an application thread's context. */
#ifndef ZARN_ZARN_H
#define ZARN_ZARN_H

#include "zarn/version.h"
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
