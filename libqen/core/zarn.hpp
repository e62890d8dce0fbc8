// Library life cycle and process-wide client settings: lazy set-up (`_zarn_Allocate`), the library's
// use count, the settings record `Zarnx` with its getters and setters, the response-id counter,
// and the registration point through which higher layers (codec pools and the shared OK reply, the
// selector parser) join set-up and shut-down. Any thread enters. Locks: the global `lock` (recursive)
// guards the life-cycle fields; responseLock, clientIDSeqLock, tempIDSeqLock, cmidLock guard their
// counters. None of them is held while another library lock is taken, except that hooks run under
// the global lock.
#pragma once

#include <atomic>
#include <mutex>

#include "sd_mutex.hpp"
#include "zarn/lib.h"
#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

// Library version text.
inline constexpr const char* kZarnVersion = "10.1.0";

// The client settings record. Plain settings are atomics so that getters need no lock.
struct Zarnx {
    // Shared reply of every OK that carries only its id: a codec message of kind 10, made and
    // destroyed by the codec's hooks. Null until the codec has joined set-up.
    void* response_ok = nullptr;
    zarn_int intVersion = 3;

    zarn_int responseID = 0;  // guarded by responseLock
    RankedMutex responseLock{LockRank::kLibraryCounters};
    zarn_long clientIDSeq = 0;  // guarded by clientIDSeqLock
    RankedMutex clientIDSeqLock{LockRank::kLibraryCounters};
    zarn_long tempIDSeq = 0;  // guarded by tempIDSeqLock
    RankedMutex tempIDSeqLock{LockRank::kLibraryCounters};
    std::atomic<zarn_int> cmid{0};
    RankedMutex cmidLock{LockRank::kLibraryCounters};

    std::atomic<zarn_bool> allowCallbackClose{ZARN_FALSE};
    std::atomic<zarn_bool> ftSwitchException{ZARN_FALSE};
    std::atomic<zarn_bool> ftEventsException{ZARN_FALSE};
    std::atomic<zarn_int> connectAttempts{0};
    std::atomic<zarn_int> connectAttemptDelay{0};
    std::atomic<zarn_int> reconnectAttempts{0};
    std::atomic<zarn_int> reconnectAttemptDelay{0};
    std::atomic<zarn_int> socketReceiveSize{32768};
    std::atomic<zarn_int> socketSendSize{32768};
    std::atomic<zarn_int> pingInterval{60};
    std::atomic<zarn_int> socketConnectTimeout{3000};
    std::atomic<zarn_int> dupsInterval{250};
    std::atomic<zarn_int> dupsLimit{0};
    std::atomic<zarn_int> connectAttemptTimeout{0};
    std::atomic<zarn_int> reconnectAttemptTimeout{0};

    // From the environment at set-up.
    zarn_bool noPools = ZARN_FALSE;      // "ZARN_CCLIENT_NOPOOLS" = 1
    zarn_bool noWireRef = ZARN_FALSE;    // "ZARN_CCLIENT_NOWIREREF" = 1
    zarn_int traceInOut = 0;             // "ZARN_CCLIENT_TRACE_INOUT", 1 to 3 turns message tracing on
    zarn_int traceInOutTarget = 0;       // "ZARN_CCLIENT_TRACE_INOUT_TARGET": 1 stdout, else stderr
};

// The settings record; valid while the library is open (after a successful _zarn_Allocate).
Zarnx& _zarn_getZarnx();

// Makes the library usable: once-only set-up, then (if not open) handle tables, client settings and
// the registered hooks. ZARN_INIT_FAILURE when the once-only set-up failed, else the first failing
// step's status. Locks: global lock (hooks run under it).
zarn_status _zarn_Allocate();

// Add or drop one use of the library; the last use shuts it down (settings and hooks closed).
void _libzarnGlobal_Retain();
void _libzarnGlobal_Release();

// True while the library is usable.
bool _zarn_isOpen();

// The next protocol response id: 1, 2, ..., 2147483646, 1, ...; never 0. Locks: responseLock.
zarn_int _zarn_GetResponseID();

// The next client-side message creation number (the value before the increment).
zarn_int _zarn_nextCmid();

// True for the acknowledge modes 1, 2, 3, 22, 23 and 24.
zarn_bool _zarn_checkAcknowledgeMode(zarn_int mode);

// A higher layer's part in set-up and shut-down (the codec: its record pools of 512, honouring
// settings->noPools and noWireRef, and settings->response_ok). docs/HOOKS.md lists every table.
// `open` runs under the global lock when the library opens (or at once, when it is already open
// at registration) and fills its fields of the settings; a failure aborts set-up. `close` undoes
// it when the library shuts down. Hooks run in registration order and close in reverse. A hook
// may create library records: _zarn_Allocate called inside it returns ZARN_OK at once.
struct LibraryHooks {
    const char* name;
    zarn_status (*open)(Zarnx* settings);
    void (*close)(Zarnx* settings);
};

// Registers hooks (the table must outlive the process; registering the same table twice is a
// no-op). ZARN_NO_MEMORY when all slots are taken; otherwise the `open` status when the library
// is already open.
zarn_status _zarn_registerLibraryHooks(const LibraryHooks* hooks);

// The wait used by the public zarn_Sleep; none (the default) uses the platform's sleep. Test seam.
void _zarn_setSleepFunction(void (*sleepFn)(zarn_long milliseconds));

}  // namespace qen
