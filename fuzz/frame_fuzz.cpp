// Fuzz target for the section scan that routes a delivery: arbitrary bytes as a received frame
// (its length word made to tell the truth), scanned for the consumer list and sequence number,
// then the list's ids read to the end. The scan must stay inside the frame, report nothing on
// failure, and agree with the message reader on the sequence number whenever both accept the
// frame; the id reader must end within the list. Seeds: tests/data/frame_fuzz/ (the rows of the
// scan's table test).
#include <cstdint>
#include <cstring>
#include <memory>

#include "msg.hpp"
#include "protocol.hpp"
#include "zarn/errctx.h"
#include "zarn/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static zarnErrorContext context = [] {
        zarnErrorContext c = 0;
        zarnErrorContext_Create(&c);
        return c;
    }();
    (void)context;
    if (size > 0x7fffffff) return 0;
    // A block of exactly the frame's size, so that a read past it is caught.
    auto frame = std::make_unique<zarn_ubyte[]>(size > 0 ? size : 1);
    if (size > 0) std::memcpy(frame.get(), data, size);
    if (size >= 4) qen::writeBE32(frame.get(), static_cast<zarn_uint>(size));
    const auto length = static_cast<zarn_int>(size);

    qen::DataSections sections;
    const zarn_status s = qen::scanDataSections(frame.get(), length, &sections);
    if (s != ZARN_OK) {
        if (s != ZARN_MSG_EOF && s != ZARN_CORRUPT_MSG) __builtin_trap();
        if (sections.consumerList != nullptr || sections.consumerListLen != 0 || sections.sequence != 0)
            __builtin_trap();
        return 0;
    }
    if (sections.consumerList != nullptr) {
        if (sections.consumerList < frame.get() || sections.consumerListLen < 0 ||
            sections.consumerListLen > length - (sections.consumerList - frame.get()))
            __builtin_trap();
    }
    // Every id takes at least one byte of the list.
    qen::ConsumerIdReader ids(sections);
    zarn_long id = 0;
    zarn_int count = 0;
    while (ids.next(&id)) {
        if (++count > sections.consumerListLen) __builtin_trap();
    }

    // Routing takes the sequence from the scan and the message from the reader: they must agree.
    if (size > static_cast<std::size_t>(qen::kFrameHeaderSize)) {
        zarnMsg msg = nullptr;
        if (zarnMsg_CreateFromBytes(&msg, frame.get()) == ZARN_OK) {
            if (qen::toMsg(msg)->sequenceID != sections.sequence) __builtin_trap();
            zarnMsg_Destroy(msg);
        }
    }
    return 0;
}
