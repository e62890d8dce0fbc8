// Long hash: chained table keyed by signed 64-bit integers (a session's delivered and redelivered
// message sets). Setting a present key replaces its value; growth doubles up to 2^20 slots and a
// failed growth lets the insertion go on in the old slots. Entries come from the table's pool when
// it has one (none in this library), else from the traced allocator.
// No lock: the owner guards the table.
#include "longhash.hpp"

#include "inthash_impl.hpp"
#include "mem.hpp"
#include "pool.hpp"

namespace qen {

namespace {

constexpr const char* kFile = "libqen/longhash";
constexpr zarn_uint kGrowthLimit = 1048576;
constexpr zarn_int kMaxSlots = 1073741822;

LongHashEntry* newEntry(LongHash* hash) {
    if (hash->pool != nullptr) {
        if (void* chunk = _zarnPool_GetReal(hash->pool, kFile, __LINE__); chunk != nullptr) {
            return static_cast<LongHashEntry*>(chunk);  // its block field is set by the pool
        }
    }
    auto* e = static_cast<LongHashEntry*>(
        _zarnMem_Malloc_traced(sizeof(LongHashEntry), ZARN_TRUE, kFile, __LINE__));
    if (e != nullptr) e->block = nullptr;
    return e;
}

void freeEntry(LongHash* hash, LongHashEntry* e) {
    if (e == nullptr) return;
    if (e->block != nullptr)
        _zarnPool_Return(hash->pool, e);
    else
        _zarnMem_Free_traced(e, kFile, __LINE__);
}

}  // namespace

LongHash* _zarnLongHash_Create(zarn_int numSlots) {
    if (numSlots < 1 || numSlots > kMaxSlots) return nullptr;
    return inthash::create<LongHash, LongHashEntry>(static_cast<zarn_ulong>(numSlots), kFile);
}

zarn_status _zarnLongHash_Get(const LongHash* hash, zarn_long key, void** value) {
    if (hash == nullptr) return ZARN_INVALID_ARG;
    LongHashEntry* e = *inthash::findLink(hash, key);
    if (e == nullptr) return ZARN_NOT_FOUND;
    if (value != nullptr) *value = e->value;
    return ZARN_OK;
}

zarn_status _zarnLongHash_SetEx(LongHash* hash, zarn_long key, void* value, void** oldValue) {
    if (oldValue != nullptr) *oldValue = nullptr;
    if (hash == nullptr) return ZARN_INVALID_ARG;
    if (LongHashEntry* e = *inthash::findLink(hash, key); e != nullptr) {
        if (oldValue != nullptr) *oldValue = e->value;
        e->value = value;
        return ZARN_OK;
    }
    LongHashEntry* e = newEntry(hash);
    if (e == nullptr) return ZARN_NO_MEMORY;
    if (hash->nU >= hash->nA) {
        // A failed growth is not an error: the chains lengthen instead.
        (void)inthash::grow<LongHash, LongHashEntry>(hash, kGrowthLimit, kFile);
    }
    e->key = key;
    e->value = value;
    LongHashEntry** head = inthash::slotOf(hash, inthash::lowBits(key));
    e->next = *head;
    *head = e;
    ++hash->nU;
    return ZARN_OK;
}

zarn_status _zarnLongHash_RemoveEx(LongHash* hash, zarn_long key, void** value) {
    if (value != nullptr) *value = nullptr;
    if (hash == nullptr) return ZARN_INVALID_ARG;
    LongHashEntry** link = inthash::findLink(hash, key);
    LongHashEntry* e = *link;
    if (e == nullptr) return ZARN_NOT_FOUND;
    *link = e->next;
    if (value != nullptr) *value = e->value;
    freeEntry(hash, e);
    --hash->nU;
    return ZARN_OK;
}

void _zarnLongHash_Empty(LongHash* hash) {
    if (hash == nullptr) return;
    inthash::empty(hash, [hash](LongHashEntry* e) { freeEntry(hash, e); });
}

void _zarnLongHash_Destroy(LongHash* hash) {
    if (hash == nullptr) return;
    _zarnLongHash_Empty(hash);
    _zarnMem_Free_traced(hash->slots, kFile, __LINE__);
    _zarnMem_Free_traced(hash, kFile, __LINE__);
}

void _zarnLongHash_IteratorInit(LongHash* hash, LongHashIterator* iter) {
    inthash::iteratorInit(hash, iter);
}

zarn_bool _zarnLongHash_Next(LongHashIterator* iter, zarn_long* key, void** value) {
    if (!inthash::next(iter)) return ZARN_FALSE;
    if (key != nullptr) *key = iter->entry->key;
    if (value != nullptr) *value = iter->entry->value;
    return ZARN_TRUE;
}

void _zarnLongHash_RemoveCurrent(LongHashIterator* iter) {
    if (iter == nullptr || iter->hash == nullptr) return;
    freeEntry(iter->hash, inthash::removeCurrent(iter));
}

}  // namespace qen
