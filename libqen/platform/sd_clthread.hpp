// Client threads (a work function run once or at an interval on its own named thread) and
// client locks (a mutex with a condition, a waiter count and a one-shot unlock hook).
// Threads: the owner's thread and the client thread itself. Locks: ClientThread::lock guards
// isRunning and the timer wait; ClientLock::condLock guards `waiting`.
#pragma once

#include <atomic>
#include <string>

#include "sd_cond.hpp"
#include "sd_mutex.hpp"
#include "sd_thread.hpp"
#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

using ClientWorkFunc = zarn_status (*)(void* arg);
struct ClientThreadRuntime;

struct ClientThread {
    _zarnThread thread = nullptr;
    std::atomic<bool> isRunning{false};
    _zarnMutex lock = nullptr;
    _zarnCondition timerCondition = nullptr;  // only for interval threads
    ClientWorkFunc workFunc = nullptr;
    void* workFuncArg = nullptr;
    zarn_bool isArgObject = ZARN_FALSE;
    zarn_double interval = 0;  // seconds; 0 or less: call again at once
    char* name = nullptr;      // owned copy, or null
    // Threads still inside their loop (a detached thread may outlive an interrupt), the
    // condition they signal on leaving, and a destroy asked for by the client thread itself.
    zarn_int activeThreads = 0;
    _zarnCondition exitCondition = nullptr;
    bool destroyPending = false;
    // The runtime whose library use the last start took (null: none taken); the thread gives
    // the use back to that same runtime.
    const ClientThreadRuntime* useRuntime = nullptr;
};

struct ClientLock {
    zarn_int waiting = 0;
    _zarnCondition cond = nullptr;
    _zarnMutex condLock = nullptr;
    void (*uHandler)(void*) = nullptr;
    void* uHandlerClosure = nullptr;
    // Notifications not yet taken by a waiter: a waiter returns ZARN_OK only for one of these,
    // so a spurious wake-up does not pass for a notification.
    zarn_int wakeups = 0;
};

// Services of the layers above that client threads need: a library use, the thread's error
// context, and a use on a handle-managed argument. Installed once by library set-up; until
// then (and in platform-only programs) each is skipped.
struct ClientThreadRuntime {
    zarn_status (*libraryRetain)();
    void (*libraryRelease)();
    // Opens the calling thread's error context; *context receives what closeErrorContext needs.
    zarn_status (*openErrorContext)(zarn_uint* context);
    void (*closeErrorContext)(zarn_uint context);
    zarn_status (*objectRetain)(void* object);
    void (*objectRelease)(void* object);
    // Records a failure in the calling thread's error context (format is a library constant).
    void (*recordError)(const char* funcName, const char* text);
};
// Installs the hooks; the table must outlive every client thread (a static). Null: no runtime.
// Installing the same table again is harmless.
void _zarnClientThread_SetRuntime(const ClientThreadRuntime* runtime);

// What every library thread holds while it runs: its error context, its name and a library use.
// Its first statement is one of these, so all three are undone on every way out of the thread.
// The use is taken by the starter, before the thread exists (retainLibrary), so the library
// cannot end between the start and the first line of the thread; the scope adopts and gives it
// back. Without an installed runtime (platform-only programs) each part is skipped.
class ThreadScope {
  public:
    // name: the thread's full name (copied); useRuntime: what retainLibrary gave the starter.
    ThreadScope(const std::string& name, const ClientThreadRuntime* useRuntime);
    ~ThreadScope();
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

    // Takes a library use for a thread about to start; *useRuntime is handed to its scope, or to
    // releaseLibrary when the thread could not be started.
    static zarn_status retainLibrary(const ClientThreadRuntime** useRuntime);
    static void releaseLibrary(const ClientThreadRuntime* useRuntime);

  private:
    std::string name_;
    // Each use is given back where it was taken, even if the runtime was installed meanwhile.
    const ClientThreadRuntime* useRuntime_;
    const ClientThreadRuntime* contextRuntime_;
    zarn_uint context_ = 0;
    bool contextOpen_ = false;
};

// Allocates the record, its lock and, for interval > 0, its timer condition. With isArgObject
// workFuncArg gains a use. Null t or workFunc: "Invalid argument", ZARN_INVALID_ARG.
zarn_status _zarnClientThread_create(ClientThread** t, ClientWorkFunc workFunc, void* workFuncArg,
                                     zarn_bool isArgObject, zarn_double interval);
// Keeps a copy of name (null clears it); the running thread shows it from its next start.
zarn_status _zarnClientThread_setName(ClientThread* t, const char* name);
// Starts the thread unless it runs already; it holds a library use while it runs.
zarn_status _zarnClientThread_start(ClientThread* t);
// Stops the loop: clears isRunning, calls stopFunc(stopFuncArg) if given, ends a timer wait,
// then (lock released) joins when `join` is set, else detaches. Never call with join from the
// client thread itself.
zarn_status _zarnClientThread_interrupt(ClientThread* t, void (*stopFunc)(void*), void* stopFuncArg,
                                        zarn_bool join);
// Frees lock, condition, name and record; releases the argument's use when isArgObject.
// The thread must have been interrupted first.
zarn_status _zarnClientThread_destroy(ClientThread* t);

// The lock record; `rank` is condLock's place in the lock order.
zarn_status _zarnClientLock_create(ClientLock** l, LockRank rank = LockRank::kUnchecked);
zarn_status _zarnClientLock_destroy(ClientLock* l);
// Locks: condLock held exactly once by the caller. timeout -1 waits without limit, else at most
// that many seconds. ZARN_OK when notified, ZARN_TIMEOUT when the time ran out.
zarn_status _zarnClientLock_waitTimeout(ClientLock* l, zarn_double timeout);
// Locks: condLock held. Wake one waiter (counting it down) / all (count to 0); none: nothing.
zarn_status _zarnClientLock_notify(ClientLock* l);
zarn_status _zarnClientLock_notifyAll(ClientLock* l);
// Stores a one-shot handler run by the next _zarnClientLock_unlock after the release.
zarn_status _zarnClientLock_setUnlockHandler(ClientLock* l, void (*handler)(void*), void* closure);
// Takes condLock.
zarn_status _zarnClientLock_lock(ClientLock* l);
// Releases condLock, then runs a stored handler (taken out first).
zarn_status _zarnClientLock_unlock(ClientLock* l);

}  // namespace qen
