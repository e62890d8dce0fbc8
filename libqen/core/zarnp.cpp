// The per-thread listener callback record, the refusal action texts and the growable text.
// Any thread enters; the callback record lives in a thread-local slot, so no locks.
#include "zarnp.hpp"

#include <cstring>
#include <new>

namespace qen {
namespace {

// The calling thread's running callback; owned through this slot until destroyed.
thread_local CallbackInfoTag* callback_thread_info = nullptr;

// Both the step by which append grows a buffer and the capacity that clear resets to.
constexpr zarn_int kSafeStringStep = 256;

}  // namespace

// A null out-pointer returns before anything is allocated. A failed allocation returns
// ZARN_NO_MEMORY and leaves the thread's slot as it was.
zarn_status _zarnListenerCallbackArgs_create(CallbackInfoTag** args, void* producer, void* session,
                                             void* connection, zarn_int callbackType) {
    if (args == nullptr) return ZARN_INVALID_ARG;
    auto* rec = new (std::nothrow) CallbackInfoTag{producer, session, connection, callbackType};
    if (rec == nullptr) return ZARN_NO_MEMORY;
    // A nested callback replaces the slot's record; the earlier one stays its creator's to destroy.
    callback_thread_info = rec;
    *args = rec;
    return ZARN_OK;
}

// Null when the calling thread has no record in its slot, including after its record was
// destroyed.
CallbackInfoTag* _zarnListenerCallbackArgs_get() { return callback_thread_info; }

void _zarnListenerCallbackArgs_destroy(CallbackInfoTag* args) {
    if (args == nullptr) return;
    // The slot is cleared only when it still holds this record. A record that a later create
    // replaced is freed without touching the slot.
    if (callback_thread_info == args) callback_thread_info = nullptr;
    std::unique_ptr<CallbackInfoTag> owned(args);
}

const char* _zarnCallbackThreadInfo_getActionString(zarn_int action) {
    // Indexes 0 to 8 select an entry. Action 5, for example, gives "close a producer".
    static constexpr const char* kActions[] = {
        "close a connection", "stop a connection", "close a session", "call commit",   "call rollback",
        "close a producer",   "close a context",   "stop a context",  "",
    };
    // A negative action or one at or past the table's nine entries, such as 9, gives the fallback
    // text.
    if (action < 0 || action >= static_cast<zarn_int>(std::size(kActions))) return "perform action";
    return kActions[action];
}

zarn_status _zarnSafeString_create(SafeStringRec** s, zarn_int size) {
    if (s == nullptr || size < 1) return ZARN_INVALID_ARG;
    // The record is owned by a unique_ptr until the end, so a failed buffer allocation frees it
    // again.
    auto rec = std::unique_ptr<SafeStringRec>(new (std::nothrow) SafeStringRec());
    if (!rec) return ZARN_NO_MEMORY;
    // The value-initialised buffer is all zeros, so a new text reads as empty.
    rec->str.reset(new (std::nothrow) char[static_cast<size_t>(size)]());
    if (!rec->str) return ZARN_NO_MEMORY;
    rec->size = size;
    rec->length = 0;
    *s = rec.release();
    return ZARN_OK;
}

zarn_status _zarnSafeString_append(SafeStringRec* s, const char* text) {
    if (s == nullptr) return ZARN_INVALID_ARG;
    if (text == nullptr) return ZARN_OK;
    const size_t add = std::strlen(text);
    // Room is needed for the old text, the new one and the terminator. With size 256, length 250
    // and a 10-character text, need is 261.
    const size_t need = static_cast<size_t>(s->length) + add + 1;
    if (need > static_cast<size_t>(INT32_MAX)) return ZARN_NO_MEMORY;
    if (need > static_cast<size_t>(s->size)) {
        size_t capacity = static_cast<size_t>(s->size);
        while (capacity < need) capacity += kSafeStringStep;
        // Both the need and the capacity stay within INT32_MAX because size and length are
        // zarn_int. On this and the other failures the old text is kept unchanged.
        if (capacity > static_cast<size_t>(INT32_MAX)) return ZARN_NO_MEMORY;
        std::unique_ptr<char[]> grown(new (std::nothrow) char[capacity]());
        if (!grown) return ZARN_NO_MEMORY;
        // Only the old characters are copied; the terminator arrives with the appended text.
        std::memcpy(grown.get(), s->str.get(), static_cast<size_t>(s->length));
        s->str = std::move(grown);
        s->size = static_cast<zarn_int>(capacity);
    }
    // Copying add + 1 bytes writes the new terminator as well.
    std::memcpy(s->str.get() + s->length, text, add + 1);
    s->length += static_cast<zarn_int>(add);
    return ZARN_OK;
}

zarn_status _zarnSafeString_clear(SafeStringRec** s) {
    if (s == nullptr || *s == nullptr) return ZARN_INVALID_ARG;
    // The fresh buffer is allocated before the old one is replaced, so a failed allocation keeps
    // the existing text.
    std::unique_ptr<char[]> fresh(new (std::nothrow) char[kSafeStringStep]());
    if (!fresh) return ZARN_NO_MEMORY;
    (*s)->str = std::move(fresh);
    (*s)->size = kSafeStringStep;
    (*s)->length = 0;
    return ZARN_OK;
}

// The pointer stays valid only until an append that grows the buffer, or a clear, replaces the
// buffer.
const char* _zarnSafeString_getString(const SafeStringRec* s) { return s == nullptr ? nullptr : s->str.get(); }

std::unique_ptr<char[]> _zarnSafeString_getStringCopy(const SafeStringRec* s) {
    // An empty text gives null rather than a copy of "". A failed allocation also gives null.
    if (s == nullptr || s->length == 0) return nullptr;
    std::unique_ptr<char[]> copy(new (std::nothrow) char[static_cast<size_t>(s->length) + 1]);
    if (copy) std::memcpy(copy.get(), s->str.get(), static_cast<size_t>(s->length) + 1);
    return copy;
}

// The unique_ptr deletes the record and, with it, its buffer.
void _zarnSafeString_destroy(SafeStringRec* s) { std::unique_ptr<SafeStringRec> owned(s); }

}  // namespace qen
