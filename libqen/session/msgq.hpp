// Per-consumer message queue: ten priority lanes (deques created on first use), each kept in
// ascending sequence order, and the count of messages held. Messages are held, not owned: the
// queue takes no reference and frees none.
// Threads: whoever holds the guarding lock (for a consumer's queue, the consumer's lock: the
// connection's reader thread adds, the dispatcher or a receiving thread takes). No lock of its own
// unless _zarnMsgQueue_CreateLock gave it one.
#pragma once

#include <array>

#include "dpq.hpp"
#include "sd_mutex.hpp"
#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

struct Msg;

inline constexpr int kMsgQueuePriorities = 10;
inline constexpr zarn_uint kMsgQueueLaneSize = 32;

struct MsgQueue {
    _zarnMutex lock = nullptr;                           // none for consumer queues
    std::array<Dpq*, kMsgQueuePriorities> msgs{};        // per priority, created on first use
    std::array<zarn_int, kMsgQueuePriorities> buffers{}; // slots reserved per priority
    zarn_uint count = 0;                                 // messages in all lanes
};

// Iterator over the queued messages, highest lane first, each lane in order.
struct MsgQueueIterator {
    MsgQueue* queue = nullptr;
    int lane = kMsgQueuePriorities - 1;
    zarn_uint index = 0;
};

zarn_status _zarnMsgQueue_Create(MsgQueue** queue);
// Destroys lanes and lock; the messages are not touched. Null: nothing.
void _zarnMsgQueue_Destroy(MsgQueue* queue);
zarn_status _zarnMsgQueue_CreateLock(MsgQueue* queue);

// Files the message in the lane of its JMSPriority clamped to 0..9, in sequence order.
zarn_status _zarnMsgQueue_AddMessage(MsgQueue* queue, Msg* message);
// Appends / puts first into an explicit lane; a priority outside 0..9 gives ZARN_INVALID_MSG.
zarn_status _zarnMsgQueue_Push(MsgQueue* queue, Msg* message, zarn_int priority);
zarn_status _zarnMsgQueue_PushFirst(MsgQueue* queue, Msg* message, zarn_int priority);
// The first message of the highest non-empty lane; ZARN_NOT_FOUND when empty.
zarn_status _zarnMsgQueue_Pop(MsgQueue* queue, Msg** message);
// The last message of the lowest non-empty lane; ZARN_NOT_FOUND when empty.
zarn_status _zarnMsgQueue_PopLast(MsgQueue* queue, Msg** message);
// The message Pop would give, left in place; ZARN_NOT_FOUND when empty.
zarn_status _zarnMsgQueue_Peek(MsgQueue* queue, Msg** message);
zarn_bool _zarnMsgQueue_MsgExists(MsgQueue* queue, Msg* message);
// Takes the message out of the lane of `priority`; ZARN_NOT_FOUND when it is not there.
zarn_status _zarnMsgQueue_Remove(MsgQueue* queue, Msg* message, zarn_int priority);
// Highest non-empty lane, -1 when empty.
zarn_status _zarnMsgQueue_getMaxPriority(MsgQueue* queue, zarn_int* priority);
zarn_uint _zarnMsgQueue_Count(const MsgQueue* queue);
// Reserves / gives back one slot in a lane.
zarn_status _zarnMsgQueue_IncrementBuffer(MsgQueue* queue, zarn_int priority);
zarn_status _zarnMsgQueue_DecrementBuffer(MsgQueue* queue, zarn_int priority);

void _zarnMsgQueue_IteratorInit(MsgQueue* queue, MsgQueueIterator* iter);
// The next message or null at the end.
Msg* _zarnMsgQueue_IteratorNext(MsgQueueIterator* iter);

}  // namespace qen
