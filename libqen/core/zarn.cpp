// Library life cycle and client settings: the once-only set-up, the library's use count, the
// settings record with its public getters and setters, and the registered hooks of higher layers.
// Any thread enters. Locks: the global lock (recursive) guards the life-cycle fields and the hook
// list, and hooks run under it (so a hook may take handle-table and trace locks inside it);
// responseLock, clientIDSeqLock, tempIDSeqLock and cmidLock guard their counters and are innermost.
#include "zarn.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>

#include "buf.hpp"
#include "qenerr.hpp"
#include "sd_clthread.hpp"
#include "sd_env.hpp"
#include "sd_sys.hpp"
#include "sd_time.hpp"
#include "trace.hpp"
#include "zarnid.hpp"

namespace qen {
namespace {

// Fixed hook capacity; a ninth distinct table is refused with ZARN_NO_MEMORY.
constexpr size_t kMaxHooks = 8;
// Record pools made at set-up: chunks per block, at most one block.
constexpr zarn_int kPoolChunks = 512;
constexpr zarn_int kPoolBlocks = 1;

// Life-cycle state shared by every entry point; `lock` guards the use count, the set-up flags and
// the hook list.
struct LibGlobal {
    RankedRecursiveMutex lock{LockRank::kLibraryGlobal};
    bool onceComplete = false;
    // True once zarn_Open has run since the last shutdown; from then on each further zarn_Open
    // adds a use, and zarn_Close drops one instead of shutting down at once.
    bool publicOpenCalled = false;
    // Uses of the library: one from the call that opened it, one per extra zarn_Open and one per
    // _libzarnGlobal_Retain; reaching zero shuts it down.
    zarn_int references = 0;
    // Process-wide set-up (SIGPIPE ignored, trace started), done once and never undone by a
    // shutdown.
    bool globalsInitialized = false;
    bool clientGlobalsInitialized = false;
    bool opening = false;  // set-up is running on the thread that holds `lock`
    // Atomic so that _zarn_isOpen reads it without the lock; it is written only with the lock
    // held.
    std::atomic<bool> open{false};
    // Notified on every shutdown.
    std::condition_variable_any finalClose;
    Zarnx zarnx;
    std::array<const LibraryHooks*, kMaxHooks> hooks{};
    size_t hookCount = 0;
    size_t hooksOpened = 0;  // how many of `hooks` ran `open` in this opening
};

// Never destroyed: library threads may still release their use during process exit.
LibGlobal& global() {
    // Built by placement new in static bytes, so no destructor is registered for process exit.
    alignas(LibGlobal) static unsigned char storage[sizeof(LibGlobal)];
    static LibGlobal* g = new (storage) LibGlobal();
    return *g;
}

std::once_flag onceFlag;

// Replaces the platform sleep in zarn_Sleep; atomic so it is swapped and read without the global
// lock.
std::atomic<void (*)(zarn_long)> sleepFunction{nullptr};

// Runs at each opening, so settings changed before a shutdown do not survive into the next
// opening; the guarded counters are reset under their own locks.
void resetSettings(Zarnx& x) {
    x.response_ok = nullptr;
    x.intVersion = 3;
    {
        std::scoped_lock lk(x.responseLock);
        x.responseID = 0;
    }
    {
        std::scoped_lock lk(x.clientIDSeqLock);
        x.clientIDSeq = 0;
    }
    {
        std::scoped_lock lk(x.tempIDSeqLock);
        x.tempIDSeq = 0;
    }
    x.cmid = 0;
    x.allowCallbackClose = ZARN_FALSE;
    x.ftSwitchException = ZARN_FALSE;
    x.ftEventsException = ZARN_FALSE;
    x.connectAttempts = 0;
    x.connectAttemptDelay = 0;
    x.reconnectAttempts = 0;
    x.reconnectAttemptDelay = 0;
    // Bytes, as the buffer-size setters store them: 32768 is what a call with 32 kilobytes gives.
    x.socketReceiveSize = 32768;
    x.socketSendSize = 32768;
    x.pingInterval = 60;
    x.socketConnectTimeout = 3000;
    x.dupsInterval = 250;
    x.dupsLimit = 0;
    x.connectAttemptTimeout = 0;
    x.reconnectAttemptTimeout = 0;
    x.noPools = ZARN_FALSE;
    x.noWireRef = ZARN_FALSE;
    x.traceInOut = 0;
    x.traceInOutTarget = 0;
}

// Closes the hooks that opened, newest first. Locks: global lock held.
void closeHooks(LibGlobal& g) {
    // The pre-decrement closes index hooksOpened-1 first: with three hooks of which two opened,
    // hook 1 closes, then hook 0, the third is never closed, and hooksOpened ends at 0.
    while (g.hooksOpened > 0) {
        const LibraryHooks* h = g.hooks[--g.hooksOpened];
        if (h->close != nullptr) h->close(&g.zarnx);
    }
}

// Locks: global lock held.
void deallocate(LibGlobal& g) {
    // Cleared first, so _zarn_isOpen reports closed while the hooks are being closed.
    g.open = false;
    // globalsInitialized is kept, so the next opening does not redo the signal and trace set-up.
    if (g.clientGlobalsInitialized) {
        closeHooks(g);
        g.clientGlobalsInitialized = false;
    }
    g.references = 0;
    g.publicOpenCalled = false;
    g.finalClose.notify_all();
}

// Locks: global lock held.
zarn_status createClientGlobals(LibGlobal& g) {
    Zarnx& x = g.zarnx;
    resetSettings(x);
    // Only the exact value 1 turns these on; the trace values are stored as read.
    x.noPools = _zarnEnv_GetAsInt("ZARN_CCLIENT_NOPOOLS") == 1 ? ZARN_TRUE : ZARN_FALSE;
    x.noWireRef = _zarnEnv_GetAsInt("ZARN_CCLIENT_NOWIREREF") == 1 ? ZARN_TRUE : ZARN_FALSE;
    x.traceInOutTarget = _zarnEnv_GetAsInt("ZARN_CCLIENT_TRACE_INOUT_TARGET");
    x.traceInOut = _zarnEnv_GetAsInt("ZARN_CCLIENT_TRACE_INOUT");
    // Before the first buffer exists, so the totals stay consistent.
    _zarnBuf_setTrackBufSize(ZARN_FALSE);
    // A failed pool leaves clientGlobalsInitialized false and no hook opened, so the next
    // _zarn_Allocate tries set-up again.
    if (x.noPools == ZARN_FALSE) {
        const zarn_status s = _zarnBuf_CreatePool(kPoolChunks, kPoolBlocks);
        if (s != ZARN_OK) return s;
    }
    g.hooksOpened = 0;
    for (size_t i = 0; i < g.hookCount; ++i) {
        const LibraryHooks* h = g.hooks[i];
        const zarn_status s = h->open != nullptr ? h->open(&x) : ZARN_OK;
        if (s != ZARN_OK) {
            closeHooks(g);
            return s;
        }
        // Advanced only after a hook opened, so a failing hook makes closeHooks undo just the ones
        // before it, newest first.
        g.hooksOpened = i + 1;
    }
    g.clientGlobalsInitialized = true;
    return ZARN_OK;
}

template <class Fn>
zarn_int getSetting(Fn&& read) {
    // -1 reports a library that could not open; the count setters never store a negative value.
    if (_zarn_Allocate() != ZARN_OK) return -1;
    return read(global().zarnx);
}

zarn_status setCount(std::atomic<zarn_int> Zarnx::*field, zarn_int value, const char* name) {
    return publicCall(name, [&]() -> zarn_status {
        const zarn_status s = _zarn_Allocate();
        if (s != ZARN_OK) return s;
        // Negative counts are refused, and the reason is recorded under the public function's
        // name; the stored setting is unchanged.
        if (value < 0) {
            _zarnLocalErrorString_Write(name, "%s", zarnStatus_GetText(ZARN_INVALID_ARG));
            return ZARN_INVALID_ARG;
        }
        (global().zarnx.*field).store(value);
        return ZARN_OK;
    });
}

// Accepts -1 to 2,097,151 kilobytes, since 2,097,151 × 1024 = 2,147,482,624 still fits and
// 2,097,152 would reach 2^31; the value is stored in bytes, so the getter returns 65536 after a
// call with 64.
zarn_status setBufferSize(std::atomic<zarn_int> Zarnx::*field, zarn_int kilobytes, const char* name) {
    return publicCall(name, [&]() -> zarn_status {
        const zarn_status s = _zarn_Allocate();
        if (s != ZARN_OK) return s;
        // The byte count must stay a valid 32-bit size.
        if (kilobytes < -1 || kilobytes > INT32_MAX / 1024) {
            _zarnLocalErrorString_Write(name, "%s", zarnStatus_GetText(ZARN_INVALID_ARG));
            return ZARN_INVALID_ARG;
        }
        (global().zarnx.*field).store(kilobytes * 1024);
        return ZARN_OK;
    });
}

// Any nonzero argument is stored as ZARN_TRUE, so readers only ever see the two canonical values.
zarn_status setFlag(std::atomic<zarn_bool> Zarnx::*field, zarn_bool value, const char* name) {
    return publicCall(name, [&]() -> zarn_status {
        const zarn_status s = _zarn_Allocate();
        if (s != ZARN_OK) return s;
        (global().zarnx.*field).store(value != ZARN_FALSE ? ZARN_TRUE : ZARN_FALSE);
        return ZARN_OK;
    });
}

zarn_bool getFlag(std::atomic<zarn_bool> Zarnx::*field) {
    // Gives ZARN_FALSE both for a cleared flag and for a library that could not open.
    if (_zarn_Allocate() != ZARN_OK) return ZARN_FALSE;
    return (global().zarnx.*field).load();
}

// What client threads of the platform layer need from this one: a library use while they run,
// an error context, and uses on handle-managed arguments.
const ClientThreadRuntime kClientThreadRuntime{
    [] {
        // Adds a use under the global lock without opening the library; the matching release can
        // be the one that shuts it down.
        _libzarnGlobal_Retain();
        return ZARN_OK;
    },
    [] { _libzarnGlobal_Release(); },
    [](zarn_uint* context) { return zarnErrorContext_Create(context); },
    [](zarn_uint context) { zarnErrorContext_Close(context); },
    [](void* object) { return _zarnObjectId_Retain(object); },
    [](void* object) { _zarnObjectId_ReleaseEx(object, ZARN_FALSE); },
    [](const char* funcName, const char* text) { _zarnLocalErrorString_Write(funcName, "%s", text); },
};

}  // namespace

Zarnx& _zarn_getZarnx() { return global().zarnx; }

zarn_status _zarn_Allocate() {
    LibGlobal& g = global();
    // call_once runs its body once per process; later calls only read onceComplete.
    std::call_once(onceFlag, [&g] { g.onceComplete = true; });
    if (!g.onceComplete) return ZARN_INIT_FAILURE;
    // Installed on every call, outside the global lock, before any set-up step.
    _zarnClientThread_SetRuntime(&kClientThreadRuntime);
    std::scoped_lock lk(g.lock);
    // A hook that creates library records during set-up re-enters here: let it through.
    if (g.open || g.opening) return ZARN_OK;
    if (!g.globalsInitialized) {
        // A write to a closed socket must fail with an error, not end the process.
        zarn_status s = _zarn_SetSigHandler(SIGPIPE, SIG_IGN, nullptr);
        if (s != ZARN_OK) return s;
        s = _qenClientTrace_Init();
        if (s != ZARN_OK) return s;
        g.globalsInitialized = true;
    }
    if (!g.clientGlobalsInitialized) {
        // Raised around set-up so that a hook re-entering on this thread (the lock is recursive)
        // passes the open check above; other threads wait on the lock meanwhile.
        g.opening = true;
        const zarn_status s = createClientGlobals(g);
        g.opening = false;
        // On failure, open stays false and no use is taken, so the next call retries this step.
        if (s != ZARN_OK) return s;
    }
    g.open = true;
    // Only the call that opens the library takes a use; later calls return at the open check
    // without counting.
    g.references += 1;
    return ZARN_OK;
}

void _libzarnGlobal_Retain() {
    LibGlobal& g = global();
    std::scoped_lock lk(g.lock);
    g.references += 1;
}

void _libzarnGlobal_Release() {
    LibGlobal& g = global();
    std::scoped_lock lk(g.lock);
    g.references -= 1;
    // Any count at or below zero shuts down, and deallocate puts the count back to exactly 0.
    if (g.references <= 0) deallocate(g);
}

bool _zarn_isOpen() { return global().open.load(); }

zarn_int _zarn_GetResponseID() {
    Zarnx& x = global().zarnx;
    std::scoped_lock lk(x.responseLock);
    // Ids stay positive and never 0: after 0x7ffffffe the counter starts again at 1.
    x.responseID = (x.responseID >= 0x7ffffffe || x.responseID < 0) ? 1 : x.responseID + 1;
    return x.responseID;
}

zarn_int _zarn_nextCmid() {
    Zarnx& x = global().zarnx;
    std::scoped_lock lk(x.cmidLock);
    // Returns the value before the step: after a reset, the first call yields 0, and 2,147,483,647
    // is followed by -2,147,483,648.
    const zarn_int value = x.cmid.load();
    // Wraps like the wire's 32-bit field; kept defined for the sanitizers.
    x.cmid.store(static_cast<zarn_int>(static_cast<zarn_uint>(value) + 1u));
    return value;
}

zarn_bool _zarn_checkAcknowledgeMode(zarn_int mode) {
    return ((mode > 0 && mode <= 3) || (mode >= 22 && mode <= 24)) ? ZARN_TRUE : ZARN_FALSE;
}

zarn_status _zarn_registerLibraryHooks(const LibraryHooks* hooks) {
    if (hooks == nullptr) return ZARN_INVALID_ARG;
    LibGlobal& g = global();
    std::scoped_lock lk(g.lock);
    for (size_t i = 0; i < g.hookCount; ++i) {
        // The same table registered again is accepted without change, so it never opens twice in
        // one opening.
        if (g.hooks[i] == hooks) return ZARN_OK;
    }
    if (g.hookCount == kMaxHooks) return ZARN_NO_MEMORY;
    g.hooks[g.hookCount++] = hooks;
    // Opens the new hook at once only when set-up is done and every earlier hook is open, so
    // hooksOpened keeps counting a leading run of hooks and closeHooks keeps reverse order;
    // otherwise a later set-up loop, which reads hookCount afresh, opens it.
    if (!g.clientGlobalsInitialized || g.hooksOpened != g.hookCount - 1) return ZARN_OK;
    const zarn_status s = hooks->open != nullptr ? hooks->open(&g.zarnx) : ZARN_OK;
    if (s != ZARN_OK) {
        // A hook whose open fails is unregistered again, so it is neither closed nor retried.
        --g.hookCount;
        return s;
    }
    g.hooksOpened = g.hookCount;
    return ZARN_OK;
}

void _zarn_setSleepFunction(void (*sleepFn)(zarn_long milliseconds)) { sleepFunction.store(sleepFn); }

}  // namespace qen

extern "C" {

ZARN_API zarn_status zarn_Open(void) {
    using namespace qen;
    // Opening goes through _zarn_Allocate; only the use count and flag below belong to zarn_Open.
    return publicCall("zarn_Open", []() -> zarn_status {
        const zarn_status s = _zarn_Allocate();
        if (s != ZARN_OK) return s;
        LibGlobal& g = global();
        std::scoped_lock lk(g.lock);
        // The first zarn_Open adds nothing, since opening already took one use: Open, Open, Close,
        // Close gives uses 1, 2, 1, 0, and the library shuts down on the second Close.
        if (g.publicOpenCalled) g.references += 1;
        g.publicOpenCalled = true;
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarn_Close(void) {
    using namespace qen;
    LibGlobal& g = global();
    std::scoped_lock lk(g.lock);
    // Closing a library that is not open is a successful no-op and does not open it.
    if (!g.open) return ZARN_OK;
    // Not opened through zarn_Open: the library shuts down at once, whatever uses client threads
    // hold.
    if (!g.publicOpenCalled) {
        deallocate(g);
    } else {
        // Takes the recursive global lock a second time on this thread.
        _libzarnGlobal_Release();
    }
    return ZARN_OK;
}

ZARN_API const char* zarn_Version(void) { return qen::kZarnVersion; }

ZARN_API zarn_status zarn_Sleep(zarn_long milliseconds) {
    // A function set through _zarn_setSleepFunction takes the place of the platform sleep.
    auto fn = qen::sleepFunction.load();
    if (fn != nullptr) {
        fn(milliseconds);
    } else {
        qen::_zarn_Sleep(milliseconds);
    }
    return ZARN_OK;
}

ZARN_API zarn_status zarn_SetConnectAttemptCount(zarn_int count) {
    return qen::setCount(&qen::Zarnx::connectAttempts, count, "zarn_SetConnectAttemptCount");
}
ZARN_API zarn_int zarn_GetConnectAttemptCount(void) {
    return qen::getSetting([](qen::Zarnx& x) { return x.connectAttempts.load(); });
}
ZARN_API zarn_status zarn_SetConnectAttemptDelay(zarn_int delay) {
    return qen::setCount(&qen::Zarnx::connectAttemptDelay, delay, "zarn_SetConnectAttemptDelay");
}
ZARN_API zarn_int zarn_GetConnectAttemptDelay(void) {
    return qen::getSetting([](qen::Zarnx& x) { return x.connectAttemptDelay.load(); });
}
ZARN_API zarn_status zarn_SetConnectAttemptTimeout(zarn_int timeout) {
    return qen::setCount(&qen::Zarnx::connectAttemptTimeout, timeout, "zarn_SetConnectAttemptTimeout");
}
ZARN_API zarn_int zarn_GetConnectAttemptTimeout(void) {
    return qen::getSetting([](qen::Zarnx& x) { return x.connectAttemptTimeout.load(); });
}
ZARN_API zarn_status zarn_SetReconnectAttemptCount(zarn_int count) {
    return qen::setCount(&qen::Zarnx::reconnectAttempts, count, "zarn_SetReconnectAttemptCount");
}
ZARN_API zarn_int zarn_GetReconnectAttemptCount(void) {
    return qen::getSetting([](qen::Zarnx& x) { return x.reconnectAttempts.load(); });
}
ZARN_API zarn_status zarn_SetReconnectAttemptDelay(zarn_int delay) {
    return qen::setCount(&qen::Zarnx::reconnectAttemptDelay, delay, "zarn_SetReconnectAttemptDelay");
}
ZARN_API zarn_int zarn_GetReconnectAttemptDelay(void) {
    return qen::getSetting([](qen::Zarnx& x) { return x.reconnectAttemptDelay.load(); });
}
ZARN_API zarn_status zarn_SetReconnectAttemptTimeout(zarn_int timeout) {
    return qen::setCount(&qen::Zarnx::reconnectAttemptTimeout, timeout, "zarn_SetReconnectAttemptTimeout");
}
ZARN_API zarn_int zarn_GetReconnectAttemptTimeout(void) {
    return qen::getSetting([](qen::Zarnx& x) { return x.reconnectAttemptTimeout.load(); });
}

ZARN_API zarn_status zarn_SetSocketReceiveBufferSize(zarn_int kilobytes) {
    return qen::setBufferSize(&qen::Zarnx::socketReceiveSize, kilobytes, "zarn_SetSocketReceiveBufferSize");
}
ZARN_API zarn_int zarn_GetSocketReceiveBufferSize(void) {
    return qen::getSetting([](qen::Zarnx& x) { return x.socketReceiveSize.load(); });
}
ZARN_API zarn_status zarn_SetSocketSendBufferSize(zarn_int kilobytes) {
    return qen::setBufferSize(&qen::Zarnx::socketSendSize, kilobytes, "zarn_SetSocketSendBufferSize");
}
ZARN_API zarn_int zarn_GetSocketSendBufferSize(void) {
    return qen::getSetting([](qen::Zarnx& x) { return x.socketSendSize.load(); });
}

ZARN_API zarn_status zarn_SetAllowCloseInCallback(zarn_bool allow) {
    return qen::setFlag(&qen::Zarnx::allowCallbackClose, allow, "zarn_SetAllowCloseInCallback");
}
ZARN_API zarn_status zarn_GetAllowCloseInCallback(zarn_bool* allow) {
    using namespace qen;
    return publicCall("zarn_GetAllowCloseInCallback", [&]() -> zarn_status {
        const zarn_status s = _zarn_Allocate();
        if (s != ZARN_OK) return s;
        // Checked after opening, so a null out-parameter still opens the library.
        if (allow == nullptr) {
            _zarnLocalErrorString_Write("zarn_GetAllowCloseInCallback", "%s", zarnStatus_GetText(ZARN_INVALID_ARG));
            return ZARN_INVALID_ARG;
        }
        *allow = global().zarnx.allowCallbackClose.load();
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarn_setExceptionOnFTSwitch(zarn_bool callExceptionListener) {
    return qen::setFlag(&qen::Zarnx::ftSwitchException, callExceptionListener, "zarn_setExceptionOnFTSwitch");
}
ZARN_API zarn_bool zarn_getExceptionOnFTSwitch(void) { return qen::getFlag(&qen::Zarnx::ftSwitchException); }
ZARN_API zarn_status zarn_SetExceptionOnFTEvents(zarn_bool callExceptionListener) {
    return qen::setFlag(&qen::Zarnx::ftEventsException, callExceptionListener, "zarn_SetExceptionOnFTEvents");
}
ZARN_API zarn_bool zarn_GetExceptionOnFTEvents(void) { return qen::getFlag(&qen::Zarnx::ftEventsException); }

ZARN_API zarn_status zarn_SetTraceFile(const char* fileName) {
    using namespace qen;
    return publicCall("zarn_SetTraceFile", [&]() -> zarn_status {
        const zarn_status s = _zarn_Allocate();
        if (s != ZARN_OK) return s;
        // The library is opened first, so naming a trace file also sets it up.
        return _qenClientTrace_setTraceFile(fileName);
    });
}

}  // extern "C"
