// Platform memory services: anonymous private mappings (no swap reservation) for large pool
// blocks. Any thread; no locks.
#include "sd_mem.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace qen {

size_t _zarnSdMem_PageSize() {
    long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : 4096;
}

void* _zarnSdMem_Map(size_t length) {
    if (length == 0) return nullptr;
    void* p =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void _zarnSdMem_Unmap(void* addr, size_t length) {
    if (addr != nullptr) ::munmap(addr, length);
}

}  // namespace qen
