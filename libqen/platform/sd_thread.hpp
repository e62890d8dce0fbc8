// Threads, thread-locals, once-initialisation and thread names of the platform layer.
// Threads: any. Locks: the once-initialisation lock, held only while a once function runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

using ThreadFunc = void* (*)(void* arg);
// A start hook runs on the new thread in place of func and must call func(arg) itself.
using ThreadStartHook = void* (*)(ThreadFunc func, void* arg);

// Bit 0 of flags: made by _zarnThread_Create. `thread` is the platform thread id.
struct Thread {
    std::uint32_t flags = 0;
    unsigned long thread = 0;
    bool joinable = false;
};
using _zarnThread = Thread*;

// Bit 0 of flags: made by _zarnThreadLocal_Create.
struct ThreadLocal {
    std::uint32_t flags = 0;
    unsigned int key = 0;
};
using _zarnThreadLocal = ThreadLocal*;

inline constexpr std::size_t kThreadBufferSize = sizeof(Thread);
inline constexpr std::size_t kThreadLocalBufferSize = sizeof(ThreadLocal);

// Starts func(funcArg) on a new thread (stack size: "ZARN_THREAD_STACK_SIZE" when set, else at
// least 1 MiB, else the size given to _zarnThread_SetStackSize). ZARN_OS_ERROR on refusal.
// Join or detach it; destroying the record of a thread still joinable detaches it.
zarn_status _zarnThread_Create(_zarnThread* t, ThreadFunc func, void* funcArg);
zarn_status _zarnThread_CreateInBuffer(_zarnThread t, std::size_t size, ThreadFunc func, void* funcArg);
zarn_status _zarnThread_Join(_zarnThread t);
zarn_status _zarnThread_Detach(_zarnThread t);
// Frees the record only (the thread runs on; a joinable one is detached first).
zarn_status _zarnThread_Destroy(_zarnThread t);
zarn_bool _zarnThread_IsCurrentThread(_zarnThread t);
// The calling thread's platform id.
unsigned long _zarnThread_Current();
// The platform id stored in t (0 for null).
unsigned long _zarnThread_ThreadId(_zarnThread t);
// Binds t to one processor, or to every configured one for a negative id.
// ZARN_NOT_PERMITTED for an id above 1023 or a refusal.
zarn_status _zarnThread_SetAffinity(_zarnThread t, zarn_int processorId);
// Process-wide settings for threads started later.
void _zarnThread_SetStackSize(zarn_long size);
void _zarnThread_SetGlobalHook(ThreadStartHook hook);
// The stack size the next _zarnThread_Create will ask for (0: system default). For tests and traces.
std::size_t _zarnThread_EffectiveStackSize();

zarn_status _zarnThreadLocal_Create(_zarnThreadLocal* tl);
zarn_status _zarnThreadLocal_CreateInBuffer(_zarnThreadLocal tl, std::size_t size);
zarn_status _zarnThreadLocal_Destroy(_zarnThreadLocal tl);
// ZARN_NO_MEMORY when the slot cannot be set.
zarn_status _zarnThreadLocal_Set(_zarnThreadLocal tl, void* value);
// The calling thread's value, null when unset.
void* _zarnThreadLocal_Get(_zarnThreadLocal tl);

// Runs func once per process for this control word (which starts at 0); later callers wait
// until the first run has finished.
zarn_status _zarnThread_Once(int* once, void (*func)(void));

// Stores the pointer (not a copy) as the calling thread's name; the caller keeps the text alive
// while the thread runs. The system's thread name gets the first 15 characters.
zarn_status _zarnCurrentThread_SetName(const char* name);
// The calling thread's full name, or null.
zarn_status _zarnCurrentThread_GetName(const char** name);
// The calling thread's system name (at most 15 characters); size at least 16.
zarn_status _zarnCurrentThread_GetSystemName(char* buf, std::size_t size);
// The stack size of the calling thread, 0 when unknown.
std::size_t _zarnThread_CurrentStackSize();

}  // namespace qen
