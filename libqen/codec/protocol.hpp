// The wire protocol's vocabulary, defined once for the library, its trace and the simulator:
// message types with their display names, the frame and handshake constants, the section tags of
// a message frame, and the big-endian readers and writers every multi-byte field uses.
// Pure: no allocation, no locks; any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

// The first byte of every message: what the frame carries. Data messages are 1 to 6; the rest
// are control requests and replies. Numbers without a name are unused.
enum class MsgType : zarn_int {
    kBytesMsg = 1,
    kStreamMsg = 2,
    kTextMsg = 3,
    kObjectMsg = 4,
    kMapMsg = 5,
    kDataMsg = 6,
    kConfirm = 9,
    kResponseOk = 10,
    kResponseErr = 11,
    kInitConnection = 12,
    kDestroyConnection = 13,
    kStartConnection = 14,
    kStopConnection = 15,
    kInitSession = 16,
    kDestroySession = 17,
    kRecoverSession = 18,
    kCommitSession = 19,
    kRollbackSession = 20,
    kInitConsumer = 21,
    kDestroyConsumer = 22,
    kInitProducer = 23,
    kDestroyProducer = 24,
    kUnsubscribeConsumer = 25,
    kRecoverConsumer = 26,
    kStartConsumer = 27,
    kStopConsumer = 28,
    kRidFlowRequest = 29,
    kFlowRequest = 30,
    kFlowResponse = 31,
    kInitBrowser = 32,
    kDestroyBrowser = 33,
    kBrowserRetrieve = 34,
    kTmpDestDestroy = 35,
    kPurgeRecord = 36,
    kSetClientId = 37,
    kTxBegin = 38,
    kTxCommit = 39,
    kQueueSeqRecord = 40,
    kTopicSeqRecord = 41,
    kConsSeqRecord = 42,
    kAckRecord = 43,
    kMsgDurables = 44,
    kTmpDestCreate = 45,
    kDelete = 50,
    kLazyDelete = 51,
    kSslRenegotiatePrerequest = 55,
    kSslRenegotiateRequest = 56,
    kSslRenegotiateProceed = 57,
    kSslResetToTcp = 58,
    kRouteConfigOneQueue = 59,
    kRouteConfigQueue = 60,
    kRouteConfigTopic = 61,
    kRouteAckMsg = 62,
    kRouteInitConsumerResp = 63,
    kRouteQuery = 64,
    kRouteConsumerRecovered = 65,
    kRouteAckMsgRange = 66,
    kAvailable1 = 67,
    kRouteRequeueConsumer = 68,
    kRouteRestartConsumer = 69,
    kFtInfo = 70,
    kFtHb = 71,
    kFtSynchronization = 72,
    kFtStateReplication = 73,
    kFtConfigReplication = 74,
    kAck = 75,
    kValidRecord = 76,
    kTxRollback = 77,
    kTxClose = 78,
    kXaRecover = 80,
    kXaStart = 81,
    kXaEnd = 82,
    kXaPrepare = 83,
    kXaCommit = 84,
    kXaRollback = 85,
    kTxPrepare = 86,
    kIoComplete = 87,
    kAsyncClientCmd = 88,
    kInitZone = 89,
    kInternalServerCmd = 90,
    kHeld = 91,
    kRouteAckAck = 92,
    kRouteQueueAck = 93,
    kRouteQueueAckResponse = 94,
    kFlowStallRecover = 95,
    kFlowStallRecoverTry = 96,
    kFlowStallRecoverAck = 97,
    kResumeRoute = 98,
    kRecoverMsg = 105,
    kRecoverConsumerMsg = 106,
    kMdaemonInitConnection = 110,
    kMdaemonConnectionDestroy = 111,
    kMdaemonConnectionStart = 112,
    kMdaemonConnectionStop = 113,
    kMdaemonConsumerStart = 114,
    kMdaemonConsumerStop = 115,
    kMdaemonConsumerInit = 116,
    kMdaemonConsumerDestroy = 117,
    kMdaemonStats = 118,
    kAsyncMdaemonCmd = 119,
    kMulticastConfig = 121,
    kMulticastConfigRequest = 122,
    kMulticastClientStatus = 123,
    kMulticastDaemonStatus = 124,
    kKelcmTportEvtRequest = 125,
    kLastType = 127,
};

// The number a type travels as.
constexpr zarn_int typeCode(MsgType t) { return static_cast<zarn_int>(t); }

// A data message (bytes, stream, text, object, map or the plain message).
constexpr bool isDataMsgType(zarn_int type) {
    return type >= typeCode(MsgType::kBytesMsg) && type <= typeCode(MsgType::kDataMsg);
}

// "_INIT_CONNECTION_" and so on, or null for a number without a name.
const char* msgTypeName(zarn_int type);

// Every frame: a 4-byte total length (these 8 header bytes included) and this magic, then the
// message.
inline constexpr zarn_uint kFrameMagic = 0x9955EEAAu;
inline constexpr zarn_int kFrameHeaderSize = 8;
// The opening exchange: the magic and two words each way.
inline constexpr zarn_uint kHandshakeMagic = 0x7799AADDu;
inline constexpr zarn_int kHandshakeSize = 12;
// The client's answer to the server's three words: its transport, this word, then two thirds of
// the server's third word.
inline constexpr zarn_uint kHandshakeTransportPlain = 1;
inline constexpr zarn_uint kHandshakeTransportTls = 0;
inline constexpr zarn_uint kHandshakeClientWord = 3;

// Tags of the sections that follow a message's type and request id.
enum class SectionTag : zarn_ubyte {
    kHeader = 22,        // 2-byte length, the header fields
    kProperties = 23,    // 4-byte length, the property map
    kBody = 24,          // 4-byte length, the body
    kConsumerList = 25,  // 2-byte length, the ids of the consumers a delivery is for
    kSequence = 26,      // var-long, the delivery's sequence number
};

constexpr zarn_ubyte tagCode(SectionTag t) { return static_cast<zarn_ubyte>(t); }

// ---- big-endian fields ---------------------------------------------------------------------------
// Every int, long and length on the wire passes here: at run time a field is one load or store
// and a byte swap; in constant expressions the bytes are shifted one by one.

namespace detail {

template <class T>
constexpr T swapToHost(T v) {
    if constexpr (std::endian::native == std::endian::big) {
        return v;
    } else if constexpr (sizeof(T) == 2) {
        return __builtin_bswap16(v);
    } else if constexpr (sizeof(T) == 4) {
        return __builtin_bswap32(v);
    } else {
        return __builtin_bswap64(v);
    }
}

template <class T>
constexpr T loadBE(const zarn_ubyte* p) {
    if (std::is_constant_evaluated()) {
        T v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p[i]);
        return v;
    }
    T v;
    std::memcpy(&v, p, sizeof v);
    return swapToHost(v);
}

template <class T>
constexpr void storeBE(zarn_ubyte* p, T v) {
    if (std::is_constant_evaluated()) {
        for (std::size_t i = sizeof(T); i-- > 0; v = static_cast<T>(v >> 8)) p[i] = static_cast<zarn_ubyte>(v);
        return;
    }
    const T wire = swapToHost(v);
    std::memcpy(p, &wire, sizeof wire);
}

}  // namespace detail

constexpr zarn_ushort readBE16(const zarn_ubyte* p) { return detail::loadBE<zarn_ushort>(p); }
constexpr zarn_uint readBE32(const zarn_ubyte* p) { return detail::loadBE<zarn_uint>(p); }
constexpr zarn_ulong readBE64(const zarn_ubyte* p) { return detail::loadBE<zarn_ulong>(p); }
constexpr void writeBE16(zarn_ubyte* p, zarn_ushort v) { detail::storeBE(p, v); }
constexpr void writeBE32(zarn_ubyte* p, zarn_uint v) { detail::storeBE(p, v); }
constexpr void writeBE64(zarn_ubyte* p, zarn_ulong v) { detail::storeBE(p, v); }

// ---- routing a delivery --------------------------------------------------------------------------

// What routing needs of a data message, found without decoding it.
struct DataSections {
    const zarn_ubyte* consumerList = nullptr;  // inside the frame; null when there is none
    zarn_int consumerListLen = 0;              // bytes
    zarn_long sequence = 0;                    // 0 when there is none
};

// Walks the sections of a whole frame (header included, `size` bytes) and finds its consumer list
// and sequence number. A frame too short for its request id: ZARN_MSG_EOF; a section running past
// the frame or an undecodable length: ZARN_CORRUPT_MSG; *out is then empty. Sections with unknown
// tags are skipped by their var-long length (-1 meaning no content).
zarn_status scanDataSections(const zarn_ubyte* frame, zarn_int size, DataSections* out);

// Reads the ids of a consumer list: a var-long count, then that many var-long ids. A count larger
// than the list yields the ids that are there; a list whose count cannot be read yields none.
class ConsumerIdReader {
public:
    explicit ConsumerIdReader(const DataSections& sections);
    bool next(zarn_long* id);

private:
    const zarn_ubyte* p_;
    const zarn_ubyte* end_;
    zarn_long left_ = 0;
};

}  // namespace qen
