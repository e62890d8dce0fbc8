// The codec's part in library set-up: with pools on, record pools of 512 for streams, typed values,
// messages and destinations; the wire-reference switch from the settings; and the shared reply of
// kind 10 (`response_ok`). Entered under the library's global lock only (set-up and shut-down).
#include "codecinit.hpp"

#include "dest.hpp"
#include "msg.hpp"
#include "msgpof.hpp"
#include "protocol.hpp"
#include "qenstrm.hpp"
#include "zarn.hpp"

namespace qen {
namespace {

constexpr zarn_int kPoolChunks = 512;
constexpr zarn_int kPoolBlocks = 1;

void closeCodec(Zarnx* settings) {
    if (settings->response_ok != nullptr) {
        _zarnMsg_destroy(static_cast<Msg*>(settings->response_ok));
        settings->response_ok = nullptr;
    }
    _zarnDestination_destroyPool();
    _zarnMsg_destroyPool();
    _zarnMsgPOF_destroyPool();
    _zarnStream_destroyPool();
}

zarn_status openCodec(Zarnx* settings) {
    _zarnStream_setWireRefAllowed(settings->noWireRef != ZARN_FALSE ? ZARN_FALSE : ZARN_TRUE);
    zarn_status s = ZARN_OK;
    if (settings->noPools == ZARN_FALSE) {
        if (s == ZARN_OK) s = _zarnStream_createPool(kPoolChunks, kPoolBlocks);
        if (s == ZARN_OK) s = _zarnMsgPOF_createPool(kPoolChunks, kPoolBlocks);
        if (s == ZARN_OK) s = _zarnMsg_createPool(kPoolChunks, kPoolBlocks);
        if (s == ZARN_OK) s = _zarnDestination_createPool(kPoolChunks, kPoolBlocks);
    }
    if (s == ZARN_OK && settings->response_ok == nullptr) {
        Msg* ok = nullptr;
        // Made during the opening itself: the creation must not open the library again.
        s = _zarnMsg_createEx(&ok, ZARN_TRUE);
        if (s == ZARN_OK) {
            ok->type = typeCode(MsgType::kResponseOk);
            settings->response_ok = ok;
        }
    }
    if (s != ZARN_OK) closeCodec(settings);
    return s;
}

constexpr LibraryHooks kCodecHooks{"codec", openCodec, closeCodec};

// Joins set-up as soon as the codec is part of the program.
[[maybe_unused]] const zarn_status registered = _zarn_registerLibraryHooks(&kCodecHooks);

}  // namespace

zarn_status _zarnCodec_registerLibraryHooks() { return _zarn_registerLibraryHooks(&kCodecHooks); }

}  // namespace qen
