// Chained hash tables keyed by unsigned and signed 32-bit integers (handle tables, pending
// requests, sessions and consumers of a connection). A key's slot is key & mask; entries are
// pushed at the head of their chain; a present key is refused. Hold untyped values and never free
// them. No lock: the owner guards them.
#pragma once

#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

struct UIntHashEntry {
    UIntHashEntry* next;
    void* value;
    zarn_uint key;
};

struct UIntHash {
    zarn_uint nA;    // slots, a power of two
    zarn_uint nU;    // entries
    zarn_uint mask;  // nA - 1
    UIntHashEntry** slots;
};

struct UIntHashIterator {
    zarn_uint index;
    UIntHashEntry* entry;
    UIntHashEntry** prev;
    UIntHash* hash;
    zarn_ubyte noAdvance;
};

// Null for 0 slots (or more than 2^31) or no memory; rounded up to a power of two.
UIntHash* _zarnUIntHash_Create(zarn_uint numSlots);
// ZARN_INVALID_ARG for a missing table, ZARN_NOT_FOUND when absent; value optional.
zarn_status _zarnUIntHash_Get(const UIntHash* hash, zarn_uint key, void** value);
// Present key: ZARN_NOT_PERMITTED, nothing changed. Growth (doubling while below 4,194,304 slots)
// or entry that cannot be allocated: ZARN_NO_MEMORY, nothing changed.
zarn_status _zarnUIntHash_Set(UIntHash* hash, zarn_uint key, void* value);
// Absent key or missing table: ZARN_INVALID_ARG; value (optional) receives the removed value.
zarn_status _zarnUIntHash_Remove(UIntHash* hash, zarn_uint key, void** value);
void _zarnUIntHash_Destroy(UIntHash* hash);
void _zarnUIntHash_IteratorInit(UIntHash* hash, UIntHashIterator* iter);
// Next entry in slot order; false at the end. Out-parameters optional. No insertion while
// iterating; RemoveCurrent is allowed.
zarn_bool _zarnUIntHash_Next(UIntHashIterator* iter, zarn_uint* key, void** value);
void _zarnUIntHash_RemoveCurrent(UIntHashIterator* iter);

struct IntHashEntry {
    IntHashEntry* next;
    void* value;
    zarn_int key;
};

struct IntHash {
    zarn_int nA;
    zarn_int nU;
    zarn_int mask;
    IntHashEntry** slots;
};

struct IntHashIterator {
    zarn_int index;
    IntHashEntry* entry;
    IntHashEntry** prev;
    IntHash* hash;
    zarn_ubyte noAdvance;
};

// The unsigned-int operations with a signed key; numSlots outside 1..1,073,741,822 gives null.
IntHash* _zarnIntHash_Create(zarn_int numSlots);
zarn_status _zarnIntHash_Get(const IntHash* hash, zarn_int key, void** value);
zarn_status _zarnIntHash_Set(IntHash* hash, zarn_int key, void* value);
zarn_status _zarnIntHash_Remove(IntHash* hash, zarn_int key, void** value);
void _zarnIntHash_Destroy(IntHash* hash);
void _zarnIntHash_IteratorInit(IntHash* hash, IntHashIterator* iter);
zarn_bool _zarnIntHash_Next(IntHashIterator* iter, zarn_int* key, void** value);
void _zarnIntHash_RemoveCurrent(IntHashIterator* iter);

}  // namespace qen
