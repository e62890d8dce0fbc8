// Server error replies read from message records. Any thread enters; the reply belongs to the
// caller. Property reads may record conversion failures, so the thread's error context is saved
// before and restored after: building the text of a failure must not change the failure recorded.
#include "msgreply.hpp"

#include "codecinit.hpp"
#include "protocol.hpp"

namespace qen {
namespace {

Msg* record(const void* message) { return static_cast<Msg*>(const_cast<void*>(message)); }

bool replyIsError(const void* message) { return record(message)->type == typeCode(MsgType::kResponseErr); }

zarn_status replyInt(const void* message, const char* name, zarn_int* value) {
    MsgPOF* pof = nullptr;
    const zarn_status s = _zarnMsg_getProperty(record(message), name, &pof);
    if (s != ZARN_OK) return s;
    return _zarnMsg_asInt(pof, value);
}

zarn_status replyString(const void* message, const char* name, const char** value) {
    MsgPOF* pof = nullptr;
    const zarn_status s = _zarnMsg_getProperty(record(message), name, &pof);
    if (s != ZARN_OK) return s;
    return _zarnMsg_asString(pof, value);
}

constexpr ReplyReader kMsgReplyReader{replyIsError, replyInt, replyString};

// Keeps the calling thread's error text and chain across the reads.
class ErrorContextKeeper {
public:
    ErrorContextKeeper() : saved_(_zarnErrorContext_Save(0) == ZARN_OK) {}
    ~ErrorContextKeeper() {
        if (saved_) _zarnErrorContext_Restore(0);
    }
    ErrorContextKeeper(const ErrorContextKeeper&) = delete;
    ErrorContextKeeper& operator=(const ErrorContextKeeper&) = delete;

private:
    bool saved_;
};

}  // namespace

const ReplyReader* _zarnMsg_replyReader() { return &kMsgReplyReader; }

zarn_status _zarn_buildException(Msg* response, const char** text, zarn_status* status) {
    // Also keeps the codec's set-up linked into every program that reads replies.
    static const zarn_status codecJoined [[maybe_unused]] = _zarnCodec_registerLibraryHooks();
    ErrorContextKeeper keep;
    return _zarn_buildExceptionWith(&kMsgReplyReader, response, text, status);
}

zarn_status _zarn_buildException(zarnMsg response, const char** text, zarn_status* status) {
    return _zarn_buildException(toMsg(response), text, status);
}

zarn_status _zarnSession_addCauseToError(std::string* text, Msg* response) {
    ErrorContextKeeper keep;
    return _zarnSession_addCauseToErrorWith(&kMsgReplyReader, text, response);
}

}  // namespace qen
