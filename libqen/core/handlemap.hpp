// The handle tables' map from handle number to object: open addressing with linear probing, 0
// marking a free slot (no handle is 0). Numbers are handed out in sequence, so the number itself
// spreads them over the slots, and a registration costs no allocation once the table has grown
// to the handles alive at once. Growth throws std::bad_alloc and leaves the map as it was.
// No lock: the owner guards it.
#pragma once

#include <cstddef>
#include <vector>

#include "zarn/types.h"

namespace qen {

class HandleMap {
  public:
    void reserve(std::size_t count) {
        std::size_t want = 8;
        while (want < 2 * count) want *= 2;
        if (want > slots_.size()) rehash(want);
    }
    void* find(zarn_uint key) const {
        if (slots_.empty()) return nullptr;
        for (std::size_t i = key & mask_;; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return slots_[i].value;
            if (slots_[i].key == 0) return nullptr;
        }
    }
    bool contains(zarn_uint key) const { return find(key) != nullptr; }
    // False when the number is taken already (the entry stays as it was).
    bool emplace(zarn_uint key, void* value) {
        if (2 * (count_ + 1) > slots_.size()) rehash(slots_.empty() ? 8 : 2 * slots_.size());
        std::size_t i = key & mask_;
        for (; slots_[i].key != 0; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return false;
        }
        slots_[i] = Slot{key, value};
        ++count_;
        return true;
    }
    // Removes the entry of `key` when it names `value`.
    void eraseIf(zarn_uint key, const void* value) {
        if (slots_.empty()) return;
        std::size_t i = key & mask_;
        for (; slots_[i].key != key; i = (i + 1) & mask_) {
            if (slots_[i].key == 0) return;
        }
        if (slots_[i].value != value) return;
        // Entries after the gap that could not sit in their own slot move back into it, so that
        // every entry stays reachable from its slot without marks for removed entries.
        for (std::size_t j = (i + 1) & mask_; slots_[j].key != 0; j = (j + 1) & mask_) {
            const std::size_t home = slots_[j].key & mask_;
            const bool between = i <= j ? (i < home && home <= j) : (i < home || home <= j);
            if (!between) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = Slot{};
        --count_;
    }

  private:
    struct Slot {
        zarn_uint key = 0;
        void* value = nullptr;
    };
    void rehash(std::size_t size) {
        std::vector<Slot> fresh(size);
        const std::size_t mask = size - 1;
        for (const Slot& slot : slots_) {
            if (slot.key == 0) continue;
            std::size_t i = slot.key & mask;
            while (fresh[i].key != 0) i = (i + 1) & mask;
            fresh[i] = slot;
        }
        slots_.swap(fresh);
        mask_ = mask;
    }
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
};

}  // namespace qen
