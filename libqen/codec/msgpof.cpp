// Typed value records: creation, destruction and their record pool. The wire reader, the
// property map and the body kinds make and drop these for every property and field, so the
// records come from a shared, self-locking pool when pools are on.
#include "msgpof.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "mem.hpp"
#include "msg.hpp"
#include "pool.hpp"

namespace qen {

// Pool chunks are sized for this record.
static_assert(sizeof(MsgPOF) == 56, "typed value records are 56 bytes");

namespace {

// The shared record pool, null while pools are off. createEx then allocates records singly and the
// source hands out nothing. Every load uses acquire, so a pool published by createPool's
// compare-exchange is seen fully built.
std::atomic<Pool*> gPofPool{nullptr};

// A record's `block` holding a source block is marked by its lowest bit (pool blocks and heap
// memory are aligned, so a pool block never has it).
constexpr uintptr_t kSourceBlockTag = 1;

// Tells a source-block record from a pool record or a heap record in destroyEx.
bool fromSourceBlock(const void* block) { return (reinterpret_cast<uintptr_t>(block) & kSourceBlockTag) != 0; }

// Records per source block: the first block fits a typical event, later ones grow.
constexpr zarn_int kFirstSourceBlock = 16;
// Block capacities run 16, 32, 64, 128, 256, then stay at 256.
constexpr zarn_int kLargestSourceBlock = 256;

}  // namespace

// One allocation: this header, then `capacity` records. `uses` counts the records handed out and
// not yet destroyed, plus one while it is a source's current block.
struct alignas(MsgPOF) PofRecordSource::Block {
    // Reference count: release frees the whole allocation when it reaches 0.
    zarn_int uses;
    zarn_int capacity;
    // Records placed so far. The next record goes at records() + used, and the block is full at
    // capacity.
    zarn_int used;
    // The static_assert below keeps the records that follow the header aligned for MsgPOF.
    MsgPOF* records() { return reinterpret_cast<MsgPOF*>(this + 1); }

    static Block* make(zarn_int capacity) {
        void* raw = memAlloc(sizeof(Block) + sizeof(MsgPOF) * static_cast<size_t>(capacity));
        if (raw == nullptr) return nullptr;
        // Starts with one use, the source's own hold as its current block.
        return new (raw) Block{1, capacity, 0};
    }
    static void release(Block* b) {
        // The count is a plain integer, so releases of one block must not run at the same time.
        if (--b->uses == 0) memFree(b);
    }
};
static_assert(sizeof(PofRecordSource::Block) % alignof(MsgPOF) == 0, "records follow the block header aligned");

PofRecordSource::~PofRecordSource() {
    // Drops only the source's hold. Records still out keep the block until each one is destroyed.
    if (current_ != nullptr) Block::release(current_);
}

zarn_status PofRecordSource::create(MsgPOF** propOrField, const char* name, zarn_int nameLen, zarn_byte type) {
    if (propOrField == nullptr) return ZARN_INVALID_ARG;
    // Example: the first call makes a 16-record block. The 17th call finds it full and makes a
    // 32-record block.
    if (current_ == nullptr || current_->used == current_->capacity) {
        // Pools off: the caller falls back to _zarnMsgPOF_createEx.
        if (gPofPool.load(std::memory_order_acquire) == nullptr) return ZARN_NO_MEMORY;
        const zarn_int capacity =
            current_ == nullptr ? kFirstSourceBlock
                                : (current_->capacity < kLargestSourceBlock ? 2 * current_->capacity
                                                                            : kLargestSourceBlock);
        Block* fresh = Block::make(capacity);
        if (fresh == nullptr) return ZARN_NO_MEMORY;
        // The old block is released only after the new one exists, so a failed allocation leaves
        // current_ intact. Records already handed out keep the old block alive.
        if (current_ != nullptr) Block::release(current_);
        current_ = fresh;
    }
    // Value-initialised, so data, dataSize, asString and wireFlags start at zero.
    MsgPOF* pof = new (current_->records() + current_->used) MsgPOF{};
    ++current_->used;
    // This use belongs to the record and is dropped in destroyEx.
    ++current_->uses;
    pof->name = const_cast<char*>(name);
    pof->nameLen = nameLen;
    pof->type = type;
    // destroyEx masks this tag off to recover the block header.
    pof->block = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(current_) | kSourceBlockTag);
    *propOrField = pof;
    return ZARN_OK;
}

zarn_status _zarnMsgPOF_createEx(MsgPOF** propOrField, const char* name, zarn_byte type,
                                 zarn_bool makeCopy) {
    if (propOrField == nullptr) {
        return ZARN_INVALID_ARG;
    }
    // Without makeCopy the record takes the caller's pointer as it stands.
    char* ownName = const_cast<char*>(name);
    if (makeCopy && name != nullptr) {
        ownName = memStrdup(name);
        if (ownName == nullptr) {
            return ZARN_NO_MEMORY;
        }
    }
    MsgPOF* pof = nullptr;
    void* block = nullptr;
    if (Pool* pool = gPofPool.load(std::memory_order_acquire); pool != nullptr) {
        pof = static_cast<MsgPOF*>(_zarnPool_Get(pool));
        if (pof != nullptr) {
            // The chunk's `block` is kept and written back unchanged below. destroyEx returns a
            // record with a non-null, untagged block to the pool.
            block = pof->block;
        }
    }
    if (pof == nullptr) {
        pof = static_cast<MsgPOF*>(memAlloc(sizeof(MsgPOF)));
        if (pof == nullptr) {
            // Frees only a copy made here. A name taken as given stays with the caller.
            if (ownName != name) {
                memFree(ownName);
            }
            return ZARN_NO_MEMORY;
        }
    }
    pof->name = ownName;
    // Counts the terminating zero, so "abc" gives 4 and a null name gives 0.
    pof->nameLen = name != nullptr ? static_cast<zarn_int>(std::strlen(name)) + 1 : 0;
    pof->type = type;
    // Every field is set explicitly because a pool chunk may still hold a previous record's
    // contents.
    std::memset(&pof->data, 0, sizeof pof->data);
    pof->dataSize = 0;
    pof->dataIsReferenced = false;
    pof->asString = nullptr;
    pof->wireFlags = 0;
    pof->block = block;
    *propOrField = pof;
    return ZARN_OK;
}

void _zarnMsgPOF_clearValue(MsgPOF* pof) {
    if (pof == nullptr) {
        return;
    }
    // Example: a string read from the wire (kPofWireValue set) or one that is referenced is left
    // alone. Only its pointer is zeroed.
    const bool owned = (pof->wireFlags & kPofWireValue) == 0 && !pof->dataIsReferenced;
    switch (pof->type) {
        case kPofString:
        case kPofBytes:
            if (owned) {
                memFree(pof->data.bytesValue);
            }
            break;
        case kPofMapMsg:
        case kPofStreamMsg:
            if (owned && pof->data.msgValue != nullptr) {
                _zarnMsg_destroy(pof->data.msgValue);
            }
            break;
        case kPofShortArray:
        case kPofIntArray:
        case kPofLongArray:
        case kPofFloatArray:
        case kPofDoubleArray:
            if (owned) {
                memFree(pof->data.arrayValue);
            }
            break;
        default: break;
    }
    // The cached text is always the record's own, whatever the flags say.
    memFree(pof->asString);
    pof->asString = nullptr;
    std::memset(&pof->data, 0, sizeof pof->data);
    pof->type = kPofNull;
    pof->dataSize = 0;
    pof->dataIsReferenced = false;
    // Clears only the value's wire bit, because the name and its kPofWireName stay.
    pof->wireFlags &= static_cast<zarn_ubyte>(~kPofWireValue);
}

void _zarnMsgPOF_destroyEx(MsgPOF* pof) {
    if (pof == nullptr) {
        return;
    }
    _zarnMsgPOF_clearValue(pof);
    if ((pof->wireFlags & kPofWireName) == 0) {
        memFree(pof->name);
    }
    pof->name = nullptr;
    if (fromSourceBlock(pof->block)) {
        auto* b = reinterpret_cast<PofRecordSource::Block*>(reinterpret_cast<uintptr_t>(pof->block) &
                                                             ~kSourceBlockTag);
        // Cleared before release, since release may free the memory this record lives in.
        pof->block = nullptr;
        PofRecordSource::Block::release(b);
    } else if (pof->block != nullptr) {
        _zarnPool_Return(gPofPool.load(std::memory_order_acquire), pof);
    } else {
        memFree(pof);
    }
}

zarn_int _zarnMsgPOF_wireRefCount(const MsgPOF* pof) {
    if (pof == nullptr) {
        return 0;
    }
    // Example: both bits set gives 2.
    return ((pof->wireFlags & kPofWireName) != 0 ? 1 : 0) +
           ((pof->wireFlags & kPofWireValue) != 0 ? 1 : 0);
}

zarn_status _zarnMsgPOF_createPool(zarn_int poolSize, zarn_int maxBlocks) {
    // Calling it again when a pool already exists does nothing and returns ZARN_OK.
    if (gPofPool.load(std::memory_order_acquire) != nullptr) {
        return ZARN_OK;
    }
    Pool* pool = _zarnPool_Create(static_cast<zarn_uint>(poolSize > 0 ? poolSize : 100),
                                  static_cast<zarn_uint>(maxBlocks > 0 ? maxBlocks : 0),
                                  sizeof(MsgPOF), offsetof(MsgPOF, block), nullptr, nullptr,
                                  ZARN_TRUE, ZARN_FALSE);
    if (pool == nullptr) {
        return ZARN_NO_MEMORY;
    }
    Pool* expected = nullptr;
    // When two callers race, the loser destroys its own pool. Both return ZARN_OK.
    if (!gPofPool.compare_exchange_strong(expected, pool, std::memory_order_acq_rel)) {
        _zarnPool_Destroy(pool);
    }
    return ZARN_OK;
}

void _zarnMsgPOF_destroyPool() {
    // The global is set to null first, so later createEx calls allocate records singly.
    _zarnPool_Destroy(gPofPool.exchange(nullptr, std::memory_order_acq_rel));
}

}  // namespace qen
