// Condition variables of the platform layer, used with the recursive mutexes of sd_mutex.
// Threads: any. Locks: a wait releases the given mutex, which the caller holds exactly once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>

#include "sd_mutex.hpp"
#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

// Bit 0 of flags: made by _zarnCondition_Create.
struct Condition {
    std::condition_variable_any condition;
    std::uint32_t flags = 0;
};
using _zarnCondition = Condition*;

// Smallest buffer _zarnCondition_CreateInBuffer accepts (the record of this platform).
inline constexpr std::size_t kConditionBufferSize = sizeof(Condition);

zarn_status _zarnCondition_Create(_zarnCondition* c);
zarn_status _zarnCondition_CreateInBuffer(_zarnCondition c, std::size_t size);
zarn_status _zarnCondition_Signal(_zarnCondition c);
zarn_status _zarnCondition_Broadcast(_zarnCondition c);
// Waits for a signal. Locks: m held exactly once by the caller; held again on return.
// A return does not prove a signal: callers re-check their predicate.
zarn_status _zarnCondition_Wait(_zarnCondition c, _zarnMutex m);
// As _Wait, at most waitTime seconds (fractions allowed) from now by the time of day.
// ZARN_TIMEOUT when the time ran out.
zarn_status _zarnCondition_TimedWait(_zarnCondition c, _zarnMutex m, zarn_double waitTime);
// Destroys (no one may still wait) and frees a record made by _zarnCondition_Create.
zarn_status _zarnCondition_Destroy(_zarnCondition c);

}  // namespace qen
