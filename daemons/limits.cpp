// The -count and -timeout limits. Threads and locks: see limits.hpp.
#include "limits.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

// Shared by the main thread and the printer. count and idle are set by limits_Configure; printed
// and lastEvent change with each event under lock. active and reached are atomics, so
// limits_Active and limits_CountReached read them without the lock.
struct Limits {
    std::mutex lock;
    std::condition_variable changed;  // the count has been reached
    zarn_long count = 0;
    Clock::duration idle{};
    zarn_long printed = 0;             // guarded by lock
    Clock::time_point lastEvent{};     // guarded by lock
    std::atomic<bool> active{false};
    std::atomic<bool> reached{false};
};

// A function-local static, so the state is built on first use by whichever thread calls first.
Limits& limits() {
    static Limits l;
    return l;
}

}  // namespace

void limits_Configure(zarn_long count, zarn_long idleMs) {
    Limits& l = limits();
    std::scoped_lock g(l.lock);
    // Negative values clamp to zero, meaning no limit: count -5 with idleMs 0 leaves active false.
    l.count = count > 0 ? count : 0;
    l.idle = std::chrono::milliseconds(idleMs > 0 ? idleMs : 0);
    l.active = l.count > 0 || idleMs > 0;
}

bool limits_Active() {
    return limits().active.load();
}

bool limits_CountReached() {
    return limits().reached.load(std::memory_order_acquire);
}

void limits_EventPrinted() {
    Limits& l = limits();
    // With no limit set, the printer returns here without taking the lock.
    if (!l.active.load()) return;
    std::scoped_lock g(l.lock);
    l.lastEvent = Clock::now();
    if (l.count > 0 && ++l.printed >= l.count) {
        l.reached.store(true, std::memory_order_release);
        l.changed.notify_all();
    }
}

void limits_Start() {
    Limits& l = limits();
    std::scoped_lock g(l.lock);
    // max keeps the later time when an event was already printed before limits_Start.
    l.lastEvent = std::max(l.lastEvent, Clock::now());
}

int limits_WaitForEnd() {
    Limits& l = limits();
    std::unique_lock g(l.lock);
    for (;;) {
        if (l.count > 0 && l.printed >= l.count) return kExitCountReached;
        if (l.idle == Clock::duration::zero()) {
            // With only a count limit, only the notify in limits_EventPrinted wakes this wait; a
            // spurious wake just checks the count again.
            l.changed.wait(g);
            continue;
        }
        // Each event moves the deadline on; the wait ends at the deadline seen when it began and
        // looks again.
        const Clock::time_point deadline = l.lastEvent + l.idle;
        if (Clock::now() >= deadline) return kExitIdle;
        l.changed.wait_until(g, deadline);
    }
}

void limits_Reset() {
    Limits& l = limits();
    std::scoped_lock g(l.lock);
    l.count = 0;
    l.idle = Clock::duration::zero();
    l.printed = 0;
    l.lastEvent = Clock::time_point{};
    l.active = false;
    l.reached = false;
}
