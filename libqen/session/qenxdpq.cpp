// Consumer priority queue: member consumers filed in ten priority lists and an "empty" list, with
// the highest non-empty priority tracked for dispatch. Threads: the session's dispatcher and the
// threads that post messages or change consumers. Locks: XDPQ::lock (recursive) is held in every
// operation, inside the session's locks.
#include "qenxdpq.hpp"

#include <atomic>
#include <new>

#include "mem.hpp"

namespace qen {

namespace {

constexpr const char* kFile = "libqen/qenxdpq";
constexpr zarn_uint kAddListSize = 32;
constexpr zarn_uint kRepositionListSize = 2;

std::atomic<zarn_int (*)(MsgConsumer*)> gGetPriority{nullptr};
std::atomic<Dpq** (*)(MsgConsumer*)> gDpqList{nullptr};

zarn_int priorityOf(MsgConsumer* c) {
    auto fn = gGetPriority.load(std::memory_order_acquire);
    zarn_int p = fn != nullptr ? fn(c) : -1;
    return p >= 0 && p < kXDPQPriorities ? p : (p < 0 ? -1 : kXDPQPriorities - 1);
}

// The consumer's DPQList field, or null when the consumer code installed no access.
Dpq** listField(MsgConsumer* c) {
    auto fn = gDpqList.load(std::memory_order_acquire);
    return fn != nullptr ? fn(c) : nullptr;
}

// The list for priority p (the "empty" list for -1), created with `size` slots when missing.
Dpq* listFor(XDPQ* q, zarn_int p, zarn_uint size) {
    if (p < 0) return q->empty;
    if (q->lists[p] == nullptr) q->lists[p] = _zarnDpq_Create(size);
    return q->lists[p];
}

void recomputeMax(XDPQ* q) {
    q->max_priority = -1;
    for (zarn_int p = kXDPQPriorities - 1; p >= 0; --p) {
        if (q->lists[p] != nullptr && q->lists[p]->nU > 0) {
            q->max_priority = p;
            return;
        }
    }
}

// Takes the consumer out of list (if it is there).
void takeOut(Dpq* list, MsgConsumer* c) {
    if (list == nullptr) return;
    zarn_int pos = _zarnDpq_Find(list, c);
    if (pos >= 0) _zarnDpq_Remove(list, pos);
}

// Re-files a member. Locks: q->lock held.
zarn_status reposition(XDPQ* q, MsgConsumer* c, Dpq** field, bool addMode) {
    Dpq* current = *field;
    zarn_int p = priorityOf(c);
    Dpq* target = listFor(q, p, kRepositionListSize);
    if (target == nullptr) return ZARN_NO_MEMORY;
    if (p >= 0 && target == current && !addMode && _zarnDpq_Find(current, c) >= 0) return ZARN_OK;
    // Make room before taking the consumer out, so a failure leaves it where it was.
    if (target != current && target->nU + 1 >= target->nA) {
        if (zarn_status st = _zarnDpq_Grow(target); st != ZARN_OK) return st;
    }
    takeOut(current, c);
    zarn_status st = _zarnDpq_Push(target, c);
    if (st != ZARN_OK) return st;
    *field = target;
    recomputeMax(q);
    return ZARN_OK;
}

}  // namespace

void xdpqSetMemberOps(const XDPQMemberOps& ops) {
    gGetPriority.store(ops.getPriority, std::memory_order_release);
    gDpqList.store(ops.dpqList, std::memory_order_release);
}

zarn_status _zarnxDPQ_create(XDPQ** q) {
    if (q == nullptr) return ZARN_INVALID_ARG;
    *q = nullptr;
    void* raw = _zarnMem_Malloc_traced(sizeof(XDPQ), ZARN_TRUE, kFile, __LINE__);
    if (raw == nullptr) return ZARN_NO_MEMORY;
    auto* x = new (raw) XDPQ();
    for (auto& list : x->lists) list = nullptr;
    x->mcount = 0;
    x->max_priority = -1;
    x->empty = _zarnDpq_Create(kAddListSize);
    if (x->empty == nullptr) {
        _zarnxDPQ_destroy(x);
        return ZARN_NO_MEMORY;
    }
    *q = x;
    return ZARN_OK;
}

void _zarnxDPQ_destroy(XDPQ* q) {
    if (q == nullptr) return;
    for (Dpq* list : q->lists) _zarnDpq_Destroy(list);
    _zarnDpq_Destroy(q->empty);
    q->~XDPQ();
    _zarnMem_Free_traced(q, kFile, __LINE__);
}

zarn_int _zarnxDPQ_size(XDPQ* q) {
    if (q == nullptr) return 0;
    std::scoped_lock lock(q->lock);
    return q->mcount;
}

zarn_status _zarnxDPQ_clear(XDPQ* q) {
    if (q == nullptr) return ZARN_INVALID_ARG;
    std::scoped_lock lock(q->lock);
    Dpq* all[kXDPQPriorities + 1];
    for (int p = 0; p < kXDPQPriorities; ++p) all[p] = q->lists[p];
    all[kXDPQPriorities] = q->empty;
    for (Dpq* list : all) {
        while (list != nullptr && list->nU > 0) _zarnDpq_Pop(list);
    }
    // Nothing is waiting in any list any more; members come back through positionMember.
    q->max_priority = -1;
    return ZARN_OK;
}

zarn_status _zarnxDPQ_add(XDPQ* q, MsgConsumer* consumer) {
    if (q == nullptr || consumer == nullptr) return ZARN_INVALID_ARG;
    Dpq** field = listField(consumer);
    if (field == nullptr) return ZARN_INVALID_ARG;
    std::scoped_lock lock(q->lock);
    // Filing a member twice would leave a stale entry behind once it is removed.
    if (*field != nullptr) return reposition(q, consumer, field, false);
    zarn_int p = priorityOf(consumer);
    Dpq* list = listFor(q, p, kAddListSize);
    if (list == nullptr) return ZARN_NO_MEMORY;
    if (zarn_status st = _zarnDpq_Push(list, consumer); st != ZARN_OK) return st;
    *field = list;
    ++q->mcount;
    if (p > q->max_priority) q->max_priority = p;
    return ZARN_OK;
}

zarn_status _zarnxDPQ_remove(XDPQ* q, MsgConsumer* consumer) {
    if (q == nullptr || consumer == nullptr) return ZARN_INVALID_ARG;
    Dpq** field = listField(consumer);
    if (field == nullptr) return ZARN_INVALID_ARG;
    std::scoped_lock lock(q->lock);
    if (*field == nullptr) return ZARN_INVALID_ARG;
    takeOut(*field, consumer);
    *field = nullptr;
    --q->mcount;
    recomputeMax(q);
    return ZARN_OK;
}

zarn_status _zarnxDPQ_positionMember(XDPQ* q, MsgConsumer* consumer, zarn_bool addMode) {
    if (q == nullptr || consumer == nullptr) return ZARN_INVALID_ARG;
    Dpq** field = listField(consumer);
    if (field == nullptr) return ZARN_INVALID_ARG;
    std::scoped_lock lock(q->lock);
    if (*field == nullptr) return ZARN_OK;
    return reposition(q, consumer, field, addMode != ZARN_FALSE);
}

zarn_status _zarnxDPQ_getConsumer(XDPQ* q, MsgConsumer** consumer) {
    if (q == nullptr || consumer == nullptr) return ZARN_INVALID_ARG;
    std::scoped_lock lock(q->lock);
    *consumer = nullptr;
    if (q->mcount > 0 && q->max_priority >= 0 && q->lists[q->max_priority] != nullptr) {
        *consumer = static_cast<MsgConsumer*>(_zarnDpq_At(q->lists[q->max_priority], 0));
    }
    return ZARN_OK;
}

}  // namespace qen
