// Consumer priority queue: a session's dispatch queue. Member consumers are filed in one
// double-ended queue per priority 0..9 (by their highest waiting message) or in the "empty" list;
// the queue tracks the highest non-empty priority. Every operation holds the queue's recursive
// lock, so the session may call in with its own locks held and nested calls re-enter.
// The consumer record lives in a higher layer: it reaches this queue only through the member
// operations that the consumer code installs with xdpqSetMemberOps.
#pragma once

#include <mutex>

#include "dpq.hpp"
#include "sd_mutex.hpp"
#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

struct MsgConsumer;

// How the queue reads a consumer: its priority (the highest non-empty lane of its message queue,
// or -1) and the address of its DPQList field (the list that holds it, null when no member).
struct XDPQMemberOps {
    zarn_int (*getPriority)(MsgConsumer* consumer);
    Dpq** (*dpqList)(MsgConsumer* consumer);
};
// Installed once by the consumer code before any queue is used (process-wide).
void xdpqSetMemberOps(const XDPQMemberOps& ops);

inline constexpr int kXDPQPriorities = 10;

struct XDPQ {
    Dpq* lists[kXDPQPriorities];  // per priority, created on first use
    Dpq* empty;                   // members with no waiting message
    zarn_int mcount;              // members
    zarn_int max_priority;        // highest priority with a non-empty list, -1 for none
    RankedRecursiveMutex lock{LockRank::kSessionDispatchQueue};
};

// *q receives a new queue. ZARN_INVALID_ARG for null q, ZARN_NO_MEMORY.
zarn_status _zarnxDPQ_create(XDPQ** q);
// Destroys the lists, the lock and the record; the consumers are not touched. Null: nothing.
void _zarnxDPQ_destroy(XDPQ* q);
// Number of members (0 for a missing queue).
zarn_int _zarnxDPQ_size(XDPQ* q);
// Empties every list (slots kept) and sets max_priority to -1; members keep their count and their
// DPQList, and are filed again by positionMember.
zarn_status _zarnxDPQ_clear(XDPQ* q);
// Files the consumer by its priority and makes it a member. A consumer that already is a member
// is re-filed as by positionMember without add mode.
zarn_status _zarnxDPQ_add(XDPQ* q, MsgConsumer* consumer);
// Takes a member out: ZARN_INVALID_ARG when it is none; its DPQList is cleared.
zarn_status _zarnxDPQ_remove(XDPQ* q, MsgConsumer* consumer);
// Re-files a member after its messages changed (no member: ZARN_OK, nothing done). Without
// addMode a member already in the right list keeps its place; with it, it goes to the end.
zarn_status _zarnxDPQ_positionMember(XDPQ* q, MsgConsumer* consumer, zarn_bool addMode);
// The first member of the highest non-empty priority, or null; it stays a member.
zarn_status _zarnxDPQ_getConsumer(XDPQ* q, MsgConsumer** consumer);

}  // namespace qen
