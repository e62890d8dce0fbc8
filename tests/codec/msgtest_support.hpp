// Helpers shared by the message and destination tests: a fixture that gives the test thread an
// error context (so failure texts can be asserted), and byte-vector helpers for frames.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "protocol.hpp"
#include "zarn_test.hpp"

using Bytes = std::vector<std::uint8_t>;

// Gives the test thread an error context and reads its text without the time prefix.
class ErrorContextFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_ZARN_OK(zarnErrorContext_Create(&ctx_)); }
    void TearDown() override { zarnErrorContext_Close(ctx_); }

    // The last error text without its "YYYY-MM-DD HH:MM:SS: " prefix ("" when none).
    static std::string lastError() {
        const char* text = nullptr;
        if (zarnErrorContext_GetLastErrorString(0, &text) != ZARN_OK || text == nullptr) return "";
        const std::string s(text);
        constexpr size_t kPrefix = 21;
        return s.size() >= kPrefix ? s.substr(kPrefix) : s;
    }

    static std::string chain() {
        const char* text = nullptr;
        if (zarnErrorContext_GetLastErrorStackTrace(0, &text) != ZARN_OK || text == nullptr) return "";
        return text;
    }

    zarnErrorContext ctx_{};
};

inline std::string hex(const Bytes& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i != 0) out += ' ';
        out += digits[b[i] >> 4];
        out += digits[b[i] & 0xF];
    }
    return out;
}

// The frame of a message as bytes (through zarnMsg_GetAsBytes).
inline Bytes frameOf(zarnMsg msg) {
    const void* data = nullptr;
    zarn_int size = 0;
    EXPECT_ZARN_OK(zarnMsg_GetAsBytes(msg, &data, &size));
    if (data == nullptr) return {};
    const auto* p = static_cast<const std::uint8_t*>(data);
    return Bytes(p, p + size);
}

// Builds a frame around `afterKind` (responseID and sections): length word, magic, kind.
inline Bytes makeFrame(std::uint8_t kind, const Bytes& afterKind) {
    std::uint8_t head[qen::kFrameHeaderSize + 1];
    qen::writeBE32(head, static_cast<std::uint32_t>(sizeof(head) + afterKind.size()));
    qen::writeBE32(head + 4, qen::kFrameMagic);
    head[qen::kFrameHeaderSize] = kind;
    Bytes f;
    // Reserved first: growing inside insert makes GCC 12 report a false -Warray-bounds.
    f.reserve(sizeof(head) + afterKind.size());
    f.assign(head, head + sizeof(head));
    f.insert(f.end(), afterKind.begin(), afterKind.end());
    return f;
}

inline void append(Bytes& to, const Bytes& more) {
    to.reserve(to.size() + more.size());  // see makeFrame
    to.insert(to.end(), more.begin(), more.end());
}
