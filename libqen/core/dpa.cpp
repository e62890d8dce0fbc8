// Dynamic pointer array: a growable slot array of untyped pointers, items at the front.
// No lock: the owner guards it (the tool's hand-off arrays by its hand-off lock).
#include "dpa.hpp"

#include <climits>
#include <cstring>
#include <new>

#include "mem.hpp"

namespace qen {

namespace {
constexpr const char* kFile = "libqen/dpa";
}

Dpa* _zarnDpa_Create(zarn_int initialSlots) {
    // Clamping to one slot keeps nA at least 1, which the doubling in _zarnDpa_Add depends on to
    // make progress.
    if (initialSlots < 1) initialSlots = 1;
    auto* dpa = static_cast<Dpa*>(_zarnMem_Malloc_traced(sizeof(Dpa), ZARN_TRUE, kFile, __LINE__));
    if (dpa == nullptr) return nullptr;
    dpa->a = static_cast<void**>(
        _zarnMem_Calloc_traced(static_cast<size_t>(initialSlots), sizeof(void*), ZARN_TRUE, kFile, __LINE__));
    if (dpa->a == nullptr) {
        // The record is freed when the slot allocation fails, so a null return leaves nothing
        // allocated.
        _zarnMem_Free_traced(dpa, kFile, __LINE__);
        return nullptr;
    }
    dpa->nU = 0;
    dpa->nA = initialSlots;
    return dpa;
}

void _zarnDpa_Destroy(Dpa* dpa) {
    if (dpa == nullptr) return;
    _zarnMem_Free_traced(dpa->a, kFile, __LINE__);
    _zarnMem_Free_traced(dpa, kFile, __LINE__);
}

zarn_status _zarnDpa_Grow(Dpa* dpa, zarn_int growby) {
    if (dpa == nullptr || growby < 1) return ZARN_INVALID_ARG;
    // Tested as a subtraction so the check itself cannot overflow the way nA + growby would.
    if (growby > INT_MAX - dpa->nA) return ZARN_INSUFFICIENT_BUFFER;
    zarn_int newSlots = dpa->nA + growby;
    void* a = _zarnMem_Realloc_traced(dpa->a, static_cast<size_t>(newSlots) * sizeof(void*), ZARN_TRUE, kFile,
                                      __LINE__);
    if (a == nullptr) return ZARN_NO_MEMORY;
    dpa->a = static_cast<void**>(a);
    dpa->nA = newSlots;
    return ZARN_OK;
}

zarn_status _zarnDpa_Add(Dpa* dpa, void* item) {
    if (dpa == nullptr || item == nullptr) return ZARN_INVALID_ARG;
    if (dpa->nU >= dpa->nA) {
        // Grows by nA, so a full array of 4 slots becomes 8.
        zarn_status st = _zarnDpa_Grow(dpa, dpa->nA);
        if (st != ZARN_OK) return st;
    }
    dpa->a[dpa->nU++] = item;
    return ZARN_OK;
}

zarn_status _zarnDpa_AddDpa(Dpa* dpa, const Dpa* other) {
    if (dpa == nullptr || other == nullptr) return ZARN_INVALID_ARG;
    // The count is read before any growth, so appending an array to itself copies only its
    // original items.
    zarn_int count = other->nU;
    if (count <= 0) return ZARN_OK;
    if (count > dpa->nA - dpa->nU) {
        if (count > INT_MAX - dpa->nU) return ZARN_INSUFFICIENT_BUFFER;
        // Grows by the whole count rather than the shortfall, which can leave more free slots than
        // needed.
        zarn_status st = _zarnDpa_Grow(dpa, count);
        if (st != ZARN_OK) return st;
    }
    // other may be dpa itself: its slots are read only after the growth above.
    std::memmove(dpa->a + dpa->nU, other->a, static_cast<size_t>(count) * sizeof(void*));
    dpa->nU += count;
    return ZARN_OK;
}

zarn_status _zarnDpa_AddIndex(Dpa* dpa, void* item, zarn_int i) {
    if (dpa == nullptr || item == nullptr || i < 0 || i > dpa->nU) return ZARN_INVALID_ARG;
    // Appending first secures the room and raises nU; the shift then moves slots i..nU-2 up one
    // and slot i is overwritten. For nU 3 and i 1, two pointers move from slot 1 to slot 2.
    zarn_status st = _zarnDpa_Add(dpa, item);
    if (st != ZARN_OK) return st;
    std::memmove(dpa->a + i + 1, dpa->a + i, static_cast<size_t>(dpa->nU - 1 - i) * sizeof(void*));
    dpa->a[i] = item;
    return ZARN_OK;
}

zarn_status _zarnDpa_SetIndex(Dpa* dpa, void* item, zarn_int i) {
    // Unlike the add functions, a null item is accepted here.
    if (dpa == nullptr || i < 0 || i >= dpa->nU) return ZARN_INVALID_ARG;
    dpa->a[i] = item;
    return ZARN_OK;
}

Dpa* _zarnDpa_Copy(const Dpa* dpa) {
    if (dpa == nullptr) return nullptr;
    Dpa* copy = _zarnDpa_Create(dpa->nU);
    if (copy == nullptr) return nullptr;
    if (dpa->nU > 0) std::memcpy(copy->a, dpa->a, static_cast<size_t>(dpa->nU) * sizeof(void*));
    copy->nU = dpa->nU;
    return copy;
}

zarn_int _zarnDpa_Find(const Dpa* dpa, const void* item) {
    // ~0 is -1. Any miss returns a negative value because nU is never negative, e.g. ~3 is -4 for
    // three items.
    if (dpa == nullptr) return ~0;
    for (zarn_int k = 0; k < dpa->nU; ++k) {
        if (dpa->a[k] == item) return k;
    }
    return ~dpa->nU;
}

zarn_int _zarnDpa_Remove(Dpa* dpa, const void* item) {
    zarn_int k = _zarnDpa_Find(dpa, item);
    if (k < 0) return k;
    // When k is the last item, the copy below assigns that slot to itself and the slot is then
    // cleared.
    --dpa->nU;
    dpa->a[k] = dpa->a[dpa->nU];
    dpa->a[dpa->nU] = nullptr;
    return k;
}

zarn_status _zarnDpa_RemoveIndexOrdered(Dpa* dpa, zarn_int i) {
    if (dpa == nullptr || i < 0 || i >= dpa->nU) return ZARN_INVALID_ARG;
    // For nU 4 and i 1, slots 2 and 3 move down to 1 and 2, and slot 3 is then cleared.
    std::memmove(dpa->a + i, dpa->a + i + 1, static_cast<size_t>(dpa->nU - 1 - i) * sizeof(void*));
    --dpa->nU;
    dpa->a[dpa->nU] = nullptr;
    return ZARN_OK;
}

}  // namespace qen
