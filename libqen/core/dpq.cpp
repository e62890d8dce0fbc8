// Double-ended queue on a power-of-two ring buffer. Items run from slot head to slot tail,
// wrapping; middle insertions and removals move the shorter side, end operations move nothing.
// The queue doubles before it would fill its last free slot. No lock: the owner guards it.
#include "dpq.hpp"

#include <cstdint>
#include <cstring>

#include "mem.hpp"

namespace qen {

namespace {

constexpr const char* kFile = "libqen/dpq";

zarn_uint slotAt(const Dpq* q, zarn_uint logical) {
    return (q->head + logical) & q->wMask;
}

int compareItems(_zarnDpq_Compare cmp, const void* item, const void* element) {
    if (cmp != nullptr) return cmp(item, element);
    if (item == element) return 0;
    return reinterpret_cast<uintptr_t>(item) < reinterpret_cast<uintptr_t>(element) ? -1 : 1;
}

// Room for one more item: grows when nU + 1 >= nA.
zarn_status ensureRoom(Dpq* q) {
    if (q->nU + 1 >= q->nA) return _zarnDpq_Grow(q);
    return ZARN_OK;
}

}  // namespace

Dpq* _zarnDpq_Create(zarn_uint size) {
    if (size > 0x80000000u) return nullptr;
    zarn_uint slots = 1;
    while (slots < size) slots <<= 1;
    auto* q = static_cast<Dpq*>(_zarnMem_Malloc_traced(sizeof(Dpq), ZARN_TRUE, kFile, __LINE__));
    if (q == nullptr) return nullptr;
    q->a = static_cast<void**>(_zarnMem_Calloc_traced(slots, sizeof(void*), ZARN_TRUE, kFile, __LINE__));
    if (q->a == nullptr) {
        _zarnMem_Free_traced(q, kFile, __LINE__);
        return nullptr;
    }
    q->nU = 0;
    q->nA = slots;
    q->wMask = slots - 1;
    q->initSize = slots;
    q->head = q->tail = 0;
    return q;
}

void _zarnDpq_Destroy(Dpq* q) {
    if (q == nullptr) return;
    _zarnMem_Free_traced(q->a, kFile, __LINE__);
    _zarnMem_Free_traced(q, kFile, __LINE__);
}

zarn_status _zarnDpq_Grow(Dpq* q) {
    if (q == nullptr) return ZARN_INVALID_ARG;
    if (q->nA > 0x40000000u) return ZARN_NO_MEMORY;
    zarn_uint oldSlots = q->nA;
    zarn_uint newSlots = oldSlots * 2;
    void* a = _zarnMem_Realloc_traced(q->a, static_cast<size_t>(newSlots) * sizeof(void*), ZARN_TRUE, kFile,
                                      __LINE__);
    if (a == nullptr) return ZARN_NO_MEMORY;
    q->a = static_cast<void**>(a);
    if (q->nU > 0 && q->tail < q->head) {
        // The wrapped part (slots 0..tail) moves to just behind the old end.
        std::memcpy(q->a + oldSlots, q->a, static_cast<size_t>(q->tail + 1) * sizeof(void*));
        q->tail = q->head + q->nU - 1;
    }
    q->nA = newSlots;
    q->wMask = newSlots - 1;
    return ZARN_OK;
}

zarn_status _zarnDpq_Push(Dpq* q, void* item) {
    if (q == nullptr) return ZARN_INVALID_ARG;
    if (zarn_status st = ensureRoom(q); st != ZARN_OK) return st;
    if (q->nU > 0) q->tail = (q->tail + 1) & q->wMask;
    q->a[q->tail] = item;
    ++q->nU;
    return ZARN_OK;
}

zarn_status _zarnDpq_PushFirst(Dpq* q, void* item) {
    if (q == nullptr) return ZARN_INVALID_ARG;
    if (zarn_status st = ensureRoom(q); st != ZARN_OK) return st;
    if (q->nU > 0) q->head = (q->head + q->nA - 1) & q->wMask;
    q->a[q->head] = item;
    ++q->nU;
    return ZARN_OK;
}

void* _zarnDpq_Pop(Dpq* q) {
    if (q == nullptr || q->nU == 0) return nullptr;
    void* item = q->a[q->head];
    q->a[q->head] = nullptr;
    if (--q->nU == 0)
        q->head = q->tail = 0;
    else
        q->head = (q->head + 1) & q->wMask;
    return item;
}

void* _zarnDpq_PopLast(Dpq* q) {
    if (q == nullptr || q->nU == 0) return nullptr;
    void* item = q->a[q->tail];
    q->a[q->tail] = nullptr;
    if (--q->nU == 0)
        q->head = q->tail = 0;
    else
        q->tail = (q->tail + q->nA - 1) & q->wMask;
    return item;
}

zarn_int _zarnDpq_Find(const Dpq* q, const void* item) {
    if (q == nullptr) return -1;
    for (zarn_uint i = 0; i < q->nU; ++i) {
        zarn_uint slot = slotAt(q, i);
        if (q->a[slot] == item) return static_cast<zarn_int>(slot);
    }
    return -1;
}

zarn_int _zarnDpq_FindOrdered(const Dpq* q, const void* item, _zarnDpq_Compare cmp) {
    if (q == nullptr || q->nU == 0) return -1;
    // Logical positions: the tail is taken one lap further when the items wrap.
    zarn_long lo = q->head;
    zarn_long hi = q->tail < q->head ? zarn_long{q->tail} + q->nA : zarn_long{q->tail};
    while (lo <= hi) {
        zarn_long mid = (lo + hi) / 2;
        auto slot = static_cast<zarn_uint>(mid) & q->wMask;
        int c = compareItems(cmp, item, q->a[slot]);
        if (c == 0) return static_cast<zarn_int>(slot);
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return ~static_cast<zarn_int>(static_cast<zarn_uint>(lo) & q->wMask);
}

zarn_status _zarnDpq_AddOrdered(Dpq* q, void* item, _zarnDpq_Compare cmp) {
    if (q == nullptr || item == nullptr) return ZARN_INVALID_ARG;
    if (q->nU == 0) return _zarnDpq_PushFirst(q, item);
    // Grow first: slot numbers found below must stay valid for the insertion.
    if (zarn_status st = ensureRoom(q); st != ZARN_OK) return st;
    zarn_int found = _zarnDpq_FindOrdered(q, item, cmp);
    zarn_uint p = static_cast<zarn_uint>(found >= 0 ? found : ~found);
    if (p == q->head) return _zarnDpq_PushFirst(q, item);
    if (p == ((q->tail + 1) & q->wMask)) return _zarnDpq_Push(q, item);

    zarn_uint before = (p - q->head) & q->wMask;  // items ahead of p
    zarn_uint after = q->nU - before;             // items from p to the tail
    if (before >= after) {
        // Items p..tail move one slot on.
        for (zarn_uint i = q->nU; i > before; --i) q->a[slotAt(q, i)] = q->a[slotAt(q, i - 1)];
        q->tail = (q->tail + 1) & q->wMask;
        q->a[p] = item;
    } else {
        // Items head..p-1 move one slot back.
        zarn_uint newHead = (q->head + q->nA - 1) & q->wMask;
        for (zarn_uint i = 0; i < before; ++i) {
            q->a[(newHead + i) & q->wMask] = q->a[slotAt(q, i)];
        }
        q->head = newHead;
        q->a[(p + q->nA - 1) & q->wMask] = item;
    }
    ++q->nU;
    return ZARN_OK;
}

zarn_status _zarnDpq_Remove(Dpq* q, zarn_int position) {
    if (q == nullptr) return ZARN_INVALID_ARG;
    if (q->nU == 0 || position < 0 || static_cast<zarn_uint>(position) >= q->nA) return ZARN_NOT_FOUND;
    auto pos = static_cast<zarn_uint>(position);
    zarn_uint off = (pos - q->head) & q->wMask;
    if (off >= q->nU) return ZARN_NOT_FOUND;
    if (off == 0) {
        _zarnDpq_Pop(q);
        return ZARN_OK;
    }
    if (off == q->nU - 1) {
        _zarnDpq_PopLast(q);
        return ZARN_OK;
    }
    zarn_uint after = q->nU - 1 - off;
    if (off >= after) {
        // Later items move one slot back; the tail retreats.
        for (zarn_uint i = off; i < q->nU - 1; ++i) q->a[slotAt(q, i)] = q->a[slotAt(q, i + 1)];
        q->a[q->tail] = nullptr;
        q->tail = (q->tail + q->nA - 1) & q->wMask;
    } else {
        // Earlier items move one slot on; the head advances.
        for (zarn_uint i = off; i > 0; --i) q->a[slotAt(q, i)] = q->a[slotAt(q, i - 1)];
        q->a[q->head] = nullptr;
        q->head = (q->head + 1) & q->wMask;
    }
    --q->nU;
    return ZARN_OK;
}

void* _zarnDpq_At(const Dpq* q, zarn_uint i) {
    if (q == nullptr || i >= q->nU) return nullptr;
    return q->a[slotAt(q, i)];
}

}  // namespace qen
