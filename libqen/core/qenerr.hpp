// Error recording: the calling thread's error context (text of the innermost failure plus the chain
// of operations it passed through), the texts made from a server's error reply, and cause chaining.
// Any thread enters; a context's buffers are touched only under that context's object lock, and the
// process-wide errLock guards only the thread slots.
#pragma once

#include <string>

#include "zarn/errctx.h"
#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

// Size of each of the context's four text buffers; texts keep one byte for the terminating zero.
inline constexpr size_t kErrorBufferSize = 5120;

// Records a failure in the calling thread's context: appends func_name ("(unknown)" when null) to
// the chain when it fits whole, and, when fmt is not null and no text is stored yet, stores
// "<local time>: <message>". Format strings are library constants; outside text goes in as "%s".
// Does nothing (ZARN_NOT_INITIALIZED) when the thread has no context. Callers ignore the result.
zarn_status _zarnLocalErrorString_Write(const char* func_name, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Adds only func_name to the chain; the form to use when passing on a failure from a callee.
zarn_status _zarnLocalErrorStack_Add(const char* func_name);

// As _zarnLocalErrorStack_Add, unless the chain already ends with func_name (the public-call
// helper uses it, so a body that recorded under the public name is not listed twice).
zarn_status _zarnLocalErrorStack_AddOnce(const char* func_name);

// Empty the text, the chain, or both of the calling thread's context.
zarn_status _zarnLocalErrorString_Clear();
zarn_status _zarnLocalErrorStack_Clear();
// Every public call starts by clearing both: inline so that a context with nothing recorded
// since the last clearing (the common case) costs one thread-local test.
extern constinit thread_local bool localErrorDirty;  // the thread's context may hold text or chain
void _zarnLocalErrorStorage_clearRecorded();
inline void _zarnLocalErrorStorage_Clear() {
    if (localErrorDirty) _zarnLocalErrorStorage_clearRecorded();
}

// Keep and bring back the calling thread's text and chain. errorContext 0 means the calling
// thread's own; another thread's context gives ZARN_INVALID_ARG, none ZARN_NOT_INITIALIZED.
zarn_status _zarnErrorContext_Save(zarnErrorContext errorContext);
zarn_status _zarnErrorContext_Restore(zarnErrorContext errorContext);

// The handle of the calling thread's context, or 0.
zarnErrorContext _zarnErrorContext_current();

// How the core reads a server reply without knowing the message record: the codec passes its
// accessors (see msgreply.hpp, which holds the public-facing _zarn_buildException).
struct ReplyReader {
    // True when the record is the server's error reply (the codec knows the protocol's kinds).
    bool (*isError)(const void* message);
    // An integer property; non-OK when missing or not readable as an integer.
    zarn_status (*getIntProperty)(const void* message, const char* name, zarn_int* value);
    // A string property (pointer into the record); non-OK when missing.
    zarn_status (*getStringProperty)(const void* message, const char* name, const char** value);
};

// Turns a server reply (null when the connection went) read through `reader` into a status and
// text. The text is a library constant or points into the reply, which the caller destroys after
// recording the text. ZARN_INVALID_ARG only for null out-pointers or reader; ZARN_OK otherwise.
zarn_status _zarn_buildExceptionWith(const ReplyReader* reader, const void* response, const char** text,
                                     zarn_status* status);

// When the reply carries a string "cause", *text becomes "<text> : <cause>". Unchanged otherwise.
zarn_status _zarnSession_addCauseToErrorWith(const ReplyReader* reader, std::string* text, const void* response);

}  // namespace qen
