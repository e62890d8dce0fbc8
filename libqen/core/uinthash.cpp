// Unsigned-int and int hashes: chained tables keyed by 32-bit integers (handle tables, pending
// requests, a connection's sessions and consumers). A present key is refused; growth doubles up to
// 4,194,304 slots and a failed growth fails the insertion. No lock: the owner guards the tables.
#include "uinthash.hpp"

#include "inthash_impl.hpp"
#include "mem.hpp"

namespace qen {

namespace {

// Allocation tag passed with __LINE__ to the traced allocator on every allocation and free here.
constexpr const char* kFile = "libqen/uinthash";
constexpr zarn_uint kGrowthLimit = 4194304;
constexpr zarn_int kIntMaxSlots = 1073741822;

// findLink yields the link holding the matching entry, or the null end of the key's chain, so one
// dereference decides; *value is written only on success.
template <class Table, class Entry, class K>
zarn_status getImpl(const Table* t, K key, void** value) {
    if (t == nullptr) return ZARN_INVALID_ARG;
    Entry* e = *inthash::findLink(t, key);
    if (e == nullptr) return ZARN_NOT_FOUND;
    if (value != nullptr) *value = e->value;
    return ZARN_OK;
}

template <class Table, class Entry, class K>
zarn_status setImpl(Table* t, K key, void* value) {
    if (t == nullptr) return ZARN_INVALID_ARG;
    // Checked first, so a duplicate key costs no allocation and changes nothing.
    if (*inthash::findLink(t, key) != nullptr) return ZARN_NOT_PERMITTED;
    // Allocated before growing so that a failed growth only has this unlinked entry to free.
    auto* e = static_cast<Entry*>(_zarnMem_Malloc_traced(sizeof(Entry), ZARN_TRUE, kFile, __LINE__));
    if (e == nullptr) return ZARN_NO_MEMORY;
    // Grows when entries reach the slot count: with 8 entries in 8 slots, the ninth insertion
    // grows first.
    if (static_cast<zarn_uint>(t->nU) >= static_cast<zarn_uint>(t->nA) &&
        !inthash::grow<Table, Entry>(t, kGrowthLimit, kFile)) {
        _zarnMem_Free_traced(e, kFile, __LINE__);
        return ZARN_NO_MEMORY;
    }
    e->key = key;
    e->value = value;
    // The slot is taken after any growth, since growth changes the mask: with 16 slots, key 21
    // lands in slot 5 (21 & 15).
    Entry** head = inthash::slotOf(t, inthash::lowBits(key));
    e->next = *head;
    *head = e;
    ++t->nU;
    return ZARN_OK;
}

template <class Table, class Entry, class K>
zarn_status removeImpl(Table* t, K key, void** value) {
    if (t == nullptr) return ZARN_INVALID_ARG;
    // The link is the slot head or the previous entry's next, so writing through it unlinks the
    // entry without a second walk.
    Entry** link = inthash::findLink(t, key);
    Entry* e = *link;
    if (e == nullptr) return ZARN_INVALID_ARG;
    *link = e->next;
    if (value != nullptr) *value = e->value;
    // Only the entry is freed; the value goes back to the caller.
    _zarnMem_Free_traced(e, kFile, __LINE__);
    --t->nU;
    return ZARN_OK;
}

template <class Table>
void destroyImpl(Table* t) {
    if (t == nullptr) return;
    // Entries go first, then the slot array, then the table; stored values are not freed.
    inthash::empty(t, [](auto* e) { _zarnMem_Free_traced(e, kFile, __LINE__); });
    _zarnMem_Free_traced(t->slots, kFile, __LINE__);
    _zarnMem_Free_traced(t, kFile, __LINE__);
}

template <class Iter, class K>
zarn_bool nextImpl(Iter* iter, K* key, void** value) {
    if (!inthash::next(iter)) return ZARN_FALSE;
    // At the end, false is returned and neither out-parameter is written.
    if (key != nullptr) *key = iter->entry->key;
    if (value != nullptr) *value = iter->entry->value;
    return ZARN_TRUE;
}

template <class Iter>
void removeCurrentImpl(Iter* iter) {
    // removeCurrent hands back the unlinked entry, which is freed here without its value.
    _zarnMem_Free_traced(inthash::removeCurrent(iter), kFile, __LINE__);
}

}  // namespace

UIntHash* _zarnUIntHash_Create(zarn_uint numSlots) {
    // 2^31 is the largest power of two a zarn_uint holds, so rounding an accepted count up cannot
    // overflow.
    if (numSlots == 0 || numSlots > 0x80000000u) return nullptr;
    return inthash::create<UIntHash, UIntHashEntry>(numSlots, kFile);
}
zarn_status _zarnUIntHash_Get(const UIntHash* hash, zarn_uint key, void** value) {
    return getImpl<UIntHash, UIntHashEntry>(hash, key, value);
}
zarn_status _zarnUIntHash_Set(UIntHash* hash, zarn_uint key, void* value) {
    return setImpl<UIntHash, UIntHashEntry>(hash, key, value);
}
zarn_status _zarnUIntHash_Remove(UIntHash* hash, zarn_uint key, void** value) {
    return removeImpl<UIntHash, UIntHashEntry>(hash, key, value);
}
void _zarnUIntHash_Destroy(UIntHash* hash) {
    destroyImpl(hash);
}
void _zarnUIntHash_IteratorInit(UIntHash* hash, UIntHashIterator* iter) {
    inthash::iteratorInit(hash, iter);
}
zarn_bool _zarnUIntHash_Next(UIntHashIterator* iter, zarn_uint* key, void** value) {
    return nextImpl(iter, key, value);
}
void _zarnUIntHash_RemoveCurrent(UIntHashIterator* iter) {
    removeCurrentImpl(iter);
}

IntHash* _zarnIntHash_Create(zarn_int numSlots) {
    // Counts outside 1 to 1,073,741,822 are refused; the rest are widened to zarn_ulong.
    if (numSlots < 1 || numSlots > kIntMaxSlots) return nullptr;
    return inthash::create<IntHash, IntHashEntry>(static_cast<zarn_ulong>(numSlots), kFile);
}
zarn_status _zarnIntHash_Get(const IntHash* hash, zarn_int key, void** value) {
    return getImpl<IntHash, IntHashEntry>(hash, key, value);
}
zarn_status _zarnIntHash_Set(IntHash* hash, zarn_int key, void* value) {
    return setImpl<IntHash, IntHashEntry>(hash, key, value);
}
zarn_status _zarnIntHash_Remove(IntHash* hash, zarn_int key, void** value) {
    return removeImpl<IntHash, IntHashEntry>(hash, key, value);
}
void _zarnIntHash_Destroy(IntHash* hash) {
    destroyImpl(hash);
}
void _zarnIntHash_IteratorInit(IntHash* hash, IntHashIterator* iter) {
    inthash::iteratorInit(hash, iter);
}
zarn_bool _zarnIntHash_Next(IntHashIterator* iter, zarn_int* key, void** value) {
    return nextImpl(iter, key, value);
}
void _zarnIntHash_RemoveCurrent(IntHashIterator* iter) {
    removeCurrentImpl(iter);
}

}  // namespace qen
