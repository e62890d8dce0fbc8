// Allocation fault injection for tests: while a MemFaultGuard lives, traced allocations fail
// once a given number of them has succeeded (optionally only those of at least some size).
// Install it only while no other thread allocates through the library.
#pragma once

#include <atomic>
#include <cstddef>

#include "mem.hpp"

namespace zarntest {

class MemFaultGuard {
  public:
    // Lets `succeed` allocations of at least minSize bytes through, then fails every further one;
    // smaller allocations always succeed.
    explicit MemFaultGuard(int succeed = 0, size_t minSize = 0) {
        remaining().store(succeed);
        minimum().store(minSize);
        failures().store(0);
        qen::memSetFaultHook(&decide);
    }
    ~MemFaultGuard() { qen::memSetFaultHook(nullptr); }
    MemFaultGuard(const MemFaultGuard&) = delete;
    MemFaultGuard& operator=(const MemFaultGuard&) = delete;

    // How many allocations were made to fail.
    int failed() const { return failures().load(); }

  private:
    static std::atomic<int>& remaining() {
        static std::atomic<int> n{0};
        return n;
    }
    static std::atomic<size_t>& minimum() {
        static std::atomic<size_t> n{0};
        return n;
    }
    static std::atomic<int>& failures() {
        static std::atomic<int> n{0};
        return n;
    }
    static bool decide(size_t size) {
        if (size < minimum().load()) return false;
        if (remaining().fetch_sub(1) > 0) return false;
        failures().fetch_add(1);
        return true;
    }
};

}  // namespace zarntest
