// Threads over pthreads: creation with the library's stack-size rule and start hook, join and
// detach, affinity, thread-specific slots, once-initialisation and thread names.
// Threads: any. Locks: onceLock (recursive, process-wide) while a once function runs.
#include "sd_thread.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "sd_mutex.hpp"

namespace qen {
namespace {

// Set in a record's flags only by the Create functions. Destroy then frees the record with delete;
// records built in a caller's buffer are only destroyed in place.
constexpr std::uint32_t kAllocatedByCreate = 1;
// Used as the stack size whenever the system's default stack (1048576 bytes here) is smaller. In
// that case it also takes precedence over a size given to _zarnThread_SetStackSize.
constexpr std::size_t kMinimumDefaultStack = 1048576;
// Read on every thread creation, so a change to the environment applies to threads created after
// it. A value set here takes precedence over both the minimum and the size requested through
// _zarnThread_SetStackSize.
constexpr const char* kStackSizeVariable = "ZARN_THREAD_STACK_SIZE";
// Linux keeps 15 characters of a thread's name plus the terminator.
constexpr std::size_t kSystemThreadNameMax = 15;

// Thread ids are kept in the records as unsigned long by copying bytes, so the whole pthread_t
// must fit; the same holds for keys below.
static_assert(sizeof(pthread_t) <= sizeof(unsigned long), "thread id must fit the record");
static_assert(sizeof(pthread_key_t) <= sizeof(unsigned int), "key must fit the record");

// Zero or a negative value means no size was requested; startThread reads it through
// _zarnThread_EffectiveStackSize each time a thread is created.
std::atomic<zarn_long> requestedStackSize{0};
// Loaded once by startThread into the new thread's StartArgs. Changing the hook affects only
// threads started afterwards.
std::atomic<ThreadStartHook> globalHook{nullptr};
// Holds the caller's pointer itself, not a copy of the text, so the string must outlive any later
// _zarnCurrentThread_GetName on that thread.
thread_local const char* currentThreadName = nullptr;

// Copies sizeof(pthread_t) bytes back out of the stored id; this is the inverse of fromPthread,
// which filled those same bytes.
pthread_t toPthread(unsigned long id) {
    pthread_t t{};
    std::memcpy(&t, &id, sizeof t);
    return t;
}

// Starts from zero so that any bytes of the unsigned long beyond the pthread_t are always zero,
// which keeps ids comparable.
unsigned long fromPthread(pthread_t t) {
    unsigned long id = 0;
    std::memcpy(&id, &t, sizeof t);
    return id;
}

// Heap-allocated by startThread and owned by the new thread from the moment pthread_create
// succeeds.
struct StartArgs {
    ThreadFunc func;
    void* arg;
    ThreadStartHook hook;
};

// Taking ownership first frees the arguments when the thread function returns. With a hook set,
// the hook receives the function and its argument, and the hook's return becomes the thread's
// result.
void* threadStart(void* p) {
    std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(p));
    if (args->hook != nullptr) return args->hook(args->func, args->arg);
    return args->func(args->arg);
}

// The stack size a fresh attribute object reports. It returns 0 when the attribute cannot be
// initialised, which _zarnThread_EffectiveStackSize treats as below the minimum.
std::size_t systemDefaultStackSize() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 0;
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

// Below the system minimum pthreads refuses a size; round up to whole pages as well.
std::size_t usableStackSize(std::size_t size) {
    if (size < static_cast<std::size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0) {
        auto p = static_cast<std::size_t>(page);
        // Rounds up to a whole number of pages; with 4096-byte pages, 10000 becomes 12288, while
        // 8192 stays 8192.
        size = (size + p - 1) / p * p;
    }
    return size;
}

zarn_status startThread(Thread* t, ThreadFunc func, void* funcArg) {
    std::unique_ptr<StartArgs> args;
    try {
        // Allocated before any pthread call, so running out of memory is reported without an
        // attribute object to clean up.
        args = std::make_unique<StartArgs>(StartArgs{func, funcArg, globalHook.load()});
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return ZARN_OS_ERROR;
    pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    std::size_t stack = _zarnThread_EffectiveStackSize();
    // A size of 0 leaves the attribute's default stack size. A size pthreads rejects fails the
    // creation instead of silently falling back.
    if (stack > 0 && pthread_attr_setstacksize(&attr, stack) != 0) {
        pthread_attr_destroy(&attr);
        return ZARN_OS_ERROR;
    }
    pthread_t id{};
    // The arguments stay owned by args until pthread_create succeeds, so every failure path frees
    // them.
    int rc = pthread_create(&id, &attr, threadStart, args.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return ZARN_OS_ERROR;
    args.release();  // the new thread owns it now
    t->thread = fromPthread(id);
    t->joinable = true;
    return ZARN_OK;
}

}  // namespace

// Chooses a stack size in this order: a readable positive environment value, rounded by
// usableStackSize; otherwise the minimum if the system default is below it; otherwise the
// requested size; otherwise 0. For example, "65536" in the environment gives
// usableStackSize(65536), and "abc" gives 0.
std::size_t _zarnThread_EffectiveStackSize() {
    if (const char* env = std::getenv(kStackSizeVariable); env != nullptr) {
        char* end = nullptr;
        long long v = std::strtoll(env, &end, 10);
        // 0, a negative or an unreadable value leaves the system default.
        if (end == env || v <= 0) return 0;
        return usableStackSize(static_cast<std::size_t>(v));
    }
    if (systemDefaultStackSize() < kMinimumDefaultStack) return kMinimumDefaultStack;
    zarn_long requested = requestedStackSize.load();
    return requested > 0 ? usableStackSize(static_cast<std::size_t>(requested)) : 0;
}

// On any failure the record is freed by rec and *t is left untouched. On success the thread may
// already be running before *t is written.
zarn_status _zarnThread_Create(_zarnThread* t, ThreadFunc func, void* funcArg) {
    if (t == nullptr || func == nullptr) return ZARN_INVALID_ARG;
    std::unique_ptr<Thread> rec;
    try {
        rec = std::make_unique<Thread>();
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
    rec->flags = kAllocatedByCreate;
    zarn_status status = startThread(rec.get(), func, funcArg);
    if (status != ZARN_OK) return status;
    *t = rec.release();
    return ZARN_OK;
}

// The record is constructed before the thread starts, so startThread can fill in its id and
// joinable state.
zarn_status _zarnThread_CreateInBuffer(_zarnThread t, std::size_t size, ThreadFunc func, void* funcArg) {
    if (t == nullptr || func == nullptr || size < kThreadBufferSize) return ZARN_INVALID_ARG;
    new (static_cast<void*>(t)) Thread();
    return startThread(t, func, funcArg);
}

// Clearing joinable after a successful join makes a second Join or Detach return ZARN_INVALID_ARG
// instead of reaching pthreads with a finished id.
zarn_status _zarnThread_Join(_zarnThread t) {
    if (t == nullptr || !t->joinable) return ZARN_INVALID_ARG;
    if (pthread_join(toPthread(t->thread), nullptr) != 0) return ZARN_OS_ERROR;
    t->joinable = false;
    return ZARN_OK;
}

zarn_status _zarnThread_Detach(_zarnThread t) {
    if (t == nullptr || !t->joinable) return ZARN_INVALID_ARG;
    if (pthread_detach(toPthread(t->thread)) != 0) return ZARN_OS_ERROR;
    t->joinable = false;
    return ZARN_OK;
}

// Destroy never waits for the thread. A still-joinable thread is detached, so it keeps running
// after its record is gone.
zarn_status _zarnThread_Destroy(_zarnThread t) {
    if (t == nullptr) return ZARN_INVALID_ARG;
    // A thread never joined nor detached would keep its resources for ever.
    if (t->joinable) _zarnThread_Detach(t);
    if ((t->flags & kAllocatedByCreate) != 0) {
        std::unique_ptr<Thread> owned(t);
    } else {
        t->~Thread();
    }
    return ZARN_OK;
}

// Compares with pthread_equal rather than the stored integer, since pthread_t values are only
// defined to be comparable that way.
zarn_bool _zarnThread_IsCurrentThread(_zarnThread t) {
    if (t == nullptr) return ZARN_FALSE;
    return pthread_equal(toPthread(t->thread), pthread_self()) ? ZARN_TRUE : ZARN_FALSE;
}

unsigned long _zarnThread_Current() {
    return fromPthread(pthread_self());
}

unsigned long _zarnThread_ThreadId(_zarnThread t) {
    return t == nullptr ? 0 : t->thread;
}

// A non-negative id pins the thread to that one processor. A negative id allows every configured
// processor; for example, -1 on an 8-processor machine sets processors 0 to 7. Ids beyond the
// set's range, or refused by the system, give ZARN_NOT_PERMITTED.
zarn_status _zarnThread_SetAffinity(_zarnThread t, zarn_int processorId) {
    if (t == nullptr) return ZARN_INVALID_ARG;
    if (processorId > 1023 || processorId >= CPU_SETSIZE) return ZARN_NOT_PERMITTED;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (processorId >= 0) {
        CPU_SET(processorId, &set);
    } else {
        long n = sysconf(_SC_NPROCESSORS_CONF);
        // If the count of configured processors is unavailable, the mask still allows processor 0,
        // so the call never passes an empty set.
        if (n < 1) n = 1;
        for (long i = 0; i < n && i < CPU_SETSIZE; ++i) CPU_SET(i, &set);
    }
    if (pthread_setaffinity_np(toPthread(t->thread), sizeof set, &set) != 0) return ZARN_NOT_PERMITTED;
    return ZARN_OK;
}

void _zarnThread_SetStackSize(zarn_long size) {
    requestedStackSize.store(size);
}

void _zarnThread_SetGlobalHook(ThreadStartHook hook) {
    globalHook.store(hook);
}

// Reports the calling thread's actual stack size, or 0 when its attributes cannot be read.
std::size_t _zarnThread_CurrentStackSize() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

zarn_status _zarnThreadLocal_Create(_zarnThreadLocal* tl) {
    if (tl == nullptr) return ZARN_INVALID_ARG;
    std::unique_ptr<ThreadLocal> rec;
    try {
        rec = std::make_unique<ThreadLocal>();
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
    // The buffer variant constructs a fresh ThreadLocal over this memory. That is why the flag is
    // set only after it returns; setting it earlier would be wiped.
    zarn_status status = _zarnThreadLocal_CreateInBuffer(rec.get(), sizeof(ThreadLocal));
    if (status != ZARN_OK) return status;
    rec->flags = kAllocatedByCreate;
    *tl = rec.release();
    return ZARN_OK;
}

zarn_status _zarnThreadLocal_CreateInBuffer(_zarnThreadLocal tl, std::size_t size) {
    if (tl == nullptr || size < kThreadLocalBufferSize) return ZARN_INVALID_ARG;
    new (static_cast<void*>(tl)) ThreadLocal();
    pthread_key_t key{};
    // No destructor is registered, so values left in the slot are not freed when a thread exits.
    int rc = pthread_key_create(&key, nullptr);
    if (rc == ENOMEM) return ZARN_NO_MEMORY;
    if (rc != 0) return ZARN_OS_ERROR;
    tl->key = static_cast<unsigned int>(key);
    return ZARN_OK;
}

zarn_status _zarnThreadLocal_Destroy(_zarnThreadLocal tl) {
    if (tl == nullptr) return ZARN_INVALID_ARG;
    // Deleting the key does not touch the values threads stored under it; their owners must
    // release them.
    pthread_key_delete(static_cast<pthread_key_t>(tl->key));
    if ((tl->flags & kAllocatedByCreate) != 0) {
        std::unique_ptr<ThreadLocal> owned(tl);
    } else {
        tl->~ThreadLocal();
    }
    return ZARN_OK;
}

zarn_status _zarnThreadLocal_Set(_zarnThreadLocal tl, void* value) {
    if (tl == nullptr) return ZARN_INVALID_ARG;
    // Any pthread_setspecific failure is reported as ZARN_NO_MEMORY.
    if (pthread_setspecific(static_cast<pthread_key_t>(tl->key), value) != 0) return ZARN_NO_MEMORY;
    return ZARN_OK;
}

void* _zarnThreadLocal_Get(_zarnThreadLocal tl) {
    if (tl == nullptr) return nullptr;
    return pthread_getspecific(static_cast<pthread_key_t>(tl->key));
}

zarn_status _zarnThread_Once(int* once, void (*func)(void)) {
    if (once == nullptr || func == nullptr) return ZARN_INVALID_ARG;
    std::atomic_ref<int> state(*once);
    // Fast path: the acquire load pairs with the release store below, so a caller that sees 1 also
    // sees everything func wrote.
    if (state.load(std::memory_order_acquire) != 0) return ZARN_OK;
    // One lock for every control word keeps this simple; once functions are rare and short.
    // Recursive so that a once function may run another once function.
    static RankedRecursiveMutex onceLock(LockRank::kPlatformOnce);
    std::scoped_lock guard(onceLock);
    // Checked again under the lock, because another thread may have run func between the fast
    // check and taking the lock. If func throws, the word stays 0 and the next call runs it again.
    if (state.load(std::memory_order_relaxed) == 0) {
        func();
        state.store(1, std::memory_order_release);
    }
    return ZARN_OK;
}

zarn_status _zarnCurrentThread_SetName(const char* name) {
    currentThreadName = name;
    // Zero-filled and one byte longer than the copy, so the result stays terminated even when
    // strncpy stops at the limit.
    char shortName[kSystemThreadNameMax + 1] = {0};
    if (name != nullptr) {
        // Longer names are cut to 15 characters for the system; for example,
        // "consumer-dispatcher-3" becomes "consumer-dispat". A null name sets an empty system
        // name.
        std::strncpy(shortName, name, kSystemThreadNameMax);
    }
    // The system name is a courtesy for debuggers; the full name stays in our own slot.
    pthread_setname_np(pthread_self(), shortName);
    // Returns ZARN_OK whatever pthread_setname_np reported.
    return ZARN_OK;
}

zarn_status _zarnCurrentThread_GetName(const char** name) {
    if (name == nullptr) return ZARN_INVALID_ARG;
    *name = currentThreadName;
    return ZARN_OK;
}

zarn_status _zarnCurrentThread_GetSystemName(char* buf, std::size_t size) {
    // The buffer must hold the system's 15 characters plus the terminator, that is at least 16
    // bytes.
    if (buf == nullptr || size < kSystemThreadNameMax + 1) return ZARN_INVALID_ARG;
    if (pthread_getname_np(pthread_self(), buf, size) != 0) return ZARN_OS_ERROR;
    return ZARN_OK;
}

}  // namespace qen
