// The chained table shared by the integer-keyed hashes (unsigned-int, int, long): the slot of a key
// is its low 32 bits & mask, entries go to the head of their chain, growth doubles the slots and
// moves the entries slot by slot, each to the head of its new chain. Each table supplies its own
// record types (nA, nU, mask, slots; entries next, value, key) and its policies.
// Private to uinthash.cpp and longhash.cpp. No lock: the owner guards the tables.
#pragma once

#include <cstring>
#include <new>

#include "mem.hpp"
#include "zarn/status.h"
#include "zarn/types.h"

namespace qen::inthash {

template <class K>
zarn_uint lowBits(K key) {
    return static_cast<zarn_uint>(static_cast<zarn_ulong>(key));
}

inline zarn_uint roundSlots(zarn_ulong n) {
    zarn_ulong s = 1;
    while (s < n) s <<= 1;
    return static_cast<zarn_uint>(s);
}

// A table of numSlots (1..2^31) rounded up to a power of two, or null.
template <class Table, class Entry>
Table* create(zarn_ulong numSlots, const char* file) {
    zarn_uint slots = roundSlots(numSlots);
    auto* t = static_cast<Table*>(_zarnMem_Calloc_traced(1, sizeof(Table), ZARN_TRUE, file, __LINE__));
    if (t == nullptr) return nullptr;
    t->slots = static_cast<Entry**>(_zarnMem_Calloc_traced(slots, sizeof(Entry*), ZARN_TRUE, file, __LINE__));
    if (t->slots == nullptr) {
        _zarnMem_Free_traced(t, file, __LINE__);
        return nullptr;
    }
    t->nA = static_cast<decltype(t->nA)>(slots);
    t->nU = 0;
    t->mask = static_cast<decltype(t->mask)>(slots - 1);
    return t;
}

template <class Table>
auto** slotOf(const Table* t, zarn_uint low) {
    return &t->slots[low & static_cast<zarn_uint>(t->mask)];
}

// The link pointing at the entry with key, or at the null ending its chain.
template <class Table, class K>
auto** findLink(const Table* t, K key) {
    auto** link = slotOf(t, lowBits(key));
    while (*link != nullptr && (*link)->key != key) link = &(*link)->next;
    return link;
}

// Doubles the slots while below `limit`; false when the allocation failed (table unchanged).
template <class Table, class Entry>
bool grow(Table* t, zarn_uint limit, const char* file) {
    auto nA = static_cast<zarn_uint>(t->nA);
    if (nA >= limit) return true;
    zarn_uint newSlots = nA * 2;
    auto** slots =
        static_cast<Entry**>(_zarnMem_Calloc_traced(newSlots, sizeof(Entry*), ZARN_TRUE, file, __LINE__));
    if (slots == nullptr) return false;
    zarn_uint newMask = newSlots - 1;
    for (zarn_uint i = 0; i < nA; ++i) {
        for (Entry* e = t->slots[i]; e != nullptr;) {
            Entry* next = e->next;
            Entry** head = &slots[lowBits(e->key) & newMask];
            e->next = *head;
            *head = e;
            e = next;
        }
    }
    _zarnMem_Free_traced(t->slots, file, __LINE__);
    t->slots = slots;
    t->nA = static_cast<decltype(t->nA)>(newSlots);
    t->mask = static_cast<decltype(t->mask)>(newMask);
    return true;
}

// Frees every entry through freeEntry and empties the slots.
template <class Table, class FreeEntry>
void empty(Table* t, FreeEntry freeEntry) {
    auto nA = static_cast<zarn_uint>(t->nA);
    for (zarn_uint i = 0; i < nA; ++i) {
        for (auto* e = t->slots[i]; e != nullptr;) {
            auto* next = e->next;
            freeEntry(e);
            e = next;
        }
        t->slots[i] = nullptr;
    }
    t->nU = 0;
}

template <class Table, class Iter>
void iteratorInit(Table* t, Iter* iter) {
    if (iter == nullptr) return;
    std::memset(static_cast<void*>(iter), 0, sizeof *iter);
    iter->hash = t;
}

// Moves to the next entry in slot order (staying on the successor after a removal).
template <class Iter>
bool next(Iter* iter) {
    if (iter == nullptr || iter->hash == nullptr || iter->hash->slots == nullptr) return false;
    if (iter->noAdvance) {
        iter->noAdvance = 0;
    } else if (iter->entry != nullptr) {
        iter->prev = &iter->entry->next;
        iter->entry = iter->entry->next;
    }
    while (iter->entry == nullptr) {
        if (static_cast<zarn_uint>(iter->index) >= static_cast<zarn_uint>(iter->hash->nA)) return false;
        iter->prev = &iter->hash->slots[iter->index];
        iter->entry = iter->hash->slots[iter->index];
        ++iter->index;
    }
    return true;
}

// Unlinks the current entry, makes its successor current and hands the entry back for freeing;
// null when there is no current entry.
template <class Iter>
auto removeCurrent(Iter* iter) -> decltype(iter->entry) {
    if (iter == nullptr || iter->hash == nullptr || iter->entry == nullptr || iter->noAdvance) return nullptr;
    auto* e = iter->entry;
    *iter->prev = e->next;
    iter->entry = e->next;
    --iter->hash->nU;
    iter->noAdvance = 1;
    return e;
}

}  // namespace qen::inthash
