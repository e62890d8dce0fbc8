// Fuzz target for the rendering of hostile messages: arbitrary bytes as a received frame (its
// length word made to tell the truth), then the message rendered as the tool and the trace render
// it, to a stream and into buffers of several sizes (the cut must stay inside each buffer), and
// every property rendered on its own. Seeds: tests/data/render_fuzz/ (the
// message reader's seeds).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "msgprint.hpp"
#include "protocol.hpp"
#include "zarn/zarn.h"

namespace {

void renderToBuffers(zarnMsg msg) {
    for (const zarn_int size : {1, 16, 256, 65536}) {
        std::vector<char> buffer(static_cast<std::size_t>(size) + 16, '\x5a');
        zarnMsg_PrintToBuffer(msg, buffer.data(), size);
        // The guard bytes past the given size are untouched.
        for (std::size_t i = static_cast<std::size_t>(size); i < buffer.size(); ++i)
            if (buffer[i] != '\x5a') std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < static_cast<std::size_t>(qen::kFrameHeaderSize) + 5 || size > (1u << 20)) return 0;
    std::vector<std::uint8_t> frame(data, data + size);
    qen::writeBE32(frame.data(), static_cast<std::uint32_t>(frame.size()));
    zarnMsg msg = nullptr;
    if (zarnMsg_CreateFromBytes(&msg, frame.data()) != ZARN_OK || msg == nullptr) return 0;
    static FILE* sink = std::fopen("/dev/null", "w");
    if (sink != nullptr) zarnMsg_PrintFile(msg, sink);
    renderToBuffers(msg);
    zarnMsgEnum names = nullptr;
    if (zarnMsg_GetPropertyNames(msg, &names) == ZARN_OK) {
        const char* name = nullptr;
        while (zarnMsgEnum_GetNextName(names, &name) == ZARN_OK) {
            zarnMsgField field;
            if (zarnMsg_GetProperty(msg, name, &field) == ZARN_OK) {
                char buffer[64];
                zarnMsgField_PrintToBuffer(&field, buffer, sizeof buffer);
                if (sink != nullptr) zarnMsgField_PrintFile(&field, sink);
            }
        }
        zarnMsgEnum_Destroy(names);
    }
    zarnMsg_Destroy(msg);
    return 0;
}
