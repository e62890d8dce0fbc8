// Record pools: fixed-size chunks carved from large blocks, for the records the library makes and
// drops most often. A pooled record type ends with a `void* block` field whose offset is given at
// creation: while a chunk is free it links the block's free chain, while it is handed out it holds
// the block it came from, and a record allocated singly holds null there.
// Threads: any, for a locked pool. Locks: the pool's lock guards the block lists and counts; each
// block's getLock guards its free chain; order pool lock -> block lock.
#pragma once

#include <cstddef>

#include "mem.hpp"
#include "zarn/types.h"

namespace qen {

struct PoolBlock;  // one block of chunks; opaque outside pool.cpp
struct Pool;       // the pool record; opaque outside pool.cpp
using PoolBlockRec = PoolBlock;
using PoolRec = Pool;

// Run on a chunk when its block is made (or on a record allocated singly) / when it is destroyed.
using PoolCallback = void (*)(void* chunk);

// Blocks of this many bytes and more are mapped from the operating system.
inline constexpr size_t kPoolMapThreshold = 3670016;

// New pool of blocks of `blockLength` chunks of `chunkSize` bytes, at most `maxBlockCount` blocks
// (0: no bound); `offset` is the position of the record's trailing `void* block` field (pointer
// aligned, inside the chunk). `locked` makes it safe for several threads. `shortLived` is kept
// for reference only. Null for bad sizes or no memory.
Pool* _zarnPool_Create(zarn_uint blockLength, zarn_uint maxBlockCount, zarn_uint chunkSize, zarn_uint offset,
                       PoolCallback onCreate, PoolCallback onDestroy, zarn_bool locked, zarn_bool shortLived);

// A chunk whose `block` field holds its block, or null when the pool is exhausted (maxBlockCount
// reached) or memory fails; callers then allocate the record singly with block null. When a new
// block cannot be had, a single chunk is allocated instead (createCallback run, block null).
// The contents are whatever the chunk last held: the caller initialises its record, keeping the
// `block` field as the pool wrote it.
void* _zarnPool_GetReal(Pool* pool, const char* file, int line);
inline void* _zarnPool_Get(Pool* pool, SourceLoc loc = SourceLoc::current()) {
    return _zarnPool_GetReal(pool, loc.file_name(), static_cast<int>(loc.line()));
}

// Gives a chunk back to `pool`, the pool it came from. A chunk whose `block` field is null was
// allocated singly (traced allocator): pool's destructCallback runs on it and it is freed. A pooled
// chunk goes back to its own block. With a null pool (its owner dropped the pointer when the pool
// was destroyed) the chunk's block is found from its address; a chunk of no block is freed as a
// single record, without callback. Null chunk: nothing.
void _zarnPool_Return(Pool* pool, void* chunk);

// The pool a handed-out chunk's `block` value belongs to (null for null), valid until that chunk is
// returned, even after the pool was destroyed: lets a record find its way back when the pool
// pointer its owner kept is gone.
Pool* _zarnPool_blockPool(const void* block);

// Destroys the pool: every block whose chunks are all free now, the others when their last chunk
// comes back (the record itself goes with the last block). Null: nothing.
void _zarnPool_Destroy(Pool* pool);

// Observers for tests and diagnostics (taken under the pool lock).
zarn_uint _zarnPool_getBlockCount(Pool* pool);
zarn_uint _zarnPool_getChunkSize(const Pool* pool);

}  // namespace qen
