// Chained hash table keyed by signed 64-bit integers (a session's delivered and redelivered
// message sets). A key's slot is its low 32 bits & mask; entries are pushed at the head of their
// chain; setting a present key replaces its value. Holds untyped values and never frees them.
// No lock: the owner guards it.
#pragma once

#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

struct Pool;

struct LongHashEntry {
    LongHashEntry* next;
    void* value;
    zarn_long key;
    void* block;  // pool block the entry came from; null for an entry allocated singly
};

struct LongHash {
    zarn_int nA;
    zarn_int nU;
    zarn_int mask;
    LongHashEntry** slots;
    Pool* pool;  // optional entry pool; null in this library
};

struct LongHashIterator {
    zarn_int index;
    LongHashEntry* entry;
    LongHashEntry** prev;
    LongHash* hash;
    zarn_ubyte noAdvance;
};

// Null for numSlots outside 1..1,073,741,822 or no memory; rounded up to a power of two.
LongHash* _zarnLongHash_Create(zarn_int numSlots);
// ZARN_INVALID_ARG for a missing table, ZARN_NOT_FOUND when absent; value optional.
zarn_status _zarnLongHash_Get(const LongHash* hash, zarn_long key, void** value);
// Inserts, or replaces the value of a present key (*oldValue, optional, receives the old value or
// null). Growth doubles while below 2^20 slots; a failed growth goes on in the old slots.
zarn_status _zarnLongHash_SetEx(LongHash* hash, zarn_long key, void* value, void** oldValue);
// ZARN_NOT_FOUND when absent; value (optional) receives the removed value.
zarn_status _zarnLongHash_RemoveEx(LongHash* hash, zarn_long key, void** value);
// Removes every entry and keeps the slots.
void _zarnLongHash_Empty(LongHash* hash);
void _zarnLongHash_Destroy(LongHash* hash);
void _zarnLongHash_IteratorInit(LongHash* hash, LongHashIterator* iter);
zarn_bool _zarnLongHash_Next(LongHashIterator* iter, zarn_long* key, void** value);
void _zarnLongHash_RemoveCurrent(LongHashIterator* iter);

}  // namespace qen
