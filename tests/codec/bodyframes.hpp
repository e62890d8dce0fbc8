// Helpers for the message body tests: frames built by hand around a body, the body section of a
// written frame, received copies of messages and the thread's error text.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zarn/errctx.h"
#include "zarn/msg.h"
#include "zarn/msgbody.h"
#include "msg.hpp"
#include "protocol.hpp"
#include "qenstrm.hpp"
#include "zarn_test.hpp"

namespace bodytest {

using Bytes = std::vector<uint8_t>;

// Gives the test thread an error context, so that failure texts are recorded.
class ErrorContextFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_ZARN_OK(zarnErrorContext_Create(&ctx_)); }
    void TearDown() override { zarnErrorContext_Close(ctx_); }

    // The last error text without its leading "YYYY-MM-DD HH:MM:SS: ".
    static std::string lastError() {
        const char* text = nullptr;
        if (zarnErrorContext_GetLastErrorString(0, &text) != ZARN_OK || text == nullptr) return "";
        const std::string s(text);
        return s.size() >= 21 ? s.substr(21) : s;
    }

private:
    zarnErrorContext ctx_ = 0;
};

inline void putInt(Bytes& b, uint32_t v) {
    b.resize(b.size() + 4);
    qen::writeBE32(b.data() + b.size() - 4, v);
}

// A frame of `kind` with a minimal header section (priority 4, persistent, no destination) and,
// when `withBody`, a body section whose length field says `declaredLength` and whose content is
// `content`.
// With `compressed` the header carries the compression marker (tag 61, value 1).
inline Bytes frameWithBody(uint8_t kind, const Bytes& content, uint32_t declaredLength,
                           bool withBody = true, bool compressed = false) {
    Bytes f(qen::kFrameHeaderSize, 0);
    f.push_back(kind);
    putInt(f, 0);  // responseID
    Bytes header = {4, 2, 0, 0, 0, 0};
    if (compressed) header.insert(header.end(), {61, 1});
    f.push_back(qen::tagCode(qen::SectionTag::kHeader));
    f.push_back(0);
    f.push_back(static_cast<uint8_t>(header.size()));
    f.insert(f.end(), header.begin(), header.end());
    if (withBody) {
        f.push_back(qen::tagCode(qen::SectionTag::kBody));
        putInt(f, declaredLength);
        f.insert(f.end(), content.begin(), content.end());
    }
    qen::writeBE32(f.data(), static_cast<uint32_t>(f.size()));
    qen::writeBE32(f.data() + 4, qen::kFrameMagic);
    return f;
}

inline Bytes frameWithBody(uint8_t kind, const Bytes& content) {
    return frameWithBody(kind, content, static_cast<uint32_t>(content.size()));
}

// The frame of a message as the writer makes it.
inline Bytes frameOf(zarnMsg msg) {
    const void* bytes = nullptr;
    zarn_int size = 0;
    EXPECT_ZARN_OK(zarnMsg_GetAsBytes(msg, &bytes, &size));
    if (bytes == nullptr || size <= 0) return {};
    const auto* p = static_cast<const uint8_t*>(bytes);
    return Bytes(p, p + size);
}

inline uint32_t getInt(const Bytes& b, size_t at) { return qen::readBE32(b.data() + at); }

// Finds the body section of a written frame: true and its length field and content, or false
// when the frame has none.
inline bool bodySection(const Bytes& frame, uint32_t* length, Bytes* content) {
    size_t pos = 13;
    while (pos < frame.size()) {
        const uint8_t tag = frame[pos++];
        if (tag == qen::tagCode(qen::SectionTag::kHeader)) {
            pos += 2 + size_t{qen::readBE16(frame.data() + pos)};
        } else if (tag == qen::tagCode(qen::SectionTag::kProperties)) {
            pos += 4 + getInt(frame, pos);
        } else if (tag == qen::tagCode(qen::SectionTag::kBody)) {
            *length = getInt(frame, pos);
            content->assign(frame.begin() + static_cast<long>(pos) + 4, frame.end());
            return true;
        } else {
            return false;
        }
    }
    return false;
}

// A received copy of `msg` (read-only, parsed lazily), as a consumer would get it.
inline zarnMsg received(zarnMsg msg) {
    const Bytes frame = frameOf(msg);
    zarnMsg copy = nullptr;
    EXPECT_ZARN_OK(zarnMsg_CreateFromBytes(&copy, frame.data()));
    return copy;
}

inline zarnMsg fromFrame(const Bytes& frame) {
    zarnMsg msg = nullptr;
    EXPECT_ZARN_OK(zarnMsg_CreateFromBytes(&msg, frame.data()));
    return msg;
}

// The body content the message's body kind writes (a compressed block when `compress` and it
// pays; *isCompressed tells).
inline Bytes writtenBody(zarnMsg msg, bool compress, bool* isCompressed = nullptr) {
    qen::Stream* s = nullptr;
    EXPECT_ZARN_OK(qen::_zarnStream_create(&s, 64));
    bool compressed = false;
    EXPECT_ZARN_OK(qen::_zarnMsg_writeBody(qen::toMsg(msg), s, compress, &compressed));
    if (isCompressed != nullptr) *isCompressed = compressed;
    zarn_ubyte* data = nullptr;
    qen::_zarnStream_getBuffer(s, &data);
    Bytes out(data, data + qen::_zarnStream_getPosition(s));
    qen::_zarnStream_destroy(s);
    return out;
}

// Destroys the message at scope end.
struct MsgGuard {
    zarnMsg msg;
    explicit MsgGuard(zarnMsg m) : msg(m) {}
    ~MsgGuard() {
        if (msg != nullptr) zarnMsg_Destroy(msg);
    }
    MsgGuard(const MsgGuard&) = delete;
    MsgGuard& operator=(const MsgGuard&) = delete;
};

}  // namespace bodytest
