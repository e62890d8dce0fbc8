// Dynamic pointer array: items at the front of a growable slot array. Holds untyped pointers and
// never frees them. No lock: the owner guards it.
#pragma once

#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

// Callers read nU and a directly and may empty the array by setting nU to 0.
struct Dpa {
    zarn_int nU;  // items in use, at the front of a
    zarn_int nA;  // slots allocated, at least 1
    void** a;     // the slots; those at and above nU mean nothing
};

// Array with max(initialSlots, 1) slots, or null.
Dpa* _zarnDpa_Create(zarn_int initialSlots);
// Frees slots and record, not the items. Null: nothing.
void _zarnDpa_Destroy(Dpa* dpa);
// Appends (doubling when full). Missing array or item: ZARN_INVALID_ARG.
zarn_status _zarnDpa_Add(Dpa* dpa, void* item);
// Appends every item of other in order (growing by exactly other->nU when needed).
zarn_status _zarnDpa_AddDpa(Dpa* dpa, const Dpa* other);
// Inserts item at i (0..nU); later items move up one. Missing item or bad index: ZARN_INVALID_ARG.
zarn_status _zarnDpa_AddIndex(Dpa* dpa, void* item, zarn_int i);
// Replaces slot i (0..nU-1).
zarn_status _zarnDpa_SetIndex(Dpa* dpa, void* item, zarn_int i);
// New array of capacity max(nU, 1) with the same items, or null.
Dpa* _zarnDpa_Copy(const Dpa* dpa);
// First slot holding item, else ~nU (-1 for a missing array).
zarn_int _zarnDpa_Find(const Dpa* dpa, const void* item);
// Removes the first slot holding item, moving the last item into its place (order not kept).
// Returns that slot, else ~nU (-1 for a missing array).
zarn_int _zarnDpa_Remove(Dpa* dpa, const void* item);
// Removes slot i (0..nU-1) keeping the order of the rest.
zarn_status _zarnDpa_RemoveIndexOrdered(Dpa* dpa, zarn_int i);
// Adds growby slots: growby < 1 ZARN_INVALID_ARG; past 2,147,483,647 slots
// ZARN_INSUFFICIENT_BUFFER; ZARN_NO_MEMORY (array unchanged).
zarn_status _zarnDpa_Grow(Dpa* dpa, zarn_int growby);

}  // namespace qen
