// Chained hash table keyed by byte strings. Slot counts are powers of two; each entry keeps its
// key's hash so that growth never reads key bytes. Iteration runs in slot order, each chain from
// its head (newest first), and that order is visible in what callers write out. Holds untyped
// items and never frees them. No lock: the owner guards it.
#pragma once

#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

// Bit 31 of HashEntry::keyLen: the entry owns a private copy of its key.
inline constexpr zarn_uint kHashKeyOwned = 0x80000000u;
inline constexpr zarn_uint kHashKeyLenMask = 0x7FFFFFFFu;

struct HashEntry {
    HashEntry* next;
    void* item;
    const void* key;
    zarn_uint keyLen;  // low 31 bits: key length in bytes; bit 31: key owned
    zarn_uint keyHash;
};

struct Hash {
    zarn_uint nA;    // slots, a power of two
    zarn_uint nU;    // entries
    zarn_uint mask;  // nA - 1
    HashEntry** slots;
    // Entries set aside with the table (hashInitWithEntries): taken before any entry is
    // allocated singly, given back to spareFree when removed, freed with the table.
    HashEntry* spare;
    zarn_uint spareCount;
    HashEntry* spareFree;
};

// Caller-owned; filled by _zarnHash_IteratorInit.
struct HashIterator {
    zarn_uint index;   // next slot to scan
    HashEntry* entry;  // current entry
    HashEntry** prev;  // the link that points to the current entry
    Hash* hash;
    zarn_ubyte noAdvance;  // the current entry was removed; the next Next stays on its successor
};

// Key arguments everywhere below: keyLen 0 with a key makes it a text key of strlen + 1 bytes;
// keyHash 0 has the hash computed.

// Table with numSlots rounded up to a power of two; null for 0 or no memory.
Hash* _zarnHash_Create(zarn_uint numSlots);
// Frees entries, owned key copies, slots and record, not the items. Null: nothing.
void _zarnHash_Destroy(Hash* hash);
// h = h * 39 + each big-endian byte pair (a last odd byte alone); 0, a null key or length 0 give
// 0xFFFFFFFF.
zarn_uint _zarnHash_KeyHash(const void* key, zarn_uint keyLen);
zarn_bool _zarnHash_ContainsKey(const Hash* hash, const void* key, zarn_uint keyLen, zarn_uint keyHash);
// The item, or null when absent or the table is missing.
void* _zarnHash_Get(const Hash* hash, const void* key, zarn_uint keyLen, zarn_uint keyHash);
// Inserts or replaces. Without copyKey the caller keeps the key alive while the entry exists.
// ZARN_INVALID_ARG (missing table, null key with a length), ZARN_NO_MEMORY (table unchanged).
zarn_status _zarnHash_Set(Hash* hash, const void* key, zarn_uint keyLen, zarn_uint keyHash, zarn_bool copyKey,
                          void* item);
// As Set; *existing (optional) receives the replaced item or null.
zarn_status _zarnHash_SetEx(Hash* hash, const void* key, zarn_uint keyLen, zarn_uint keyHash,
                            zarn_bool copyKey, void* item, void** existing);
zarn_status _zarnHash_SetReal(Hash* hash, const void* key, zarn_uint keyLen, zarn_uint keyHash,
                              zarn_bool copyKey, void* item, const char* file, int line);
zarn_status _zarnHash_SetExReal(Hash* hash, const void* key, zarn_uint keyLen, zarn_uint keyHash,
                                zarn_bool copyKey, void* item, void** existing, const char* file, int line);
// ZARN_NOT_FOUND when absent (ZARN_INVALID_ARG for a missing table); *existing (optional)
// receives the removed item.
zarn_status _zarnHash_Remove(Hash* hash, const void* key, zarn_uint keyLen, zarn_uint keyHash);
zarn_status _zarnHash_RemoveEx(Hash* hash, const void* key, zarn_uint keyLen, zarn_uint keyHash,
                               void** existing);

// Iteration: inserting a new key during iteration may regrow the table and is not allowed;
// replacing items and RemoveCurrent are.
void _zarnHash_IteratorInit(Hash* hash, HashIterator* iter);
// Moves to the next entry; false when none is left. Out-parameters are optional.
zarn_bool _zarnHash_Next(HashIterator* iter, const void** key, void** value);
zarn_bool _zarnHash_NextEx(HashIterator* iter, const void** key, zarn_uint* length, void** value);
// Removes the entry last returned by Next (nothing when there is none).
void _zarnHash_RemoveCurrent(HashIterator* iter);

// For wrappers that embed a table: initialise / release one in place (record not freed).
zarn_status hashInitInPlace(Hash* hash, zarn_uint numSlots);
// As hashInitInPlace, with entries for `entryCount` keys set aside in the same allocation, for a
// table about to be filled in one go (a received message's properties). Entries beyond those are
// allocated singly as usual.
zarn_status hashInitWithEntries(Hash* hash, zarn_uint numSlots, zarn_uint entryCount);
// Frees the entries, owned keys and slots; eachItem, when given, is called on each entry's item
// as the walk passes it (an owner's items go in the same walk).
void hashReleaseInPlace(Hash* hash, void (*eachItem)(void* item) = nullptr);

}  // namespace qen
