// Small per-thread and text helpers of the client: the listener callback record that tells library
// code it runs inside an application callback, the action texts used to refuse calls from there,
// and the growable text. Any thread enters; no locks (the callback record is per thread).
#pragma once

#include <memory>

#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

// Kinds of application callback.
inline constexpr zarn_int kCallbackCompletionListener = 1;
inline constexpr zarn_int kCallbackMessageListener = 2;

// The calling thread's running callback: the objects involved (may be null) and its kind.
struct CallbackInfoTag {
    void* _producer = nullptr;
    void* _session = nullptr;
    void* _connection = nullptr;
    zarn_int callbackType = 0;
};

// Allocates the record and makes it the calling thread's; the caller destroys it.
zarn_status _zarnListenerCallbackArgs_create(CallbackInfoTag** args, void* producer, void* session,
                                             void* connection, zarn_int callbackType);
// The calling thread's record or null.
CallbackInfoTag* _zarnListenerCallbackArgs_get();
// Clears the calling thread's slot (when it holds `args`) and frees the record.
void _zarnListenerCallbackArgs_destroy(CallbackInfoTag* args);

// Text for "Illegal to %s ..." refusals: 0 "close a connection" ... 8 "", other "perform action".
const char* _zarnCallbackThreadInfo_getActionString(zarn_int action);

// Growable text: owned buffer `str` of `size` bytes holding `length` characters and a zero.
struct SafeStringRec {
    std::unique_ptr<char[]> str;
    zarn_int size = 0;
    zarn_int length = 0;
};

// New text with a zeroed buffer of `size` bytes; size below 1 or null out-pointer ZARN_INVALID_ARG.
zarn_status _zarnSafeString_create(SafeStringRec** s, zarn_int size);
// Appends `text` (null appends nothing), growing by 256 bytes at a time until it fits.
zarn_status _zarnSafeString_append(SafeStringRec* s, const char* text);
// Empties the text and resets its capacity to 256.
zarn_status _zarnSafeString_clear(SafeStringRec** s);
// The stored text (owned by the record); null for a null record.
const char* _zarnSafeString_getString(const SafeStringRec* s);
// A copy the caller owns; null when empty.
std::unique_ptr<char[]> _zarnSafeString_getStringCopy(const SafeStringRec* s);
// Frees the record (null is ignored).
void _zarnSafeString_destroy(SafeStringRec* s);

}  // namespace qen
