// Text-keyed hash: the byte-string hash table with NUL-terminated keys whose terminator is part
// of the key (so keys match exactly and case-sensitively) and whose hash is always computed.
// Order of iteration is the table's: slot order, each chain newest first. No lock: the owner
// guards it.
#pragma once

#include "hash.hpp"
#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

struct StrHash {
    Hash table;
};

struct StrHashIterator {
    HashIterator iter;
};

// Null for 0 slots or no memory; the slot count is rounded up to a power of two.
StrHash* _zarnStrHash_Create(zarn_uint numSlots);
void _zarnStrHash_Destroy(StrHash* hash);
zarn_bool _zarnStrHash_ContainsKey(const StrHash* hash, const char* key);
// The item, or null (also for a missing table or key). Inline, as Next and SetEx: property
// lookups run through them for every field of every message.
inline void* _zarnStrHash_Get(const StrHash* hash, const char* key) {
    if (hash == nullptr || key == nullptr) return nullptr;
    return _zarnHash_Get(&hash->table, key, 0, 0);
}
zarn_status _zarnStrHash_Set(StrHash* hash, const char* key, zarn_bool copyKey, void* item);
inline zarn_status _zarnStrHash_SetEx(StrHash* hash, const char* key, zarn_bool copyKey, void* item,
                                      void** existing) {
    if (existing != nullptr) *existing = nullptr;
    if (hash == nullptr || key == nullptr) return ZARN_INVALID_ARG;
    return _zarnHash_SetExReal(&hash->table, key, 0, 0, copyKey, item, existing, nullptr, 0);
}
zarn_status _zarnStrHash_SetReal(StrHash* hash, const char* key, zarn_bool copyKey, void* item,
                                 const char* file, int line);
zarn_status _zarnStrHash_SetExReal(StrHash* hash, const char* key, zarn_bool copyKey, void* item,
                                   void** existing, const char* file, int line);
zarn_status _zarnStrHash_Remove(StrHash* hash, const char* key);
zarn_status _zarnStrHash_RemoveEx(StrHash* hash, const char* key, void** existing);
void _zarnStrHash_IteratorInit(StrHash* hash, StrHashIterator* iter);
inline zarn_bool _zarnStrHash_Next(StrHashIterator* iter, const char** key, void** value) {
    if (iter == nullptr) return ZARN_FALSE;
    const void* k = nullptr;
    const zarn_bool more = _zarnHash_Next(&iter->iter, &k, value);
    if (more && key != nullptr) *key = static_cast<const char*>(k);
    return more;
}
void _zarnStrHash_RemoveCurrent(StrHashIterator* iter);

// Number of entries (0 for a missing table).
zarn_uint _zarnStrHash_Count(const StrHash* hash);

}  // namespace qen
