// Per-consumer message queue: ten priority lanes of sequence-ordered messages. Lanes are created
// with 32 slots on first use and shrunk after a burst, so an idle consumer keeps small deques.
// Threads: the holder of the guarding lock (the consumer's lock for consumer queues).
// Locks: only its own optional `lock`, which consumer queues do not have.
#include "msgq.hpp"

#include <algorithm>
#include <bit>
#include <new>

#include "msg.hpp"

namespace qen {

namespace {

// Lanes above this capacity are shrunk when they hold less than a sixteenth of it.
constexpr zarn_uint kShrinkAbove = 256;
constexpr zarn_uint kShrinkFactor = 16;

// Lanes follow JMSPriority clamped into 0..9, so a priority of 12 is filed in lane 9 and a
// priority of -3 in lane 0; _zarnMsgQueue_Push and PushFirst refuse such values instead of
// clamping them.
zarn_int laneOf(const Msg* message) {
    return std::clamp<zarn_int>(message->JMSPriority, 0, kMsgQueuePriorities - 1);
}

// The Dpq holds untyped pointers, hence the cast. The sequence id is compared as unsigned, so a
// negative id would order after every non-negative one.
zarn_ulong sequenceOf(const void* message) {
    return static_cast<zarn_ulong>(static_cast<const Msg*>(message)->sequenceID);
}

// Makes sure the lane exists and has room for its entries, its reserved slots and one more.
zarn_status makeRoom(MsgQueue* queue, zarn_int lane) {
    // A reference to the array slot, so a lane created here is stored in the queue itself.
    Dpq*& q = queue->msgs[lane];
    if (q == nullptr) {
        q = _zarnDpq_Create(kMsgQueueLaneSize);
        if (q == nullptr) return ZARN_NO_MEMORY;
    }
    // A negative reservation counts as none. Example: 20 entries and 5 reserved slots need 26,
    // which fits 32 slots; 27 entries and 4 reserved need 32, which is not below 32, so the lane
    // grows.
    const zarn_ulong needed =
        static_cast<zarn_ulong>(q->nU) + static_cast<zarn_ulong>(std::max(queue->buffers[lane], 0)) + 1;
    // Each pass grows the lane once until its size is above the need; a failed grow returns its
    // status before anything is filed.
    while (needed >= q->nA) {  // the deque never fills its last slot
        const zarn_status s = _zarnDpq_Grow(q);
        if (s != ZARN_OK) return s;
    }
    return ZARN_OK;
}

// After a pop: a lane that grew large in a burst and is now mostly empty gets a smaller buffer.
// A failed allocation leaves the lane as it was.
void maybeShrink(MsgQueue* queue, zarn_int lane) {
    // Only the lane the pop touched is checked, so a lane that is never popped keeps its size.
    Dpq* q = queue->msgs[lane];
    if (q == nullptr) return;
    const zarn_ulong used = static_cast<zarn_ulong>(q->nU) + static_cast<zarn_ulong>(std::max(queue->buffers[lane], 0));
    // A lane is shrunk only when it has more than 256 slots and more than sixteen slots per used
    // one. Example: 1024 slots with 50 used qualifies (16 × 50 = 800), 1024 with 64 used does not.
    if (q->nA <= kShrinkAbove || q->nA <= kShrinkFactor * used) return;
    // A lane with no entries and no reservation is dropped entirely; makeRoom creates it again
    // with 32 slots on the next add.
    if (used == 0) {
        _zarnDpq_Destroy(q);
        queue->msgs[lane] = nullptr;
        return;
    }
    // Twice the use, at least 32, rounded up to a power of two: 50 used gives bit_ceil(100) = 128
    // slots.
    const zarn_ulong want = std::bit_ceil(std::max<zarn_ulong>(kMsgQueueLaneSize, 2 * used));
    Dpq* smaller = _zarnDpq_Create(static_cast<zarn_uint>(want));
    if (smaller == nullptr) return;
    // Copying from index 0 upward keeps the lane's sequence order, so Pop still returns the lowest
    // sequence first.
    for (zarn_uint i = 0; i < q->nU; ++i) {
        // On a failed copy the new deque is discarded and the old one, from which nothing was
        // taken, stays in place.
        if (_zarnDpq_Push(smaller, _zarnDpq_At(q, i)) != ZARN_OK) {
            _zarnDpq_Destroy(smaller);
            return;
        }
    }
    // The old deque goes only after every pointer has been copied into the new one.
    _zarnDpq_Destroy(q);
    queue->msgs[lane] = smaller;
}

// Comparator for _zarnDpq_AddOrdered. It returns -1, 0 or 1 instead of a difference, which could
// overflow an int for 64-bit sequence numbers.
int compareSequence(const void* item, const void* element) {
    const zarn_ulong a = sequenceOf(item);
    const zarn_ulong b = sequenceOf(element);
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Valid lanes are 0..9; anything else is reported as an invalid message rather than an invalid
// argument.
zarn_status checkPriority(zarn_int priority) {
    return priority < 0 || priority >= kMsgQueuePriorities ? ZARN_INVALID_MSG : ZARN_OK;
}

}  // namespace

// Allocation failure is reported as ZARN_NO_MEMORY with *queue null.
zarn_status _zarnMsgQueue_Create(MsgQueue** queue) {
    if (queue == nullptr) return ZARN_INVALID_ARG;
    *queue = new (std::nothrow) MsgQueue();
    return *queue == nullptr ? ZARN_NO_MEMORY : ZARN_OK;
}

// Each lane and the optional lock are destroyed; the queued messages are left to whoever holds
// them.
void _zarnMsgQueue_Destroy(MsgQueue* queue) {
    if (queue == nullptr) return;
    for (Dpq*& q : queue->msgs) {
        _zarnDpq_Destroy(q);
        q = nullptr;
    }
    if (queue->lock != nullptr) _zarnMutex_Destroy(queue->lock);
    delete queue;
}

// A second call finds the lock present and returns ZARN_OK without creating another.
zarn_status _zarnMsgQueue_CreateLock(MsgQueue* queue) {
    if (queue == nullptr) return ZARN_INVALID_ARG;
    if (queue->lock != nullptr) return ZARN_OK;
    return _zarnMutex_Create(&queue->lock, LockRank::kMessageQueue);
}

// Room is made first, so a lane that cannot grow refuses the message and the count stays
// unchanged.
zarn_status _zarnMsgQueue_AddMessage(MsgQueue* queue, Msg* message) {
    if (queue == nullptr || message == nullptr) return ZARN_INVALID_ARG;
    const zarn_int lane = laneOf(message);
    zarn_status s = makeRoom(queue, lane);
    if (s != ZARN_OK) return s;
    Dpq* q = queue->msgs[lane];
    // In-order arrivals are appended in constant time; only a smaller sequence than the lane's
    // last entry pays for an ordered insert. Example: with 5, 6 and 9 in the lane, 7 goes between
    // 6 and 9, while 10 or another 9 is appended.
    if (q->nU > 0 && sequenceOf(_zarnDpq_At(q, q->nU - 1)) > sequenceOf(message)) {
        // Out of order (redelivery after a switch-over): keep the lane in ascending sequence order.
        s = _zarnDpq_AddOrdered(q, message, compareSequence);
    } else {
        s = _zarnDpq_Push(q, message);
    }
    // The count changes only when the message was really filed.
    if (s == ZARN_OK) ++queue->count;
    return s;
}

// The caller picks the lane and the message is appended without looking at its sequence number.
zarn_status _zarnMsgQueue_Push(MsgQueue* queue, Msg* message, zarn_int priority) {
    if (queue == nullptr || message == nullptr) return ZARN_INVALID_ARG;
    zarn_status s = checkPriority(priority);
    if (s == ZARN_OK) s = makeRoom(queue, priority);
    if (s == ZARN_OK) s = _zarnDpq_Push(queue->msgs[priority], message);
    if (s == ZARN_OK) ++queue->count;
    return s;
}

// The message goes to the front of its lane, so the next Pop returns it if no higher lane holds
// anything.
zarn_status _zarnMsgQueue_PushFirst(MsgQueue* queue, Msg* message, zarn_int priority) {
    if (queue == nullptr || message == nullptr) return ZARN_INVALID_ARG;
    zarn_status s = checkPriority(priority);
    if (s == ZARN_OK) s = makeRoom(queue, priority);
    if (s == ZARN_OK) s = _zarnDpq_PushFirst(queue->msgs[priority], message);
    if (s == ZARN_OK) ++queue->count;
    return s;
}

// *message is null on every failing path, and lanes are searched from 9 down to 0.
zarn_status _zarnMsgQueue_Pop(MsgQueue* queue, Msg** message) {
    if (queue == nullptr || message == nullptr) return ZARN_INVALID_ARG;
    *message = nullptr;
    for (zarn_int lane = kMsgQueuePriorities - 1; lane >= 0; --lane) {
        Dpq* q = queue->msgs[lane];
        if (q == nullptr || q->nU == 0) continue;
        *message = static_cast<Msg*>(_zarnDpq_Pop(q));
        // The count is kept in step with the lanes, so _zarnMsgQueue_Count needs no scan.
        --queue->count;
        // A lane emptied after a burst may be given back here.
        maybeShrink(queue, lane);
        return ZARN_OK;
    }
    return ZARN_NOT_FOUND;
}

// The mirror of Pop: searched from lane 0 upward, taking the newest entry of the least urgent
// lane.
zarn_status _zarnMsgQueue_PopLast(MsgQueue* queue, Msg** message) {
    if (queue == nullptr || message == nullptr) return ZARN_INVALID_ARG;
    *message = nullptr;
    for (zarn_int lane = 0; lane < kMsgQueuePriorities; ++lane) {
        Dpq* q = queue->msgs[lane];
        if (q == nullptr || q->nU == 0) continue;
        *message = static_cast<Msg*>(_zarnDpq_PopLast(q));
        --queue->count;
        maybeShrink(queue, lane);
        return ZARN_OK;
    }
    return ZARN_NOT_FOUND;
}

// Same search order as Pop but nothing moves: no count change and no shrink.
zarn_status _zarnMsgQueue_Peek(MsgQueue* queue, Msg** message) {
    if (queue == nullptr || message == nullptr) return ZARN_INVALID_ARG;
    *message = nullptr;
    for (zarn_int lane = kMsgQueuePriorities - 1; lane >= 0; --lane) {
        Dpq* q = queue->msgs[lane];
        if (q == nullptr || q->nU == 0) continue;
        *message = static_cast<Msg*>(_zarnDpq_At(q, 0));
        return ZARN_OK;
    }
    return ZARN_NOT_FOUND;
}

// Searches every lane, since a message may have been filed by Push into a lane other than its own
// priority's.
zarn_bool _zarnMsgQueue_MsgExists(MsgQueue* queue, Msg* message) {
    if (queue == nullptr || message == nullptr) return ZARN_FALSE;
    for (Dpq* q : queue->msgs) {
        if (q != nullptr && _zarnDpq_Find(q, message) >= 0) return ZARN_TRUE;
    }
    return ZARN_FALSE;
}

// Only the lane of `priority` is searched; a message filed in another lane gives ZARN_NOT_FOUND.
zarn_status _zarnMsgQueue_Remove(MsgQueue* queue, Msg* message, zarn_int priority) {
    if (queue == nullptr || message == nullptr) return ZARN_INVALID_ARG;
    const zarn_status s = checkPriority(priority);
    if (s != ZARN_OK) return s;
    Dpq* q = queue->msgs[priority];
    if (q == nullptr) return ZARN_NOT_FOUND;
    const zarn_int slot = _zarnDpq_Find(q, message);
    if (slot < 0) return ZARN_NOT_FOUND;
    const zarn_status r = _zarnDpq_Remove(q, slot);
    if (r == ZARN_OK) --queue->count;
    return r;
}

// Always ZARN_OK for valid arguments; an empty queue is told by -1.
zarn_status _zarnMsgQueue_getMaxPriority(MsgQueue* queue, zarn_int* priority) {
    if (queue == nullptr || priority == nullptr) return ZARN_INVALID_ARG;
    *priority = -1;
    for (zarn_int lane = kMsgQueuePriorities - 1; lane >= 0; --lane) {
        if (queue->msgs[lane] != nullptr && queue->msgs[lane]->nU > 0) {
            *priority = lane;
            break;
        }
    }
    return ZARN_OK;
}

zarn_uint _zarnMsgQueue_Count(const MsgQueue* queue) {
    return queue == nullptr ? 0 : queue->count;
}

// The reservation is counted first so makeRoom makes space for it, and undone when that fails.
// Example: reserving one slot in lane 4 with 31 entries in 32 slots grows the lane.
zarn_status _zarnMsgQueue_IncrementBuffer(MsgQueue* queue, zarn_int priority) {
    if (queue == nullptr) return ZARN_INVALID_ARG;
    const zarn_status s = checkPriority(priority);
    if (s != ZARN_OK) return s;
    ++queue->buffers[priority];
    const zarn_status r = makeRoom(queue, priority);
    if (r != ZARN_OK) --queue->buffers[priority];
    return r;
}

// Never goes below zero, and it frees no memory at once; maybeShrink takes the smaller reservation
// into account on a later pop.
zarn_status _zarnMsgQueue_DecrementBuffer(MsgQueue* queue, zarn_int priority) {
    if (queue == nullptr) return ZARN_INVALID_ARG;
    const zarn_status s = checkPriority(priority);
    if (s != ZARN_OK) return s;
    if (queue->buffers[priority] > 0) --queue->buffers[priority];
    return ZARN_OK;
}

// A null queue is allowed: IteratorNext then returns null at once.
void _zarnMsgQueue_IteratorInit(MsgQueue* queue, MsgQueueIterator* iter) {
    if (iter == nullptr) return;
    *iter = MsgQueueIterator{queue, kMsgQueuePriorities - 1, 0};
}

// Walks lane 9 from index 0 onward, then lane 8, down to lane 0; it reads positions, so adding or
// taking messages between calls changes what the next index points at.
Msg* _zarnMsgQueue_IteratorNext(MsgQueueIterator* iter) {
    if (iter == nullptr || iter->queue == nullptr) return nullptr;
    while (iter->lane >= 0) {
        Dpq* q = iter->queue->msgs[iter->lane];
        if (q != nullptr && iter->index < q->nU) return static_cast<Msg*>(_zarnDpq_At(q, iter->index++));
        --iter->lane;
        iter->index = 0;
    }
    return nullptr;
}

}  // namespace qen
