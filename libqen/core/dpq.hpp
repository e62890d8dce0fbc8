// Double-ended queue on a power-of-two ring buffer (message priority lanes, trace buffer lines).
// Items run from slot head forward to slot tail, wrapping; positions handed out are slot numbers.
// A queue never fills its last free slot: it doubles first. Holds untyped pointers and never frees
// them. No lock: the owner guards it.
#pragma once

#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

struct Dpq {
    zarn_uint nU;        // items held
    zarn_uint nA;        // slots, a power of two
    zarn_uint wMask;     // nA - 1
    zarn_uint initSize;  // capacity given at creation, after rounding
    zarn_uint head;      // slot of the first item
    zarn_uint tail;      // slot of the last item; head == tail == 0 when empty
    void** a;
};

// Negative when item sorts before element, 0 when equal, positive after.
using _zarnDpq_Compare = int (*)(const void* item, const void* element);

// Capacity: smallest power of two not below size (1 for 0 or 1). Null above 2^31 or no memory.
Dpq* _zarnDpq_Create(zarn_uint size);
void _zarnDpq_Destroy(Dpq* q);
// Append after the tail / insert before the head. ZARN_INVALID_ARG for a missing queue,
// ZARN_NO_MEMORY when the needed growth fails (queue unchanged).
zarn_status _zarnDpq_Push(Dpq* q, void* item);
zarn_status _zarnDpq_PushFirst(Dpq* q, void* item);
// Take the head / the tail; null for an empty or missing queue.
void* _zarnDpq_Pop(Dpq* q);
void* _zarnDpq_PopLast(Dpq* q);
// Slot of the first item (from the head) equal to item, -1 if none.
zarn_int _zarnDpq_Find(const Dpq* q, const void* item);
// Binary search of an ordered queue: the matching slot, else ~slot where item belongs (-1 for an
// empty or missing queue). Without cmp pointer values are compared.
zarn_int _zarnDpq_FindOrdered(const Dpq* q, const void* item, _zarnDpq_Compare cmp);
// Inserts item just before the item it matches or the first that sorts after it. Missing item:
// ZARN_INVALID_ARG.
zarn_status _zarnDpq_AddOrdered(Dpq* q, void* item, _zarnDpq_Compare cmp);
// Removes the item at slot position; ZARN_NOT_FOUND for an empty queue or a slot without item.
zarn_status _zarnDpq_Remove(Dpq* q, zarn_int position);
// Doubles the capacity; ZARN_NO_MEMORY leaves the queue unchanged.
zarn_status _zarnDpq_Grow(Dpq* q);

// The item at logical index i from the head (0..nU-1), or null. For readers that walk a queue.
void* _zarnDpq_At(const Dpq* q, zarn_uint i);

}  // namespace qen
