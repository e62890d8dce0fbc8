// Fuzz target for the message reader: arbitrary bytes as a received frame, then every lazily
// parsed part is lifted and walked (properties, map fields with nested maps and streams, stream
// elements, text, bytes and object bodies) and the message is written back and read again.
// Nothing is rendered. Seeds: tests/data/msg_fuzz/ (written by MsgFuzzSeedTest).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol.hpp"
#include "zarn/zarn.h"

namespace {

constexpr int kMaxWalkDepth = 16;

void walkStream(zarnStreamMsg msg, int depth);

void walkMap(zarnMapMsg msg, int depth) {
    zarnMsgEnum names = nullptr;
    if (zarnMapMsg_GetMapNames(msg, &names) != ZARN_OK) return;
    const char* name = nullptr;
    while (zarnMsgEnum_GetNextName(names, &name) == ZARN_OK) {
        zarnMsgField field;
        if (zarnMapMsg_GetField(msg, name, &field) != ZARN_OK) continue;
        const char* text = nullptr;
        zarnMapMsg_GetString(msg, name, &text);
        if (depth >= kMaxWalkDepth) continue;
        if (field.type == ZARN_MAP_MSG) {
            zarnMapMsg inner = nullptr;
            if (zarnMapMsg_GetMapMsg(msg, name, &inner) == ZARN_OK) walkMap(inner, depth + 1);
        } else if (field.type == ZARN_STREAM_MSG) {
            zarnStreamMsg inner = nullptr;
            if (zarnMapMsg_GetStreamMsg(msg, name, &inner) == ZARN_OK) walkStream(inner, depth + 1);
        }
    }
    zarnMsgEnum_Destroy(names);
}

void walkStream(zarnStreamMsg msg, int depth) {
    zarnMsgField field;
    while (zarnStreamMsg_ReadField(msg, &field) == ZARN_OK) {
        if (depth >= kMaxWalkDepth) continue;
        if (field.type == ZARN_MAP_MSG) walkMap(field.data.msgValue, depth + 1);
        if (field.type == ZARN_STREAM_MSG) walkStream(field.data.msgValue, depth + 1);
    }
}

void walk(zarnMsg msg) {
    zarnMsgEnum names = nullptr;
    if (zarnMsg_GetPropertyNames(msg, &names) == ZARN_OK) {
        const char* name = nullptr;
        while (zarnMsgEnum_GetNextName(names, &name) == ZARN_OK) {
            zarnMsgField field;
            zarnMsg_GetProperty(msg, name, &field);
            const char* text = nullptr;
            zarnMsg_GetStringProperty(msg, name, &text);
        }
        zarnMsgEnum_Destroy(names);
    }
    zarnMsgType type = ZARN_MESSAGE_UNKNOWN;
    if (zarnMsg_GetBodyType(msg, &type) != ZARN_OK) return;
    switch (type) {
        case ZARN_MAP_MESSAGE: walkMap(msg, 0); break;
        case ZARN_STREAM_MESSAGE: walkStream(msg, 0); break;
        case ZARN_TEXT_MESSAGE: {
            const char* text = nullptr;
            if (zarnTextMsg_GetText(msg, &text) == ZARN_OK && text != nullptr) (void)std::strlen(text);
            break;
        }
        case ZARN_BYTES_MESSAGE: {
            zarn_int length = 0;
            zarnBytesMsg_GetBodyLength(msg, &length);
            const void* chunk = nullptr;
            zarn_int got = 0;
            while (zarnBytesMsg_ReadBytes(msg, &chunk, 64, &got) == ZARN_OK && got > 0) {
            }
            break;
        }
        case ZARN_OBJECT_MESSAGE: {
            void* bytes = nullptr;
            zarn_uint size = 0;
            zarnObjectMsg_GetObjectBytes(msg, &bytes, &size);
            break;
        }
        default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static zarnErrorContext context = [] {
        zarnErrorContext c = 0;
        zarnErrorContext_Create(&c);
        return c;
    }();
    (void)context;
    if (size < static_cast<size_t>(qen::kFrameHeaderSize) || size > 0x7fffffff) return 0;
    // The reader takes the frame length from the frame's first word: make it tell the truth.
    std::vector<uint8_t> frame(data, data + size);
    qen::writeBE32(frame.data(), static_cast<uint32_t>(size));

    zarnMsg msg = nullptr;
    if (zarnMsg_CreateFromBytes(&msg, frame.data()) != ZARN_OK) return 0;
    // The caller may free its bytes once the message exists.
    std::fill(frame.begin(), frame.end(), 0xA5);
    walk(msg);

    // Written back and read again, the message must survive a second walk.
    const void* bytes = nullptr;
    zarn_int length = 0;
    if (zarnMsg_GetAsBytes(msg, &bytes, &length) == ZARN_OK) {
        zarnMsg again = nullptr;
        if (zarnMsg_CreateFromBytes(&again, bytes) == ZARN_OK) {
            walk(again);
            zarnMsg_Destroy(again);
        }
    }
    zarnMsg_Destroy(msg);
    return 0;
}
