// Platform memory services: anonymous private mappings for large pool blocks.
// Any thread; no locks.
#pragma once

#include <cstddef>

namespace qen {

// Size of a memory page.
size_t _zarnSdMem_PageSize();
// Maps `length` bytes (a multiple of the page size) of zeroed, private, anonymous memory without
// swap reservation; null when the system refuses.
void* _zarnSdMem_Map(size_t length);
// Unmaps memory from _zarnSdMem_Map with the same length. Null: nothing.
void _zarnSdMem_Unmap(void* addr, size_t length);

}  // namespace qen
