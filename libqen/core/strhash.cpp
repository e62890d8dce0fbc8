// Text-keyed hash: the byte-string table with NUL-terminated keys, the terminator counted in the
// key, the hash always computed from the text. No lock: the owner guards it.
#include "strhash.hpp"

#include <new>

#include "mem.hpp"

namespace qen {

namespace {
// Passed with __LINE__ to the traced allocator, so every allocation and free this file makes is
// tagged with its source.
constexpr const char* kFile = "libqen/strhash";
}

StrHash* _zarnStrHash_Create(zarn_uint numSlots) {
    // A request for 0 slots is refused before anything is allocated.
    if (numSlots == 0) return nullptr;
    auto* hash = static_cast<StrHash*>(_zarnMem_Malloc_traced(sizeof(StrHash), ZARN_TRUE, kFile, __LINE__));
    if (hash == nullptr) return nullptr;
    // If the table cannot be set up, the struct is freed again, so no half-built hash is ever
    // returned.
    if (hashInitInPlace(&hash->table, numSlots) != ZARN_OK) {
        _zarnMem_Free_traced(hash, kFile, __LINE__);
        return nullptr;
    }
    return hash;
}

void _zarnStrHash_Destroy(StrHash* hash) {
    if (hash == nullptr) return;
    // The table's own storage is released first, then the struct that holds it. Null is ignored.
    hashReleaseInPlace(&hash->table);
    _zarnMem_Free_traced(hash, kFile, __LINE__);
}

zarn_bool _zarnStrHash_ContainsKey(const StrHash* hash, const char* key) {
    if (hash == nullptr || key == nullptr) return ZARN_FALSE;
    return _zarnHash_ContainsKey(&hash->table, key, 0, 0);
}

zarn_status _zarnStrHash_SetExReal(StrHash* hash, const char* key, zarn_bool copyKey, void* item,
                                   void** existing, const char* file, int line) {
    // existing is cleared before the argument checks, so a caller sees null even when a null hash
    // or key returns ZARN_INVALID_ARG.
    if (existing != nullptr) *existing = nullptr;
    if (hash == nullptr || key == nullptr) return ZARN_INVALID_ARG;
    return _zarnHash_SetExReal(&hash->table, key, 0, 0, copyKey, item, existing, file, line);
}

zarn_status _zarnStrHash_SetReal(StrHash* hash, const char* key, zarn_bool copyKey, void* item,
                                 const char* file, int line) {
    // Forwards with existing null, keeping the caller's file and line for the traced allocation.
    return _zarnStrHash_SetExReal(hash, key, copyKey, item, nullptr, file, line);
}

zarn_status _zarnStrHash_Set(StrHash* hash, const char* key, zarn_bool copyKey, void* item) {
    // The untraced form: existing null, and no file or line passed on.
    return _zarnStrHash_SetExReal(hash, key, copyKey, item, nullptr, nullptr, 0);
}

zarn_status _zarnStrHash_RemoveEx(StrHash* hash, const char* key, void** existing) {
    // As in SetEx, the out-pointer is reset first, so it reads null on every early failure.
    if (existing != nullptr) *existing = nullptr;
    if (hash == nullptr || key == nullptr) return ZARN_INVALID_ARG;
    return _zarnHash_RemoveEx(&hash->table, key, 0, 0, existing);
}

zarn_status _zarnStrHash_Remove(StrHash* hash, const char* key) {
    return _zarnStrHash_RemoveEx(hash, key, nullptr);
}

void _zarnStrHash_IteratorInit(StrHash* hash, StrHashIterator* iter) {
    if (iter == nullptr) return;
    _zarnHash_IteratorInit(hash != nullptr ? &hash->table : nullptr, &iter->iter);
}

void _zarnStrHash_RemoveCurrent(StrHashIterator* iter) {
    if (iter != nullptr) _zarnHash_RemoveCurrent(&iter->iter);
}

zarn_uint _zarnStrHash_Count(const StrHash* hash) {
    // nU is read straight from the table, and a missing table counts as empty.
    return hash != nullptr ? hash->table.nU : 0;
}

}  // namespace qen
