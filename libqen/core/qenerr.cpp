// Per-thread error contexts and the texts made from server error replies. A context is a
// handle-managed object of kind 20 owned by the thread whose slot names it; any thread enters, but
// each touches only its own context. Locks: errLock (recursive) guards the thread slots and the
// creation of the storage; a context's buffers are read and written under its object lock.
// errLock is never held while a context's buffers are written.
#include "qenerr.hpp"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "sd_mutex.hpp"
#include "sd_time.hpp"
#include "zarn.hpp"
#include "zarnid.hpp"

namespace qen {
namespace {

// Longest stored text plus its terminating zero.
constexpr size_t kErrorTextLimit = kErrorBufferSize - 1;

struct ErrorContext {
    ObjectIdRec obj;
    std::unique_ptr<char[]> errorString;
    std::unique_ptr<char[]> stackTrace;
    std::unique_ptr<char[]> savedErrorString;
    std::unique_ptr<char[]> savedStackTrace;
};

RankedRecursiveMutex& errLock() {
    static RankedRecursiveMutex lock(LockRank::kErrorGlobal);
    return lock;
}

// Set once the first context exists: until then no thread can have one.
std::atomic<bool> errorStorageReady{false};

// The calling thread's context handle, or 0.
thread_local zarnErrorContext localErrorTLS = 0;


void _zarnErrorContext_free(void* p) {
    std::unique_ptr<ErrorContext> ctx(static_cast<ErrorContext*>(p));
    std::scoped_lock lk(errLock());
    if (localErrorTLS == ctx->obj.id) localErrorTLS = 0;
}

zarnErrorContext currentHandle() {
    std::scoped_lock lk(errLock());
    return localErrorTLS;
}

// The calling thread's context, locked. NOT_INITIALIZED when the thread has none.
zarn_status lockCurrent(ObjectRef<ErrorContext>* out) {
    if (!errorStorageReady.load()) return ZARN_NOT_INITIALIZED;
    const zarnErrorContext handle = currentHandle();
    if (handle == 0) return ZARN_NOT_INITIALIZED;
    return ObjectRef<ErrorContext>::acquire(handle, kErrorContextKind, true, out);
}

// Copies src into dst, cut to fit the text limit. Locks: the context's lock held.
void copyText(char* dst, const char* src) {
    const size_t n = strnlen(src, kErrorTextLimit - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Locks: the context's lock held.
void appendToChain(ErrorContext& ctx, const char* func_name) {
    const char* name = func_name != nullptr ? func_name : "(unknown)";
    const size_t nameLen = std::strlen(name);
    const size_t used = std::strlen(ctx.stackTrace.get());
    // A name that does not fit whole is skipped: a half name would mislead.
    if (nameLen + 1 + used > kErrorTextLimit) return;
    std::memcpy(ctx.stackTrace.get() + used, name, nameLen);
    ctx.stackTrace[used + nameLen] = '\n';
    ctx.stackTrace[used + nameLen + 1] = '\0';
}

zarn_status checkOwnContext(zarnErrorContext errorContext, ObjectRef<ErrorContext>* out) {
    if (!errorStorageReady.load()) return ZARN_NOT_INITIALIZED;
    const zarnErrorContext own = currentHandle();
    if (own == 0) return ZARN_NOT_INITIALIZED;
    if (errorContext != 0 && errorContext != own) return ZARN_INVALID_ARG;
    return ObjectRef<ErrorContext>::acquire(own, kErrorContextKind, true, out);
}

zarn_status getText(zarnErrorContext errorContext, const char** string, bool stack) {
    if (string == nullptr) return ZARN_INVALID_ARG;
    if (!errorStorageReady.load()) return ZARN_NOT_INITIALIZED;
    const zarnErrorContext own = currentHandle();
    if (own == 0) {
        *string = nullptr;
        return ZARN_NOT_INITIALIZED;
    }
    if (errorContext != 0 && errorContext != own) {
        *string = "Invalid zarnErrorContext";
        return ZARN_INVALID_ARG;
    }
    ObjectRef<ErrorContext> ctx;
    const zarn_status s = ObjectRef<ErrorContext>::acquire(own, kErrorContextKind, true, &ctx);
    if (s != ZARN_OK) return s;
    *string = stack ? ctx->stackTrace.get() : ctx->errorString.get();
    return ZARN_OK;
}

}  // namespace

// False while the calling thread's context is known to hold no text and no chain. Only the owning
// thread writes its context, so every public call can skip the locked clearing when nothing was
// recorded since the last one. A stale true only costs one clearing.
constinit thread_local bool localErrorDirty = true;

zarn_status _zarnLocalErrorString_Write(const char* func_name, const char* fmt, ...) {
    ObjectRef<ErrorContext> ctx;
    const zarn_status s = lockCurrent(&ctx);
    if (s != ZARN_OK) return s;
    localErrorDirty = true;
    appendToChain(*ctx, func_name);
    if (fmt == nullptr || ctx->errorString[0] != '\0') return ZARN_OK;

    std::array<char, kErrorTextLimit> message{};
    va_list args;
    va_start(args, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(message.data(), message.size(), fmt, args);
#pragma GCC diagnostic pop
    va_end(args);

    char now[32] = "";
    _zarn_GetCurrentLocalTimeStr(now, sizeof(now));
    // Cutting an over-long message to the buffer is intended.
    if (std::snprintf(ctx->errorString.get(), kErrorTextLimit, "%s: %s", now, message.data()) < 0) {
        ctx->errorString[0] = '\0';
    }
    return ZARN_OK;
}

zarn_status _zarnLocalErrorStack_Add(const char* func_name) {
    ObjectRef<ErrorContext> ctx;
    const zarn_status s = lockCurrent(&ctx);
    if (s != ZARN_OK) return s;
    localErrorDirty = true;
    appendToChain(*ctx, func_name);
    return ZARN_OK;
}

zarn_status _zarnLocalErrorStack_AddOnce(const char* func_name) {
    ObjectRef<ErrorContext> ctx;
    const zarn_status s = lockCurrent(&ctx);
    if (s != ZARN_OK) return s;
    localErrorDirty = true;
    const char* name = func_name != nullptr ? func_name : "(unknown)";
    const std::string_view chain(ctx->stackTrace.get());
    const std::string last = std::string(name) + "\n";
    const bool endsWith = chain.size() >= last.size() && chain.substr(chain.size() - last.size()) == last &&
                          (chain.size() == last.size() || chain[chain.size() - last.size() - 1] == '\n');
    if (!endsWith) appendToChain(*ctx, func_name);
    return ZARN_OK;
}

zarn_status _zarnLocalErrorString_Clear() {
    ObjectRef<ErrorContext> ctx;
    const zarn_status s = lockCurrent(&ctx);
    if (s != ZARN_OK) return s;
    ctx->errorString[0] = '\0';
    return ZARN_OK;
}

zarn_status _zarnLocalErrorStack_Clear() {
    ObjectRef<ErrorContext> ctx;
    const zarn_status s = lockCurrent(&ctx);
    if (s != ZARN_OK) return s;
    ctx->stackTrace[0] = '\0';
    return ZARN_OK;
}

void _zarnLocalErrorStorage_clearRecorded() {
    localErrorDirty = false;
    ObjectRef<ErrorContext> ctx;
    // A thread without context has nothing to clear (a context made later starts empty).
    if (lockCurrent(&ctx) != ZARN_OK) return;
    ctx->errorString[0] = '\0';
    ctx->stackTrace[0] = '\0';
}

zarn_status _zarnErrorContext_Save(zarnErrorContext errorContext) {
    ObjectRef<ErrorContext> ctx;
    const zarn_status s = checkOwnContext(errorContext, &ctx);
    if (s != ZARN_OK) return s;
    copyText(ctx->savedErrorString.get(), ctx->errorString.get());
    copyText(ctx->savedStackTrace.get(), ctx->stackTrace.get());
    return ZARN_OK;
}

zarn_status _zarnErrorContext_Restore(zarnErrorContext errorContext) {
    ObjectRef<ErrorContext> ctx;
    const zarn_status s = checkOwnContext(errorContext, &ctx);
    if (s != ZARN_OK) return s;
    localErrorDirty = true;
    copyText(ctx->errorString.get(), ctx->savedErrorString.get());
    copyText(ctx->stackTrace.get(), ctx->savedStackTrace.get());
    ctx->savedErrorString[0] = '\0';
    ctx->savedStackTrace[0] = '\0';
    return ZARN_OK;
}

zarnErrorContext _zarnErrorContext_current() {
    if (!errorStorageReady.load()) return 0;
    return currentHandle();
}

zarn_status _zarn_buildExceptionWith(const ReplyReader* reader, const void* response, const char** text,
                                     zarn_status* status) {
    if (text == nullptr || status == nullptr || reader == nullptr) return ZARN_INVALID_ARG;
    if (response == nullptr) {
        *status = ZARN_EXCEPTION;
        *text = "Connection has been terminated by the server";
        return ZARN_OK;
    }
    if (!reader->isError(response)) {
        *status = ZARN_EXCEPTION;
        *text = "Invalid server response.";
        return ZARN_OK;
    }
    zarn_int code = ZARN_EXCEPTION;
    if (reader->getIntProperty(response, "err", &code) != ZARN_OK) code = ZARN_EXCEPTION;
    // An error reply must never read as success, and a code outside the table is not a status.
    const zarn_status errStatus =
        (code > 0 && code <= 255) ? static_cast<zarn_status>(code) : ZARN_EXCEPTION;

    const char* desc = nullptr;
    if (reader->getStringProperty(response, "desc", &desc) == ZARN_OK && desc != nullptr) {
        if (desc[0] != '\0') {
            *status = errStatus;
            *text = desc;
        } else {
            *status = ZARN_EXCEPTION;
            *text = "Operation failed";
        }
        return ZARN_OK;
    }

    struct Row {
        zarn_int code;
        const char* text;
    };
    static constexpr Row kTexts[] = {
        {1, "Illegal state."},
        {2, "Invalid or duplicate client id."},
        {3, "Invalid destination."},
        {19, "Server is out of memory"},
        {21, "Server connection/hosts limit exceeded"},
        {27, "Not permitted."},
        {52, "Destination memory limit exceeded"},
        {53, "Server memory limit exceeded"},
        {107, "Transaction rolled back due to commit failure or after the fault-tolerant switch"},
    };
    for (const Row& row : kTexts) {
        if (row.code == code) {
            *status = static_cast<zarn_status>(code);
            *text = row.text;
            return ZARN_OK;
        }
    }
    *status = ZARN_EXCEPTION;
    *text = "Operation failed";
    return ZARN_OK;
}

zarn_status _zarnSession_addCauseToErrorWith(const ReplyReader* reader, std::string* text, const void* response) {
    if (text == nullptr || reader == nullptr) return ZARN_INVALID_ARG;
    if (response == nullptr) return ZARN_OK;
    const char* cause = nullptr;
    if (reader->getStringProperty(response, "cause", &cause) != ZARN_OK || cause == nullptr) return ZARN_OK;
    text->append(" : ").append(cause);
    return ZARN_OK;
}

}  // namespace qen

extern "C" {

ZARN_API zarn_status zarnErrorContext_Create(zarnErrorContext* errorContext) {
    using namespace qen;
    if (errorContext == nullptr) return ZARN_INVALID_ARG;
    const zarn_status opened = _zarn_Allocate();
    if (opened != ZARN_OK) return opened;
    try {
        std::scoped_lock lk(errLock());
        if (localErrorTLS != 0) {
            void* existing = nullptr;
            // The lookup's use is the one this Create hands out.
            if (_zarnObjectId_GetEx(localErrorTLS, kErrorContextKind, &existing, ZARN_FALSE, 0) == ZARN_OK) {
                *errorContext = localErrorTLS;
                return ZARN_OK;
            }
            localErrorTLS = 0;
        }
        auto ctx = std::make_unique<ErrorContext>();
        ctx->errorString = std::make_unique<char[]>(kErrorBufferSize);
        ctx->stackTrace = std::make_unique<char[]>(kErrorBufferSize);
        ctx->savedErrorString = std::make_unique<char[]>(kErrorBufferSize);
        ctx->savedStackTrace = std::make_unique<char[]>(kErrorBufferSize);
        _zarnObjectId_Init(&ctx->obj, kErrorContextKind, nullptr, _zarnErrorContext_free);
        zarn_uint id = 0;
        const zarn_status s = _zarnObjectId_Set(ctx.get(), &id);
        if (s != ZARN_OK) return s;
        ctx.release();  // now owned by the handle table
        localErrorTLS = id;
        errorStorageReady.store(true);
        *errorContext = id;
        return ZARN_OK;
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
}

ZARN_API zarn_status zarnErrorContext_Close(zarnErrorContext errorContext) {
    using namespace qen;
    void* obj = nullptr;
    if (errorContext == 0 ||
        _zarnObjectId_GetEx(errorContext, kErrorContextKind, &obj, ZARN_FALSE, 0) != ZARN_OK) {
        return ZARN_INVALID_ARG;
    }
    // Once for the lookup, once for the use taken by Create.
    _zarnObjectId_ReleaseEx(obj, ZARN_FALSE);
    _zarnObjectId_ReleaseEx(obj, ZARN_FALSE);
    return ZARN_OK;
}

ZARN_API zarn_status zarnErrorContext_GetLastErrorString(zarnErrorContext errorContext, const char** string) {
    return qen::getText(errorContext, string, false);
}

ZARN_API zarn_status zarnErrorContext_GetLastErrorStackTrace(zarnErrorContext errorContext,
                                                             const char** string) {
    return qen::getText(errorContext, string, true);
}

}  // extern "C"
