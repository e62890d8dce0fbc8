// Chained hash table keyed by byte strings. A key's slot is keyHash & mask; new entries go to the
// head of their chain; growth doubles the slots when a new key arrives while nU >= nA, moving the
// entries slot by slot, each to the head of its new chain. Iteration runs in slot order, each chain
// from its head: callers write properties and map fields out in exactly this order.
// No lock: the owner guards the table.
#include "hash.hpp"

#include <cstdint>
#include <cstring>

#include "mem.hpp"

namespace qen {

namespace {

// Tag passed to the traced allocator for allocations and frees made on this file's own account;
// entry and key allocations in Set pass the caller's file and line instead.
constexpr const char* kFile = "libqen/hash";

// Smallest power of two not below n (n >= 1, n <= 2^31).
zarn_uint roundSlots(zarn_uint n) {
    // For example, n = 5 gives 1, 2, 4, 8 and returns 8; since n is at most 2^31, the shift never
    // goes past 2^31.
    zarn_uint s = 1;
    while (s < n) s <<= 1;
    return s;
}

// Resolves the text rule: length 0 with a key means strlen + 1. False for an unusable key.
bool keyLength(const void* key, zarn_uint* keyLen) {
    // A null key is accepted only with length 0. That entry then matches by length alone, because
    // findLink skips memcmp when keyLen is 0.
    if (key == nullptr) return *keyLen == 0;
    if (*keyLen == 0) {
        // The terminating NUL is counted and compared, so "ab" becomes a 3-byte key.
        size_t n = std::strlen(static_cast<const char*>(key)) + 1;
        if (n > kHashKeyLenMask) return false;
        *keyLen = static_cast<zarn_uint>(n);
    }
    // An explicit length must fit the 31 bits below the kHashKeyOwned flag.
    return *keyLen <= kHashKeyLenMask;
}

// Applies the text rule and computes a missing hash. False for an unusable key.
bool resolveKey(const void* key, zarn_uint* keyLen, zarn_uint* keyHash) {
    if (!keyLength(key, keyLen)) return false;
    // _zarnHash_KeyHash never returns 0, which leaves 0 free to mean "compute it". A nonzero hash
    // from the caller is used as given, and it must match what the key's other users pass.
    if (*keyHash == 0) *keyHash = _zarnHash_KeyHash(key, *keyLen);
    return true;
}

// The link that points at the matching entry (or at the null that ends its chain).
HashEntry** findLink(const Hash* hash, const void* key, zarn_uint keyLen, zarn_uint keyHash) {
    // The hash only picks the chain. Entries are matched on length and bytes, not on their stored
    // keyHash.
    HashEntry** link = &hash->slots[keyHash & hash->mask];
    for (; *link != nullptr; link = &(*link)->next) {
        const HashEntry* e = *link;
        // The owned bit is masked off so that a copied key still matches by its true length.
        if ((e->keyLen & kHashKeyLenMask) == keyLen &&
            (keyLen == 0 || std::memcmp(e->key, key, keyLen) == 0)) {
            return link;
        }
    }
    // Returning the link rather than the entry lets RemoveEx unlink without walking the chain
    // again.
    return link;
}

// The first slot array of a table made by hashInitWithEntries lives behind its spare entries.
bool slotsWithSpare(const Hash* hash) {
    // hashInitWithEntries places the first slot array right after the spare entries, in the same
    // block. It must not be freed on its own, and the test stops matching once grow has replaced
    // the slots.
    return hash->spare != nullptr && hash->slots == reinterpret_cast<HashEntry**>(hash->spare + hash->spareCount);
}

bool isSpare(const Hash* hash, const HashEntry* e) {
    // The address-range test tells pooled entries, which are recycled, apart from singly allocated
    // ones, which are freed.
    const auto at = reinterpret_cast<uintptr_t>(e);
    const auto first = reinterpret_cast<uintptr_t>(hash->spare);
    return hash->spare != nullptr && at >= first && at < first + hash->spareCount * sizeof(HashEntry);
}

void freeEntry(Hash* hash, HashEntry* e) {
    // An owned key copy is freed in both cases. A spare entry is then pushed back on spareFree for
    // reuse.
    if ((e->keyLen & kHashKeyOwned) != 0) _zarnMem_Free_traced(const_cast<void*>(e->key), kFile, __LINE__);
    if (isSpare(hash, e)) {
        e->next = hash->spareFree;
        hash->spareFree = e;
        return;
    }
    _zarnMem_Free_traced(e, kFile, __LINE__);
}

HashEntry* newEntry(Hash* hash, const char* file, int line) {
    // Spare entries are used first. Only after they run out does an entry come from the allocator,
    // traced to the caller's file and line.
    if (HashEntry* e = hash->spareFree; e != nullptr) {
        hash->spareFree = e->next;
        return e;
    }
    return static_cast<HashEntry*>(_zarnMem_Malloc_traced(sizeof(HashEntry), ZARN_TRUE, file, line));
}

// Doubles the slots. A failed allocation leaves the table as it is (insertion goes on there).
void grow(Hash* hash, const char* file, int line) {
    // A table above 2^30 slots stops growing, so the slot count never exceeds 2^31.
    if (hash->nA > 0x40000000u) return;
    zarn_uint newSlots = hash->nA * 2;
    auto** slots =
        static_cast<HashEntry**>(_zarnMem_Calloc_traced(newSlots, sizeof(HashEntry*), ZARN_TRUE, file, line));
    // Failure is silent: the caller links into the old slots, and chains grow longer instead.
    if (slots == nullptr) return;
    zarn_uint newMask = newSlots - 1;
    // Each entry's stored keyHash picks its new slot, so no key bytes are read. Because each entry
    // is pushed at the head, entries of one old chain that land together come out reversed, which
    // changes iteration order.
    for (zarn_uint i = 0; i < hash->nA; ++i) {
        for (HashEntry* e = hash->slots[i]; e != nullptr;) {
            HashEntry* next = e->next;
            HashEntry** head = &slots[e->keyHash & newMask];
            e->next = *head;
            *head = e;
            e = next;
        }
    }
    // A first slot array inside the spare block is freed later, together with that block.
    if (!slotsWithSpare(hash)) _zarnMem_Free_traced(hash->slots, kFile, __LINE__);
    hash->slots = slots;
    hash->nA = newSlots;
    hash->mask = newMask;
}

}  // namespace

zarn_status hashInitInPlace(Hash* hash, zarn_uint numSlots) {
    // The cap at 2^31 keeps roundSlots within 32 bits.
    if (hash == nullptr || numSlots == 0 || numSlots > 0x80000000u) return ZARN_INVALID_ARG;
    // For example, 5 rounds up to 8 slots with mask 7.
    zarn_uint slots = roundSlots(numSlots);
    hash->slots = static_cast<HashEntry**>(
        _zarnMem_Calloc_traced(slots, sizeof(HashEntry*), ZARN_TRUE, kFile, __LINE__));
    if (hash->slots == nullptr) return ZARN_NO_MEMORY;
    hash->nA = slots;
    hash->nU = 0;
    hash->mask = slots - 1;
    hash->spare = nullptr;
    hash->spareCount = 0;
    hash->spareFree = nullptr;
    return ZARN_OK;
}

zarn_status hashInitWithEntries(Hash* hash, zarn_uint numSlots, zarn_uint entryCount) {
    if (hash == nullptr || numSlots == 0 || numSlots > 0x80000000u) return ZARN_INVALID_ARG;
    if (entryCount == 0) return hashInitInPlace(hash, numSlots);
    const zarn_uint slots = roundSlots(numSlots);
    const size_t entryBytes = static_cast<size_t>(entryCount) * sizeof(HashEntry);
    const size_t slotBytes = static_cast<size_t>(slots) * sizeof(HashEntry*);
    // This bounds entryCount so that the entry block stays below 2^31 bytes.
    if (entryCount > kHashKeyLenMask / sizeof(HashEntry)) return ZARN_NO_MEMORY;
    // One allocation holds the entries first and the slot array after them.
    auto* raw = static_cast<unsigned char*>(_zarnMem_Malloc_traced(entryBytes + slotBytes, ZARN_TRUE, kFile, __LINE__));
    if (raw == nullptr) return ZARN_NO_MEMORY;
    auto* spare = reinterpret_cast<HashEntry*>(raw);
    // The spare entries are chained in address order, so newEntry hands out spare[0], spare[1],
    // and so on.
    for (zarn_uint i = 0; i + 1 < entryCount; ++i) spare[i].next = &spare[i + 1];
    spare[entryCount - 1].next = nullptr;
    hash->slots = reinterpret_cast<HashEntry**>(raw + entryBytes);
    // Slots must start null, because findLink and the chain walks stop at null.
    std::memset(hash->slots, 0, slotBytes);
    hash->nA = slots;
    hash->nU = 0;
    hash->mask = slots - 1;
    hash->spare = spare;
    hash->spareCount = entryCount;
    hash->spareFree = spare;
    return ZARN_OK;
}

void hashReleaseInPlace(Hash* hash, void (*eachItem)(void* item)) {
    if (hash == nullptr || hash->slots == nullptr) return;
    for (zarn_uint i = 0; i < hash->nA; ++i) {
        for (HashEntry* e = hash->slots[i]; e != nullptr;) {
            HashEntry* next = e->next;
            // eachItem sees each item before its entry and key are freed, so it must not touch the
            // table.
            if (eachItem != nullptr) eachItem(e->item);
            if ((e->keyLen & kHashKeyOwned) != 0) _zarnMem_Free_traced(const_cast<void*>(e->key), kFile, __LINE__);
            // Spare entries go with their allocation below.
            if (!isSpare(hash, e)) _zarnMem_Free_traced(e, kFile, __LINE__);
            e = next;
        }
    }
    if (!slotsWithSpare(hash)) _zarnMem_Free_traced(hash->slots, kFile, __LINE__);
    _zarnMem_Free_traced(hash->spare, kFile, __LINE__);
    hash->slots = nullptr;
    hash->spare = nullptr;
    hash->spareFree = nullptr;
    // The record is zeroed, so a second release returns early on the null slots.
    hash->nA = hash->nU = hash->mask = hash->spareCount = 0;
}

Hash* _zarnHash_Create(zarn_uint numSlots) {
    if (numSlots == 0) return nullptr;
    auto* hash = static_cast<Hash*>(_zarnMem_Malloc_traced(sizeof(Hash), ZARN_TRUE, kFile, __LINE__));
    if (hash == nullptr) return nullptr;
    // The record is freed again when the slots cannot be allocated, so no half-made table is
    // returned.
    if (hashInitInPlace(hash, numSlots) != ZARN_OK) {
        _zarnMem_Free_traced(hash, kFile, __LINE__);
        return nullptr;
    }
    return hash;
}

void _zarnHash_Destroy(Hash* hash) {
    if (hash == nullptr) return;
    // No eachItem is passed, so items are left to their owners.
    hashReleaseInPlace(hash);
    _zarnMem_Free_traced(hash, kFile, __LINE__);
}

zarn_uint _zarnHash_KeyHash(const void* key, zarn_uint keyLen) {
    if (key == nullptr || keyLen == 0) return 0xFFFFFFFFu;
    const auto* b = static_cast<const zarn_ubyte*>(key);
    zarn_uint h = 0;
    zarn_uint i = 0;
    // Bytes are taken in big-endian pairs, with unsigned wraparound. For "ab\0" (length 3): the
    // pair 0x6162 gives h = 24930, then the odd byte 0 gives h = 24930 * 39 + 0 = 972270.
    for (; i + 1 < keyLen; i += 2) h = h * 39 + ((zarn_uint{b[i]} << 8) | b[i + 1]);
    if (i < keyLen) h = h * 39 + b[i];
    // 0 is remapped because it means "compute the hash" to every caller.
    return h == 0 ? 0xFFFFFFFFu : h;
}

zarn_bool _zarnHash_ContainsKey(const Hash* hash, const void* key, zarn_uint keyLen, zarn_uint keyHash) {
    // An unusable key reports false, the same as an absent one.
    if (hash == nullptr || !resolveKey(key, &keyLen, &keyHash)) return ZARN_FALSE;
    return *findLink(hash, key, keyLen, keyHash) != nullptr ? ZARN_TRUE : ZARN_FALSE;
}

void* _zarnHash_Get(const Hash* hash, const void* key, zarn_uint keyLen, zarn_uint keyHash) {
    if (hash == nullptr || !resolveKey(key, &keyLen, &keyHash)) return nullptr;
    HashEntry* e = *findLink(hash, key, keyLen, keyHash);
    return e != nullptr ? e->item : nullptr;
}

zarn_status _zarnHash_SetExReal(Hash* hash, const void* key, zarn_uint keyLen, zarn_uint keyHash,
                                zarn_bool copyKey, void* item, void** existing, const char* file, int line) {
    // *existing is cleared first, so it is null on every error return.
    if (existing != nullptr) *existing = nullptr;
    if (hash == nullptr || !resolveKey(key, &keyLen, &keyHash)) return ZARN_INVALID_ARG;
    // A null key has nothing to copy, even when copyKey is set.
    bool copy = copyKey != ZARN_FALSE && key != nullptr;

    HashEntry* present = *findLink(hash, key, keyLen, keyHash);
    if (present != nullptr) {
        // An entry that already owns a copy keeps it. Otherwise its key pointer is replaced with a
        // fresh copy or with the caller's new pointer, and the bytes are the same either way.
        if ((present->keyLen & kHashKeyOwned) == 0) {
            if (copy) {
                void* k = _zarnMem_Malloc_traced(keyLen, ZARN_TRUE, file, line);
                // On failure both the entry's key and its item stay as they were.
                if (k == nullptr) return ZARN_NO_MEMORY;
                std::memcpy(k, key, keyLen);
                present->key = k;
                present->keyLen = keyLen | kHashKeyOwned;
            } else {
                present->key = key;
            }
        }
        if (existing != nullptr) *existing = present->item;
        present->item = item;
        return ZARN_OK;
    }

    // Entry and key copy first, so that a failure leaves the table exactly as it was.
    HashEntry* e = newEntry(hash, file, line);
    if (e == nullptr) return ZARN_NO_MEMORY;
    e->keyLen = keyLen;
    e->key = key;
    if (copy) {
        void* k = _zarnMem_Malloc_traced(keyLen, ZARN_TRUE, file, line);
        if (k == nullptr) {
            // The owned bit is not set yet, so freeEntry releases only the entry, to the spare
            // list or the allocator.
            e->keyLen = 0;
            freeEntry(hash, e);
            return ZARN_NO_MEMORY;
        }
        std::memcpy(k, key, keyLen);
        e->key = k;
        e->keyLen |= kHashKeyOwned;
    }
    e->keyHash = keyHash;
    e->item = item;
    // Growth is checked before linking. For example, with 8 slots and 8 entries, the 9th insertion
    // doubles the table to 16. The slot is chosen after growth, with the new mask.
    if (hash->nU >= hash->nA) grow(hash, file, line);
    HashEntry** head = &hash->slots[keyHash & hash->mask];
    e->next = *head;
    *head = e;
    ++hash->nU;
    return ZARN_OK;
}

zarn_status _zarnHash_SetReal(Hash* hash, const void* key, zarn_uint keyLen, zarn_uint keyHash,
                              zarn_bool copyKey, void* item, const char* file, int line) {
    return _zarnHash_SetExReal(hash, key, keyLen, keyHash, copyKey, item, nullptr, file, line);
}

zarn_status _zarnHash_Set(Hash* hash, const void* key, zarn_uint keyLen, zarn_uint keyHash, zarn_bool copyKey,
                          void* item) {
    return _zarnHash_SetExReal(hash, key, keyLen, keyHash, copyKey, item, nullptr, nullptr, 0);
}

zarn_status _zarnHash_SetEx(Hash* hash, const void* key, zarn_uint keyLen, zarn_uint keyHash,
                            zarn_bool copyKey, void* item, void** existing) {
    return _zarnHash_SetExReal(hash, key, keyLen, keyHash, copyKey, item, existing, nullptr, 0);
}

zarn_status _zarnHash_RemoveEx(Hash* hash, const void* key, zarn_uint keyLen, zarn_uint keyHash,
                               void** existing) {
    if (existing != nullptr) *existing = nullptr;
    if (hash == nullptr || !resolveKey(key, &keyLen, &keyHash)) return ZARN_INVALID_ARG;
    HashEntry** link = findLink(hash, key, keyLen, keyHash);
    HashEntry* e = *link;
    if (e == nullptr) return ZARN_NOT_FOUND;
    *link = e->next;
    if (existing != nullptr) *existing = e->item;
    freeEntry(hash, e);
    --hash->nU;
    return ZARN_OK;
}

zarn_status _zarnHash_Remove(Hash* hash, const void* key, zarn_uint keyLen, zarn_uint keyHash) {
    return _zarnHash_RemoveEx(hash, key, keyLen, keyHash, nullptr);
}

void _zarnHash_IteratorInit(Hash* hash, HashIterator* iter) {
    if (iter == nullptr) return;
    // Zeroing starts the scan at slot 0 with no current entry and no pending removal.
    std::memset(iter, 0, sizeof *iter);
    iter->hash = hash;
}

zarn_bool _zarnHash_NextEx(HashIterator* iter, const void** key, zarn_uint* length, void** value) {
    // A released table (null slots) ends iteration at once.
    if (iter == nullptr || iter->hash == nullptr || iter->hash->slots == nullptr) return ZARN_FALSE;
    if (iter->noAdvance) {
        // Removal already made the successor current.
        iter->noAdvance = 0;
    } else if (iter->entry != nullptr) {
        // prev follows the link to the current entry so that RemoveCurrent can unlink it.
        iter->prev = &iter->entry->next;
        iter->entry = iter->entry->next;
    }
    while (iter->entry == nullptr) {
        // Empty slots are skipped. index always names the next slot to scan, so the end is reached
        // after slot nA - 1.
        if (iter->index >= iter->hash->nA) return ZARN_FALSE;
        iter->prev = &iter->hash->slots[iter->index];
        iter->entry = iter->hash->slots[iter->index];
        ++iter->index;
    }
    if (key != nullptr) *key = iter->entry->key;
    // The length is reported with the owned bit masked off.
    if (length != nullptr) *length = iter->entry->keyLen & kHashKeyLenMask;
    if (value != nullptr) *value = iter->entry->item;
    return ZARN_TRUE;
}

zarn_bool _zarnHash_Next(HashIterator* iter, const void** key, void** value) {
    return _zarnHash_NextEx(iter, key, nullptr, value);
}

void _zarnHash_RemoveCurrent(HashIterator* iter) {
    // A second RemoveCurrent without a Next in between does nothing, because noAdvance is still
    // set.
    if (iter == nullptr || iter->hash == nullptr || iter->entry == nullptr || iter->noAdvance) return;
    HashEntry* e = iter->entry;
    *iter->prev = e->next;
    // The successor may be null. In that case the next Next goes on scanning from iter->index.
    iter->entry = e->next;
    freeEntry(iter->hash, e);
    --iter->hash->nU;
    iter->noAdvance = 1;
}

}  // namespace qen
