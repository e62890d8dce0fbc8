// Pending responses: one record per request in flight, kept in its link's `responses` table under
// the request id. The requester waits on the record's client lock; the reply path (the link's
// reader), and the close and fault-tolerant-switch paths, set its status and wake it.
// Threads: a requester and the reader (or a closing thread). Locks: the record's `lock` (inner to
// the link's `sendLock` and `lock`); `status`, `reply` and the wake-up are changed under it.
#pragma once

#include "sd_clthread.hpp"
#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

struct Msg;
struct CompletionEvent;

// Record statuses.
inline constexpr zarn_short kResponseWaiting = 0;
inline constexpr zarn_short kResponseArrived = 1;
inline constexpr zarn_short kResponseClosed = 2;     // the connection closed
inline constexpr zarn_short kResponseFtSwitch = 4;   // fault-tolerant switch: resend requests go again
inline constexpr zarn_short kResponseLost = 8;       // connection-level requests of a lost connection

// Reply callback: (owner, reply, closure); see qenlink.hpp.
using ResponseCallbackFunc = void (*)(void* owner, Msg* reply, void* closure);

struct Response {
    ClientLock* lock = nullptr;
    zarn_short status = kResponseWaiting;  // under lock
    Msg* reply = nullptr;                  // one reference held by the record while set
    zarn_uint id = 0;
    ResponseCallbackFunc callback = nullptr;
    void* closure = nullptr;
    bool block = false;                    // a requester waits on it
    CompletionEvent* completionEvent = nullptr;
    bool internalAsyncSend = false;        // fire-and-forget: the reply path destroys the record
};
using _zarnResponse = Response*;

// New record for request id. ZARN_INVALID_ARG for a null out-pointer, ZARN_NO_MEMORY.
zarn_status _zarnResponse_create(Response** response, zarn_uint id, ResponseCallbackFunc callback,
                                 void* closure, zarn_bool block);
// Drops the stored reply's reference (if still set) and frees the record. Null: nothing.
zarn_status _zarnResponse_destroy(Response* response);
// Waits until status is not 0, in rounds of `seconds` (no limit when 0 or less).
// Locks: the record's lock held exactly once by the caller. An interrupted wait (ZARN_INTR) is
// returned as it is, any other failure of the wait gives ZARN_EXCEPTION.
zarn_status _zarnResponse_wait(Response* response, zarn_int seconds);
// Hands the stored reply to the caller (who now owns that reference) and forgets it.
// Locks: the record's lock held, or the record no longer reachable by other threads.
Msg* _zarnResponse_takeReply(Response* response);

}  // namespace qen
