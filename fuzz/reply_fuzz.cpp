// Fuzz target for control replies as the library reads them: arbitrary bytes as a received frame
// (its length word made to tell the truth) turned into a status and text the way every failed
// request is reported, with a commit's cause added, and the login reply's fields read with their
// expected types. Nothing may crash or read past the frame; a text handed back is terminated.
// Seeds: tests/data/reply_fuzz/.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msg.hpp"
#include "msgreply.hpp"
#include "protocol.hpp"
#include "zarn/zarn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < static_cast<std::size_t>(qen::kFrameHeaderSize) + 5 || size > (1u << 20)) return 0;
    std::vector<std::uint8_t> frame(data, data + size);
    qen::writeBE32(frame.data(), static_cast<std::uint32_t>(frame.size()));
    zarnMsg msg = nullptr;
    if (zarnMsg_CreateFromBytes(&msg, frame.data()) != ZARN_OK || msg == nullptr) return 0;
    const char* text = nullptr;
    zarn_status status = ZARN_OK;
    if (qen::_zarn_buildException(msg, &text, &status) == ZARN_OK && text != nullptr) {
        std::string withCause = text;  // reads up to the terminator
        qen::_zarnSession_addCauseToError(&withCause, qen::toMsg(msg));
    }
    // The login reply's fields, each read as the connection reads it.
    for (const char* name : {"version", "cause", "desc"}) {
        const char* value = nullptr;
        if (zarnMsg_GetStringProperty(msg, name, &value) == ZARN_OK && value != nullptr) (void)std::strlen(value);
    }
    for (const char* name : {"major", "minor", "update", "vbuild", "ctrc"}) {
        zarn_short value = 0;
        zarnMsg_GetShortProperty(msg, name, &value);
    }
    for (const char* name : {"pit", "shbc", "ctms", "npsmd", "maxcmsg", "xadtmout", "err"}) {
        zarn_int value = 0;
        zarnMsg_GetIntProperty(msg, name, &value);
    }
    for (const char* name : {"conid", "svrutc", "conns", "bytes"}) {
        zarn_long value = 0;
        zarnMsg_GetLongProperty(msg, name, &value);
    }
    for (const char* name : {"sau", "compc", "secure", "pfc", "ctd", "xanp", "j20dc", "newtmp", "ctrmillis"}) {
        zarn_bool value = ZARN_FALSE;
        zarnMsg_GetBooleanProperty(msg, name, &value);
    }
    zarnMsg_Destroy(msg);
    return 0;
}
