// Traced allocation over the C allocator. A failure writes one line at trace item 0x400000 naming
// the byte count and the caller's position; callers turn the null result into ZARN_NO_MEMORY.
// Any thread; no lock of its own (the trace serialises its lines).
#include "mem.hpp"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "trace.hpp"

namespace qen {
namespace {

constexpr size_t kZeroSizeBytes = 32;

std::atomic<MemFaultHook> gFaultHook{nullptr};

bool injectedFailure(size_t size) {
    MemFaultHook hook = gFaultHook.load(std::memory_order_acquire);
    return hook != nullptr && hook(size);
}

const char* orUnknown(const char* file) {
    return file != nullptr ? file : "(unknown)";
}

enum class MemOp { Malloc, Calloc, Realloc, Strdup };

// The counts are printed with %d; a count that does not fit an int is printed whole instead of
// as a wrapped negative number.
void logFailure(MemOp op, unsigned long long bytes, const char* file, int line) {
    // Writing the line may allocate; a failure in there must not log itself again, endlessly.
    thread_local bool logging = false;
    if (logging) return;
    logging = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{logging};
    const char* f = orUnknown(file);
    if (bytes > static_cast<unsigned long long>(INT_MAX)) {
        static constexpr const char* kNames[] = {"malloc", "calloc", "realloc", "strdup"};
        _qenTrace(kMemTraceItem, "%s failed for %llu bytes in %s,%d", kNames[static_cast<int>(op)], bytes, f,
                  line);
        return;
    }
    int n = static_cast<int>(bytes);
    switch (op) {
        case MemOp::Malloc:
            _qenTrace(kMemTraceItem, "malloc failed for %d bytes in %s,%d", n, f, line);
            break;
        case MemOp::Calloc:
            _qenTrace(kMemTraceItem, "calloc failed for %d bytes in %s,%d", n, f, line);
            break;
        case MemOp::Realloc:
            _qenTrace(kMemTraceItem, "realloc failed for %d bytes in %s,%d", n, f, line);
            break;
        case MemOp::Strdup:
            _qenTrace(kMemTraceItem, "strdup failed for %d bytes in %s,%d", n, f, line);
            break;
    }
}

}  // namespace

void memSetFaultHook(MemFaultHook hook) {
    gFaultHook.store(hook, std::memory_order_release);
}

void* _zarnMem_Malloc_traced(size_t size, zarn_bool /*required*/, const char* file, int line) {
    if (size == 0) size = kZeroSizeBytes;
    void* p = injectedFailure(size) ? nullptr : std::malloc(size);
    if (p == nullptr) logFailure(MemOp::Malloc, size, file, line);
    return p;
}

void* _zarnMem_Calloc_traced(size_t blockCount, size_t blockSize, zarn_bool /*required*/, const char* file,
                             int line) {
    if (blockCount == 0) blockCount = 1;
    if (blockSize == 0) blockSize = kZeroSizeBytes;
    unsigned long long total = 0;
    bool overflow = __builtin_mul_overflow(blockCount, blockSize, &total);
    void* p = nullptr;
    if (!overflow && !injectedFailure(static_cast<size_t>(total))) p = std::calloc(blockCount, blockSize);
    if (p == nullptr) logFailure(MemOp::Calloc, overflow ? ULLONG_MAX : total, file, line);
    return p;
}

void* _zarnMem_Realloc_traced(void* ptr, size_t size, zarn_bool /*required*/, const char* file, int line) {
    // realloc(p, 0) may release p; a zero size is a small block here, never a release.
    if (size == 0) size = kZeroSizeBytes;
    void* p = injectedFailure(size) ? nullptr : std::realloc(ptr, size);
    if (p == nullptr) logFailure(MemOp::Realloc, size, file, line);
    return p;
}

char* _zarnMem_Strdup_traced(const char* str, zarn_bool /*required*/, const char* file, int line) {
    if (str == nullptr) return nullptr;
    size_t bytes = std::strlen(str) + 1;
    char* p = injectedFailure(bytes) ? nullptr : static_cast<char*>(std::malloc(bytes));
    if (p == nullptr) {
        logFailure(MemOp::Strdup, bytes, file, line);
        return nullptr;
    }
    std::memcpy(p, str, bytes);
    return p;
}

void _zarnMem_Free_traced(void* ptr, const char* /*file*/, int /*line*/) {
    std::free(ptr);
}

}  // namespace qen
