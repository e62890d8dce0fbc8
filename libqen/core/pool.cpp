// Record pools: blocks of fixed-size chunks with a free chain per block. Blocks with a free chunk
// sit on blockList, blocks whose chunks are all handed out on emptyBlockList. Large blocks are
// mapped from the operating system. A destroyed pool with chunks still out lives on until the
// last of them comes back, so late returns never touch freed memory.
// Threads: any, for a locked pool. Locks: Pool::lock guards the lists, the counts and `inList`
// moves; PoolBlock::getLock guards a block's free chain and `checkRefCount`. Order: pool lock,
// then block lock; a returner that holds a block lock and needs the pool lock lets go of the
// block first and announces itself in checkRefCount.
#include "pool.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "mem.hpp"
#include "sd_mem.hpp"
#include "sd_mutex.hpp"

namespace qen {

namespace {
constexpr const char* kFile = "libqen/pool";
}

struct PoolBlock {
    PoolBlock* previous = nullptr;
    PoolBlock* next = nullptr;
    void* newChunks = nullptr;  // free chain, linked through each chunk's link field
    zarn_uint newChunksCount = 0;
    unsigned char* chunks = nullptr;  // the block's memory
    size_t chunksLength = 0;          // bytes at chunks (the mapped length when mmaped)
    zarn_int checkRefCount = 0;       // returners waiting to re-examine the block
    SpinningMutex getLock{LockRank::kPoolBlock};
    bool lockInUse = false;
    bool mmaped = false;
    bool inList = false;   // on blockList (else on emptyBlockList)
    Pool* pool = nullptr;  // owner, so that a chunk finds its way back
};

struct Pool {
    zarn_uint blockLength = 0;
    zarn_uint chunkSize = 0;
    zarn_uint blockCount = 0;
    zarn_uint maxBlockCount = 0;
    zarn_uint offset = 0;
    size_t stride = 0;  // chunkSize rounded up so every chunk is aligned
    PoolBlock* blockList = nullptr;
    PoolBlock* emptyBlockList = nullptr;
    zarn_uint blockListCount = 0;
    PoolCallback createCallback = nullptr;
    PoolCallback destructCallback = nullptr;
    SpinningMutex lock{LockRank::kPool};
    bool lockInUse = false;
    bool shortLived = false;
    std::atomic<bool> destroying{false};  // destroyed by its owner; freed with its last block
};

namespace {

// Takes m only for a locked pool.
class OptionalLock {
  public:
    OptionalLock(SpinningMutex& m, bool use) : m_(m), held_(false) {
        if (use) lock();
    }
    ~OptionalLock() {
        if (held_) m_.unlock();
    }
    OptionalLock(const OptionalLock&) = delete;
    OptionalLock& operator=(const OptionalLock&) = delete;
    void lock() {
        m_.lock();
        held_ = true;
    }
    void unlock() {
        if (held_) {
            m_.unlock();
            held_ = false;
        }
    }
    bool held() const { return held_; }

  private:
    SpinningMutex& m_;
    bool held_;
};

void* linkOf(const Pool* pool, const void* chunk) {
    void* v;
    std::memcpy(&v, static_cast<const unsigned char*>(chunk) + pool->offset, sizeof v);
    return v;
}

void setLink(const Pool* pool, void* chunk, const void* value) {
    std::memcpy(static_cast<unsigned char*>(chunk) + pool->offset, &value, sizeof value);
}

void listRemove(PoolBlock** head, PoolBlock* b) {
    if (b->previous != nullptr)
        b->previous->next = b->next;
    else
        *head = b->next;
    if (b->next != nullptr) b->next->previous = b->previous;
    b->previous = b->next = nullptr;
}

void listPushFront(PoolBlock** head, PoolBlock* b) {
    b->previous = nullptr;
    b->next = *head;
    if (*head != nullptr) (*head)->previous = b;
    *head = b;
}

void freeBlockRecord(PoolBlock* b) {
    b->~PoolBlock();
    _zarnMem_Free_traced(b, kFile, __LINE__);
}

// Every live block by the address of its memory, so that a chunk returned without its pool
// still finds its block. Locks: registryLock is innermost (taken under the pool lock at most).
RankedMutex& registryLock() {
    static RankedMutex m(LockRank::kPoolRegistry);
    return m;
}
std::map<uintptr_t, PoolBlock*>& registry() {
    static std::map<uintptr_t, PoolBlock*> blocks;
    return blocks;
}

void registerBlock(PoolBlock* b) {
    std::scoped_lock lock(registryLock());
    registry()[reinterpret_cast<uintptr_t>(b->chunks)] = b;
}

void unregisterBlock(PoolBlock* b) {
    std::scoped_lock lock(registryLock());
    registry().erase(reinterpret_cast<uintptr_t>(b->chunks));
}

// The block whose memory holds chunk, or null.
PoolBlock* blockContaining(const void* chunk) {
    auto addr = reinterpret_cast<uintptr_t>(chunk);
    std::scoped_lock lock(registryLock());
    auto it = registry().upper_bound(addr);
    if (it == registry().begin()) return nullptr;
    --it;
    PoolBlock* b = it->second;
    return addr < it->first + b->chunksLength ? b : nullptr;
}

// Runs destructCallback on every free chunk and releases the block, which is off both lists with
// no returner waiting on it. Locks: pool lock held when the pool may be going away meanwhile.
void destroyBlock(Pool* pool, PoolBlock* b) {
    if (pool->destructCallback != nullptr) {
        for (void* c = b->newChunks; c != nullptr;) {
            void* next = linkOf(pool, c);
            pool->destructCallback(c);
            c = next;
        }
    }
    unregisterBlock(b);
    if (b->mmaped) {
        _zarnSdMem_Unmap(b->chunks, b->chunksLength);
    } else {
        _zarnMem_Free_traced(b->chunks, kFile, __LINE__);
    }
    freeBlockRecord(b);
}

// A record outside any block: the fallback when a block cannot be had.
void* singleChunk(Pool* pool, const char* file, int line) {
    void* c = _zarnMem_Malloc_traced(pool->chunkSize, ZARN_TRUE, file, line);
    if (c == nullptr) return nullptr;
    if (pool->createCallback != nullptr) pool->createCallback(c);
    setLink(pool, c, nullptr);
    return c;
}

// Builds a block with all its chunks on the free chain (last chunk first), without the pool
// lock. *recordFailed tells a missing block record (nothing to fall back on) from missing memory.
PoolBlock* buildBlock(Pool* pool, const char* file, int line, bool* recordFailed) {
    *recordFailed = false;
    void* raw = _zarnMem_Malloc_traced(sizeof(PoolBlock), ZARN_TRUE, file, line);
    if (raw == nullptr) {
        *recordFailed = true;
        return nullptr;
    }
    auto* b = new (raw) PoolBlock();
    b->pool = pool;
    b->lockInUse = pool->lockInUse;

    unsigned long long bytes = 0;
    if (__builtin_mul_overflow(static_cast<unsigned long long>(pool->blockLength),
                               static_cast<unsigned long long>(pool->stride), &bytes) ||
        bytes > SIZE_MAX / 2) {
        freeBlockRecord(b);
        return nullptr;
    }
    size_t length = static_cast<size_t>(bytes);
    if (length < kPoolMapThreshold) {
        b->chunks = static_cast<unsigned char*>(_zarnMem_Malloc_traced(length, ZARN_TRUE, file, line));
    } else {
        size_t page = _zarnSdMem_PageSize();
        length = (length + page - 1) / page * page;
        b->chunks = static_cast<unsigned char*>(_zarnSdMem_Map(length));
        b->mmaped = b->chunks != nullptr;
        if (b->chunks == nullptr) {
            b->chunks = static_cast<unsigned char*>(_zarnMem_Malloc_traced(length, ZARN_TRUE, file, line));
        }
    }
    if (b->chunks == nullptr) {
        freeBlockRecord(b);
        return nullptr;
    }
    b->chunksLength = length;
    registerBlock(b);
    for (zarn_uint i = 0; i < pool->blockLength; ++i) {
        void* c = b->chunks + static_cast<size_t>(i) * pool->stride;
        if (pool->createCallback != nullptr) pool->createCallback(c);
        setLink(pool, c, b->newChunks);
        b->newChunks = c;
    }
    b->newChunksCount = pool->blockLength;
    return b;
}

// Pops a free chunk of the first block of blockList. Locks: pool lock held (locked pool).
void* takeChunk(Pool* pool) {
    PoolBlock* b = pool->blockList;
    OptionalLock blockLock(b->getLock, b->lockInUse);
    void* c = b->newChunks;
    b->newChunks = linkOf(pool, c);
    --b->newChunksCount;
    if (b->newChunksCount == 0) {
        listRemove(&pool->blockList, b);
        --pool->blockListCount;
        listPushFront(&pool->emptyBlockList, b);
        b->inList = false;
    }
    setLink(pool, c, b);
    return c;
}

void freePoolRecord(Pool* pool) {
    pool->~Pool();
    _zarnMem_Free_traced(pool, kFile, __LINE__);
}

}  // namespace

Pool* _zarnPool_Create(zarn_uint blockLength, zarn_uint maxBlockCount, zarn_uint chunkSize, zarn_uint offset,
                       PoolCallback onCreate, PoolCallback onDestroy, zarn_bool locked,
                       zarn_bool shortLived) {
    if (blockLength == 0 || chunkSize < sizeof(void*) ||
        static_cast<size_t>(offset) + sizeof(void*) > chunkSize || offset % alignof(void*) != 0) {
        return nullptr;
    }
    void* raw = _zarnMem_Malloc_traced(sizeof(Pool), ZARN_TRUE, kFile, __LINE__);
    if (raw == nullptr) return nullptr;
    auto* pool = new (raw) Pool();
    constexpr size_t align = alignof(std::max_align_t);
    pool->blockLength = blockLength;
    pool->chunkSize = chunkSize;
    pool->stride = (static_cast<size_t>(chunkSize) + align - 1) / align * align;
    pool->maxBlockCount = maxBlockCount;
    pool->offset = offset;
    pool->createCallback = onCreate;
    pool->destructCallback = onDestroy;
    pool->lockInUse = locked != ZARN_FALSE;
    pool->shortLived = shortLived != ZARN_FALSE;
    return pool;
}

void* _zarnPool_GetReal(Pool* pool, const char* file, int line) {
    if (pool == nullptr) return nullptr;
    OptionalLock poolLock(pool->lock, pool->lockInUse);
    if (pool->destroying) return nullptr;
    if (pool->blockList != nullptr) return takeChunk(pool);
    if (pool->maxBlockCount != 0 && pool->blockCount >= pool->maxBlockCount) return nullptr;

    // Other threads keep getting and returning chunks while the block is built.
    poolLock.unlock();
    bool recordFailed = false;
    PoolBlock* fresh = buildBlock(pool, file, line, &recordFailed);
    if (fresh == nullptr) return recordFailed ? nullptr : singleChunk(pool, file, line);
    if (pool->lockInUse) poolLock.lock();

    PoolBlock* discard = nullptr;
    void* chunk = nullptr;
    if (pool->blockList != nullptr) {
        discard = fresh;
        chunk = takeChunk(pool);
    } else if (pool->maxBlockCount != 0 && pool->blockCount >= pool->maxBlockCount) {
        // Another thread's block reached the bound and was emptied meanwhile.
        discard = fresh;
    } else {
        listPushFront(&pool->blockList, fresh);
        fresh->inList = true;
        ++pool->blockCount;
        ++pool->blockListCount;
        chunk = takeChunk(pool);
    }
    poolLock.unlock();
    if (discard != nullptr) destroyBlock(pool, discard);
    return chunk;
}

void _zarnPool_Return(Pool* pool, void* chunk) {
    if (chunk == nullptr) return;
    PoolBlock* b = nullptr;
    if (pool != nullptr) {
        b = static_cast<PoolBlock*>(linkOf(pool, chunk));
        if (b == nullptr) {
            if (pool->destructCallback != nullptr) pool->destructCallback(chunk);
            _zarnMem_Free_traced(chunk, kFile, __LINE__);
            return;
        }
    } else {
        // The owner no longer has the pool (it was destroyed): the chunk's memory tells its block.
        b = blockContaining(chunk);
        if (b == nullptr) {
            _zarnMem_Free_traced(chunk, kFile, __LINE__);
            return;
        }
    }
    pool = b->pool;

    OptionalLock blockLock(b->getLock, b->lockInUse);
    setLink(pool, chunk, b->newChunks);
    b->newChunks = chunk;
    ++b->newChunksCount;
    if (b->inList && b->newChunksCount < pool->blockLength && !pool->destroying) return;
    // A pool of fewer than three blocks never destroys a free block, so a block that stays on
    // blockList needs nothing else (maxBlockCount never changes).
    if (b->inList && !pool->destroying && pool->maxBlockCount != 0 && pool->maxBlockCount < 3) return;

    ++b->checkRefCount;
    blockLock.unlock();
    OptionalLock poolLock(pool->lock, pool->lockInUse);
    if (b->lockInUse) blockLock.lock();
    --b->checkRefCount;

    if (!b->inList && b->newChunksCount > 0) {
        listRemove(&pool->emptyBlockList, b);
        listPushFront(&pool->blockList, b);
        ++pool->blockListCount;
        b->inList = true;
    }
    bool destroyIt = b->newChunksCount == pool->blockLength && b->checkRefCount == 0 &&
                     (pool->blockListCount >= 3 || pool->destroying);
    if (destroyIt) {
        listRemove(&pool->blockList, b);
        b->inList = false;
        --pool->blockListCount;
        --pool->blockCount;
    }
    blockLock.unlock();
    // Under the pool lock: once it is released, a destroyed pool may be freed by another returner.
    if (destroyIt) destroyBlock(pool, b);
    bool freePool = pool->destroying && pool->blockCount == 0;
    poolLock.unlock();
    if (freePool) freePoolRecord(pool);
}

void _zarnPool_Destroy(Pool* pool) {
    if (pool == nullptr) return;
    PoolBlock* doomed = nullptr;
    bool freePool;
    {
        OptionalLock poolLock(pool->lock, pool->lockInUse);
        pool->destroying = true;
        for (PoolBlock* b = pool->blockList; b != nullptr;) {
            PoolBlock* next = b->next;
            OptionalLock blockLock(b->getLock, b->lockInUse);
            if (b->newChunksCount == pool->blockLength && b->checkRefCount == 0) {
                blockLock.unlock();
                listRemove(&pool->blockList, b);
                --pool->blockListCount;
                --pool->blockCount;
                b->inList = false;
                b->next = doomed;
                doomed = b;
            }
            b = next;
        }
        while (doomed != nullptr) {
            PoolBlock* next = doomed->next;
            doomed->next = nullptr;
            destroyBlock(pool, doomed);
            doomed = next;
        }
        freePool = pool->blockCount == 0;
    }
    if (freePool) freePoolRecord(pool);
}

Pool* _zarnPool_blockPool(const void* block) {
    return block != nullptr ? static_cast<const PoolBlock*>(block)->pool : nullptr;
}

zarn_uint _zarnPool_getBlockCount(Pool* pool) {
    if (pool == nullptr) return 0;
    OptionalLock poolLock(pool->lock, pool->lockInUse);
    return pool->blockCount;
}

zarn_uint _zarnPool_getChunkSize(const Pool* pool) {
    return pool != nullptr ? pool->chunkSize : 0;
}

}  // namespace qen
