// Traced allocation: every allocation of the library goes through these functions, which name the
// calling source file and line and write a line at trace item 0x400000 when the system allocator
// fails. Stateless apart from an optional fault hook used by tests; any thread; no locks.
#pragma once

#include <cstddef>

#include "zarn/types.h"

namespace qen {

// Trace item of the allocator's failure lines.
inline constexpr zarn_ulong kMemTraceItem = 0x400000;

// `size` bytes (32 when 0), or null after logging "malloc failed ...". `required` is informational.
void* _zarnMem_Malloc_traced(size_t size, zarn_bool required, const char* file, int line);
// Zeroed blockCount x blockSize bytes (count 0 -> 1, size 0 -> 32), or null (also when the product
// overflows).
void* _zarnMem_Calloc_traced(size_t blockCount, size_t blockSize, zarn_bool required, const char* file,
                             int line);
// ptr resized to `size` bytes (32 when 0; never a release), or null with ptr untouched.
void* _zarnMem_Realloc_traced(void* ptr, size_t size, zarn_bool required, const char* file, int line);
// Copy of the text str (must not be null), or null.
char* _zarnMem_Strdup_traced(const char* str, zarn_bool required, const char* file, int line);
// Releases ptr (null: nothing). Memory from any function above, or from the C allocator.
void _zarnMem_Free_traced(void* ptr, const char* file, int line);

// The caller's position, taken at the call site through a default argument. std::source_location
// would do, but not every compiler we build with (the fuzzing one among them) ships it.
struct SourceLoc {
    static constexpr SourceLoc current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
        return SourceLoc{file, line};
    }
    constexpr const char* file_name() const { return file_; }
    constexpr unsigned line() const { return line_; }
    const char* file_;
    unsigned line_;
};

// Convenience forms that take the caller's position from the call site.
inline void* memAlloc(size_t size, SourceLoc loc = SourceLoc::current()) {
    return _zarnMem_Malloc_traced(size, ZARN_TRUE, loc.file_name(), static_cast<int>(loc.line()));
}
inline void* memCalloc(size_t count, size_t size,
                       SourceLoc loc = SourceLoc::current()) {
    return _zarnMem_Calloc_traced(count, size, ZARN_TRUE, loc.file_name(), static_cast<int>(loc.line()));
}
inline void* memRealloc(void* ptr, size_t size, SourceLoc loc = SourceLoc::current()) {
    return _zarnMem_Realloc_traced(ptr, size, ZARN_TRUE, loc.file_name(), static_cast<int>(loc.line()));
}
inline char* memStrdup(const char* str, SourceLoc loc = SourceLoc::current()) {
    return _zarnMem_Strdup_traced(str, ZARN_TRUE, loc.file_name(), static_cast<int>(loc.line()));
}
inline void memFree(void* ptr, SourceLoc loc = SourceLoc::current()) {
    _zarnMem_Free_traced(ptr, loc.file_name(), static_cast<int>(loc.line()));
}

// Fault injection for tests: while a hook is installed, every traced allocation (malloc, calloc,
// realloc, strdup) first asks it and fails as if out of memory when it returns true. Null removes
// it. Process-wide; install only while no other thread allocates through the library.
using MemFaultHook = bool (*)(size_t size);
void memSetFaultHook(MemFaultHook hook);

// Recycling of freed small blocks (on by default, off in sanitizer builds, where it would hide
// use after free). Returns the previous setting. Blocks already kept stay until taken or dropped.
bool memSetRecycling(bool on);
// Frees every block kept by the calling thread and by the store all threads share.
void memDropRecycled();
// How many freed blocks the calling thread and the shared store keep for allocations of `size`
// bytes (for tests).
size_t memRecycledCount(size_t size);
// The most memRecycledCount can be for one class, seen from one thread.
size_t memRecycledMostKept();

}  // namespace qen
