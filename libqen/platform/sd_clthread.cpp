// Client threads and client locks, built on the platform's threads, mutexes and conditions.
// Threads: the owner (create, start, interrupt, destroy) and the client thread itself (its loop).
// Locks: ClientThread::lock guards isRunning, activeThreads and the timer and exit waits;
// ClientLock::condLock guards `waiting` and `wakeups`. stopFunc runs with ClientThread::lock held.
#include "sd_clthread.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace qen {
namespace {

// The installed hook table, or null until _zarnClientThread_SetRuntime stores one, so every use
// below checks for null first. The release store and the acquire load in hooks() mean a thread
// that sees the pointer also sees the table's filled-in fields.
std::atomic<const ClientThreadRuntime*> runtime{nullptr};

// The client thread record whose loop runs on this thread, if any.
thread_local ClientThread* currentClientThread = nullptr;

const ClientThreadRuntime* hooks() {
    return runtime.load(std::memory_order_acquire);
}

// Reports through the runtime only when one with a recordError hook is installed. Otherwise the
// text is dropped and the caller sees only the status.
void recordError(const char* funcName, const char* text) {
    if (const auto* rt = hooks(); rt != nullptr && rt->recordError != nullptr)
        rt->recordError(funcName, text);
}

// Frees what create made; the thread must have left its loop.
void freeClientThread(ClientThread* t) {
    // Still set only when the client thread destroyed its own record: let it end on its own.
    if (t->thread != nullptr) _zarnThread_Destroy(t->thread);
    // Gives back the use that create took on the argument. The hooks are looked up again here, so
    // with no runtime installed nothing is released.
    if (t->isArgObject == ZARN_TRUE) {
        if (const auto* rt = hooks(); rt != nullptr && rt->objectRelease != nullptr) {
            rt->objectRelease(t->workFuncArg);
        }
    }
    // Each handle is checked for null because create may stop part-way, leaving later handles
    // unmade. The timer condition exists only for interval > 0.
    if (t->timerCondition != nullptr) _zarnCondition_Destroy(t->timerCondition);
    if (t->exitCondition != nullptr) _zarnCondition_Destroy(t->exitCondition);
    if (t->lock != nullptr) _zarnMutex_Destroy(t->lock);
    std::free(t->name);
    // The record came from make_unique, so handing it to a unique_ptr deletes it the matching way
    // when this function returns.
    std::unique_ptr<ClientThread> owned(t);
}

// Calls workFunc until it returns non-OK or isRunning is cleared. workFunc runs without the lock,
// so interrupt can take the lock during work. The isRunning check and the timed wait share one
// hold of the lock, so a broadcast from interrupt cannot fall between them.
void runLoop(ClientThread* t) {
    std::string name;
    const ClientThreadRuntime* useRuntime = nullptr;
    {
        MutexGuard guard(t->lock);
        // The thread keeps its own copy: setName may replace the record's text while it runs.
        if (t->name != nullptr) name = t->name;
        // start sets useRuntime under this lock before the thread exists, so this read sees it.
        useRuntime = t->useRuntime;
    }
    // The scope lives until runLoop returns, so the name, error context and library use are undone
    // on every break below.
    ThreadScope scope(name, useRuntime);
    for (;;) {
        zarn_status status = t->workFunc(t->workFuncArg);
        MutexGuard guard(t->lock);
        // A failing work function ends the loop for good. isRunning stays false, so a later start
        // makes a new thread.
        if (status != ZARN_OK) t->isRunning = false;
        if (!t->isRunning) break;
        // With interval 0 or less workFunc runs again at once. For example, interval 0.5 waits up
        // to half a second, and interrupt or destroy ends that wait early by broadcasting
        // timerCondition.
        if (t->interval > 0 && t->timerCondition != nullptr) {
            // The wait releases t->lock, held exactly once here, and takes it again before
            // returning. Its status is not read, since isRunning alone decides.
            _zarnCondition_TimedWait(t->timerCondition, t->lock, t->interval);
            if (!t->isRunning) break;
        }
    }
}

// The entry given to _zarnThread_Create with the record as its argument. The thread-local marker
// lets destroy tell that it is being called from inside this loop.
void* clientThreadMain(void* arg) {
    auto* t = static_cast<ClientThread*>(arg);
    currentClientThread = t;
    runLoop(t);
    currentClientThread = nullptr;
    bool freeHere = false;
    {
        MutexGuard guard(t->lock);
        --t->activeThreads;
        // destroyPending is set only by a destroy called from this thread's loop, which then
        // returns without freeing. The free falls to this thread once the count reaches 0.
        freeHere = t->destroyPending && t->activeThreads == 0;
        // Wakes a destroy that is waiting for activeThreads to reach 0.
        _zarnCondition_Broadcast(t->exitCondition);
    }
    // Done outside the guard because freeClientThread destroys that very mutex.
    if (freeHere) freeClientThread(t);
    return nullptr;
}

}  // namespace

// Captures the runtime installed now for the error context, so the destructor closes it with the
// same table that opened it. The library use arrives separately from the starter.
ThreadScope::ThreadScope(const std::string& name, const ClientThreadRuntime* useRuntime)
    : name_(name), useRuntime_(useRuntime), contextRuntime_(hooks()) {
    if (contextRuntime_ != nullptr && contextRuntime_->openErrorContext != nullptr) {
        // contextOpen_ is true only when opening succeeded, so the destructor never closes a
        // context that was not opened.
        contextOpen_ = contextRuntime_->openErrorContext(&context_) == ZARN_OK;
    }
    // An empty name passes null, which clears the thread's name rather than setting empty text.
    _zarnCurrentThread_SetName(name_.empty() ? nullptr : name_.c_str());
}

// Undoes the constructor in reverse: the name, then the error context, and the library use last,
// so the library is still in use while the context closes.
ThreadScope::~ThreadScope() {
    _zarnCurrentThread_SetName(nullptr);
    if (contextOpen_ && contextRuntime_->closeErrorContext != nullptr) {
        contextRuntime_->closeErrorContext(context_);
    }
    if (useRuntime_ != nullptr && useRuntime_->libraryRelease != nullptr) useRuntime_->libraryRelease();
}

// Without a runtime or retain hook this succeeds with *useRuntime null, so nothing is released
// later. When the retain fails, *useRuntime also stays null and the status goes back to start.
zarn_status ThreadScope::retainLibrary(const ClientThreadRuntime** useRuntime) {
    *useRuntime = nullptr;
    const auto* rt = hooks();
    if (rt == nullptr || rt->libraryRetain == nullptr) return ZARN_OK;
    const zarn_status status = rt->libraryRetain();
    if (status == ZARN_OK) *useRuntime = rt;
    return status;
}

void ThreadScope::releaseLibrary(const ClientThreadRuntime* useRuntime) {
    if (useRuntime != nullptr && useRuntime->libraryRelease != nullptr) useRuntime->libraryRelease();
}

void _zarnClientThread_SetRuntime(const ClientThreadRuntime* rt) {
    runtime.store(rt, std::memory_order_release);
}

// Builds in this order: lock, exit condition, timer condition, argument use. The first failure
// skips the remaining steps and frees what was made.
zarn_status _zarnClientThread_create(ClientThread** t, ClientWorkFunc workFunc, void* workFuncArg,
                                     zarn_bool isArgObject, zarn_double interval) {
    if (t == nullptr || workFunc == nullptr) {
        recordError("_zarnClientThread_create", "Invalid argument");
        return ZARN_INVALID_ARG;
    }
    std::unique_ptr<ClientThread> rec;
    try {
        rec = std::make_unique<ClientThread>();
    } catch (const std::bad_alloc&) {
        // No error is recorded for a failed allocation; only the status reports it.
        return ZARN_NO_MEMORY;
    }
    zarn_status status = _zarnMutex_Create(&rec->lock, LockRank::kClientThread);
    if (status == ZARN_OK) status = _zarnCondition_Create(&rec->exitCondition);
    if (status == ZARN_OK && interval > 0) status = _zarnCondition_Create(&rec->timerCondition);
    if (status == ZARN_OK && isArgObject == ZARN_TRUE) {
        if (const auto* rt = hooks(); rt != nullptr && rt->objectRetain != nullptr) {
            status = rt->objectRetain(workFuncArg);
        }
    }
    if (status != ZARN_OK) {
        // isArgObject is not yet set on the record, so no argument use is given back. None is held
        // here either: objectRetain is the last step, and if it failed it took no use.
        freeClientThread(rec.release());
        return status;
    }
    rec->workFunc = workFunc;
    rec->workFuncArg = workFuncArg;
    rec->isArgObject = isArgObject;
    rec->interval = interval;
    *t = rec.release();
    return ZARN_OK;
}

// The copy is made before the lock is taken. runLoop reads the name only as a thread starts, so a
// thread that is already running keeps its old name.
zarn_status _zarnClientThread_setName(ClientThread* t, const char* name) {
    if (t == nullptr) return ZARN_INVALID_ARG;
    char* copy = nullptr;
    if (name != nullptr) {
        copy = strdup(name);
        if (copy == nullptr) return ZARN_NO_MEMORY;
    }
    MutexGuard guard(t->lock);
    std::free(t->name);
    t->name = copy;
    return ZARN_OK;
}

// While a thread runs, isRunning is true and a second start returns OK without making another
// thread. All of this happens under t->lock, which the new thread needs before it can read
// useRuntime.
zarn_status _zarnClientThread_start(ClientThread* t) {
    if (t == nullptr) return ZARN_INVALID_ARG;
    MutexGuard guard(t->lock);
    if (t->isRunning) return ZARN_OK;
    t->isRunning = true;
    if (zarn_status status = ThreadScope::retainLibrary(&t->useRuntime); status != ZARN_OK) {
        t->isRunning = false;
        return status;
    }
    // Counted before the thread exists, under the lock the new thread needs before it can count
    // itself down, so the count never drops below zero.
    ++t->activeThreads;
    zarn_status status = _zarnThread_Create(&t->thread, clientThreadMain, t);
    // Every change above is undone, including the library use, so the record is as before and
    // start may be called again.
    if (status != ZARN_OK) {
        --t->activeThreads;
        t->isRunning = false;
        t->thread = nullptr;
        ThreadScope::releaseLibrary(t->useRuntime);
        t->useRuntime = nullptr;
    }
    return status;
}

// stopFunc runs under t->lock and before the join, so it can wake whatever workFunc is blocked on.
// The handle is taken out under the lock, so only one caller joins or detaches it.
zarn_status _zarnClientThread_interrupt(ClientThread* t, void (*stopFunc)(void*), void* stopFuncArg,
                                        zarn_bool join) {
    if (t == nullptr) return ZARN_INVALID_ARG;
    _zarnThread thread = nullptr;
    {
        MutexGuard guard(t->lock);
        t->isRunning = false;
        if (stopFunc != nullptr) stopFunc(stopFuncArg);
        if (t->timerCondition != nullptr) _zarnCondition_Broadcast(t->timerCondition);
        thread = t->thread;
        t->thread = nullptr;
    }
    // Nothing to join: the thread was never started, or an earlier interrupt already took its
    // handle.
    if (thread == nullptr) return ZARN_OK;
    zarn_status status = ZARN_OK;
    // A thread cannot join itself: from inside the loop it is detached instead.
    if (join == ZARN_TRUE && _zarnThread_IsCurrentThread(thread) != ZARN_TRUE) {
        status = _zarnThread_Join(thread);
    } else {
        status = _zarnThread_Detach(thread);
    }
    // t->thread was cleared above, so a later destroy does not touch this handle again.
    _zarnThread_Destroy(thread);
    return status;
}

// Stops the loop, then waits on exitCondition until every thread that entered the loop has left, a
// detached one included, before anything is freed.
zarn_status _zarnClientThread_destroy(ClientThread* t) {
    if (t == nullptr) return ZARN_INVALID_ARG;
    {
        MutexGuard guard(t->lock);
        // A destroy without interrupt still stops the loop rather than freeing under it.
        t->isRunning = false;
        if (t->timerCondition != nullptr) _zarnCondition_Broadcast(t->timerCondition);
        if (t->activeThreads > 0 && currentClientThread == t) {
            // The loop is on this very stack: the thread frees the record when it leaves.
            t->destroyPending = true;
            return ZARN_OK;
        }
        while (t->activeThreads > 0) _zarnCondition_Wait(t->exitCondition, t->lock);
    }
    // Still set only when no interrupt came first. The thread has already left its loop, so the
    // join waits only for its last lines.
    if (t->thread != nullptr) {
        _zarnThread_Join(t->thread);
        _zarnThread_Destroy(t->thread);
        t->thread = nullptr;
    }
    freeClientThread(t);
    return ZARN_OK;
}

// The condition is made first and the mutex, with the caller's rank, second. If the mutex fails,
// only the condition needs undoing, and rec deletes the record.
zarn_status _zarnClientLock_create(ClientLock** l, LockRank rank) {
    if (l == nullptr) return ZARN_INVALID_ARG;
    std::unique_ptr<ClientLock> rec;
    try {
        rec = std::make_unique<ClientLock>();
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
    zarn_status status = _zarnCondition_Create(&rec->cond);
    if (status == ZARN_OK) status = _zarnMutex_Create(&rec->condLock, rank);
    if (status != ZARN_OK) {
        if (rec->cond != nullptr) _zarnCondition_Destroy(rec->cond);
        return status;
    }
    *l = rec.release();
    return ZARN_OK;
}

zarn_status _zarnClientLock_destroy(ClientLock* l) {
    if (l == nullptr) return ZARN_INVALID_ARG;
    // The unique_ptr deletes the record after both handles are destroyed. No thread may still wait
    // on cond.
    std::unique_ptr<ClientLock> owned(l);
    _zarnCondition_Destroy(l->cond);
    _zarnMutex_Destroy(l->condLock);
    return ZARN_OK;
}

// The caller holds condLock, so waiting and wakeups change only under it. The waiter counts itself
// in, then loops until a notifier moves it into wakeups or the deadline passes.
zarn_status _zarnClientLock_waitTimeout(ClientLock* l, zarn_double timeout) {
    if (l == nullptr) return ZARN_INVALID_ARG;
    ++l->waiting;
    const bool unlimited = timeout == -1;
    // The deadline is computed once, so waits repeated after spurious wake-ups share it. Timeouts
    // are capped at 1e8 seconds before the cast. Zero, a negative value other than -1, or a NaN
    // gives a deadline of now.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<zarn_double>(unlimited || !(timeout > 0) ? 0 : std::min(timeout, 1e8)));
    for (;;) {
        zarn_status status;
        if (unlimited) {
            status = _zarnCondition_Wait(l->cond, l->condLock);
        } else {
            zarn_double left =
                std::chrono::duration<zarn_double>(deadline - std::chrono::steady_clock::now()).count();
            // For example, with timeout 2 and a spurious wake after 0.5 seconds, the next wait
            // gets about 1.5. left is zero or below once the deadline has passed.
            status = _zarnCondition_TimedWait(l->cond, l->condLock, left);
        }
        // Checked before the timeout status, so a notification that lands just as the time runs
        // out still returns ZARN_OK.
        if (l->wakeups > 0) {
            --l->wakeups;  // the notifier already counted this waiter down
            return ZARN_OK;
        }
        if (status == ZARN_TIMEOUT) {
            // No notifier counted this waiter down, so it takes itself off the count. The guard
            // keeps the count from going below zero.
            if (l->waiting > 0) --l->waiting;
            return ZARN_TIMEOUT;
        }
        // A failed wait returns its status only when no waiter is still counted; otherwise the
        // loop waits again.
        if (status != ZARN_OK && l->waiting <= 0) return status;
        // A spurious wake-up or a passing failure: wait again for the time left.
    }
}

// Moves one waiter from waiting to wakeups before signalling, so the woken thread can tell a
// notification from a spurious wake. With no waiter the notification is not kept.
zarn_status _zarnClientLock_notify(ClientLock* l) {
    if (l == nullptr) return ZARN_INVALID_ARG;
    if (l->waiting <= 0) return ZARN_OK;
    --l->waiting;
    ++l->wakeups;
    return _zarnCondition_Signal(l->cond);
}

zarn_status _zarnClientLock_notifyAll(ClientLock* l) {
    if (l == nullptr) return ZARN_INVALID_ARG;
    if (l->waiting <= 0) return ZARN_OK;
    // For example, with three waiters wakeups grows by 3 and waiting drops to 0, so each of the
    // three returns ZARN_OK once.
    l->wakeups += l->waiting;
    l->waiting = 0;
    return _zarnCondition_Broadcast(l->cond);
}

// Replaces any handler that has not yet run; only the next unlock calls it.
zarn_status _zarnClientLock_setUnlockHandler(ClientLock* l, void (*handler)(void*), void* closure) {
    if (l == nullptr) return ZARN_INVALID_ARG;
    l->uHandler = handler;
    l->uHandlerClosure = closure;
    return ZARN_OK;
}

zarn_status _zarnClientLock_lock(ClientLock* l) {
    if (l == nullptr) return ZARN_INVALID_ARG;
    return _zarnMutex_Lock(l->condLock);
}

// The handler is taken out and cleared while condLock is still held, so it runs once, after the
// release, and may take the lock itself.
zarn_status _zarnClientLock_unlock(ClientLock* l) {
    if (l == nullptr) return ZARN_INVALID_ARG;
    void (*handler)(void*) = l->uHandler;
    void* closure = l->uHandlerClosure;
    l->uHandler = nullptr;
    l->uHandlerClosure = nullptr;
    zarn_status status = _zarnMutex_Unlock(l->condLock);
    if (handler != nullptr) handler(closure);
    return status;
}

}  // namespace qen
