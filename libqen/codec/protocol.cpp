// Display names of the protocol's message types and the section walk that routes a delivery.
// Pure; any thread.
#include "protocol.hpp"

#include <array>

#include "bufutil.hpp"

namespace qen {
namespace {

// Pairs a message kind with the display name that msgTypeName returns for its code.
struct TypeName {
    MsgType type;
    const char* name;
};

// The order here does not matter, because kNameByCode places each entry at its own code; if a code
// appeared twice, the later entry would win.
constexpr TypeName kTypeNames[] = {
    {MsgType::kBytesMsg, "_BYTES_MSG_"},
    {MsgType::kStreamMsg, "_STREAM_MSG_"},
    {MsgType::kTextMsg, "_TEXT_MSG_"},
    {MsgType::kObjectMsg, "_OBJECT_MSG_"},
    {MsgType::kMapMsg, "_MAP_MSG_"},
    {MsgType::kDataMsg, "_DATA_MSG_"},
    {MsgType::kConfirm, "_CONFIRM_"},
    {MsgType::kResponseOk, "_RESPONSE_OK_"},
    {MsgType::kResponseErr, "_RESPONSE_ERR_"},
    {MsgType::kInitConnection, "_INIT_CONNECTION_"},
    {MsgType::kDestroyConnection, "_DESTROY_CONNECTION_"},
    {MsgType::kStartConnection, "_START_CONNECTION_"},
    {MsgType::kStopConnection, "_STOP_CONNECTION_"},
    {MsgType::kInitSession, "_INIT_SESSION_"},
    {MsgType::kDestroySession, "_DESTROY_SESSION_"},
    {MsgType::kRecoverSession, "_RECOVER_SESSION_"},
    {MsgType::kCommitSession, "_COMMIT_SESSION_"},
    {MsgType::kRollbackSession, "_ROLLBACK_SESSION_"},
    {MsgType::kInitConsumer, "_INIT_CONSUMER_"},
    {MsgType::kDestroyConsumer, "_DESTROY_CONSUMER_"},
    {MsgType::kInitProducer, "_INIT_PRODUCER_"},
    {MsgType::kDestroyProducer, "_DESTROY_PRODUCER_"},
    {MsgType::kUnsubscribeConsumer, "_UNSUBSCRIBE_CONSUMER_"},
    {MsgType::kRecoverConsumer, "_RECOVER_CONSUMER_"},
    {MsgType::kStartConsumer, "_START_CONSUMER_"},
    {MsgType::kStopConsumer, "_STOP_CONSUMER_"},
    {MsgType::kRidFlowRequest, "_RID_FLOW_REQUEST_"},
    {MsgType::kFlowRequest, "_FLOW_REQUEST_"},
    {MsgType::kFlowResponse, "_FLOW_RESPONSE_"},
    {MsgType::kInitBrowser, "_INIT_BROWSER_"},
    {MsgType::kDestroyBrowser, "_DESTROY_BROWSER_"},
    {MsgType::kBrowserRetrieve, "_BROWSER_RETRIEVE_"},
    {MsgType::kTmpDestDestroy, "_TMP_DEST_DESTROY_"},
    {MsgType::kPurgeRecord, "_PURGE_RECORD_"},
    {MsgType::kSetClientId, "_SET_CLIENTID_"},
    {MsgType::kTxBegin, "_TX_BEGIN_"},
    {MsgType::kTxCommit, "_TX_COMMIT_"},
    {MsgType::kQueueSeqRecord, "_QUEUE_SEQ_RECORD_"},
    {MsgType::kTopicSeqRecord, "_TOPIC_SEQ_RECORD_"},
    {MsgType::kConsSeqRecord, "_CONS_SEQ_RECORD_"},
    {MsgType::kAckRecord, "_ACK_RECORD_"},
    {MsgType::kMsgDurables, "_MSG_DURABLES_"},
    {MsgType::kTmpDestCreate, "_TMP_DEST_CREATE_"},
    {MsgType::kDelete, "_DELETE_"},
    {MsgType::kLazyDelete, "_LAZY_DELETE_"},
    {MsgType::kSslRenegotiatePrerequest, "_SSL_RENEGOTIATE_PREREQUEST_"},
    {MsgType::kSslRenegotiateRequest, "_SSL_RENEGOTIATE_REQUEST_"},
    {MsgType::kSslRenegotiateProceed, "_SSL_RENEGOTIATE_PROCEED_"},
    {MsgType::kSslResetToTcp, "_SSL_RESET_TO_TCP_"},
    {MsgType::kRouteConfigOneQueue, "_ROUTE_CONFIG_ONE_QUEUE_"},
    {MsgType::kRouteConfigQueue, "_ROUTE_CONFIG_QUEUE_"},
    {MsgType::kRouteConfigTopic, "_ROUTE_CONFIG_TOPIC_"},
    {MsgType::kRouteAckMsg, "_ROUTE_ACK_MSG_"},
    {MsgType::kRouteInitConsumerResp, "_ROUTE_INIT_CONSUMER_RESP_"},
    {MsgType::kRouteQuery, "_ROUTE_QUERY_"},
    {MsgType::kRouteConsumerRecovered, "_ROUTE_CONSUMER_RECOVERED_"},
    {MsgType::kRouteAckMsgRange, "_ROUTE_ACK_MSG_RANGE_"},
    {MsgType::kAvailable1, "_AVAILABLE_1_"},
    {MsgType::kRouteRequeueConsumer, "_ROUTE_REQUEUE_CONSUMER_"},
    {MsgType::kRouteRestartConsumer, "_ROUTE_RESTART_CONSUMER_"},
    {MsgType::kFtInfo, "_FT_INFO_"},
    {MsgType::kFtHb, "_FT_HB_"},
    {MsgType::kFtSynchronization, "_FT_SYNCHRONIZATION_"},
    {MsgType::kFtStateReplication, "_FT_STATE_REPLICATION_"},
    {MsgType::kFtConfigReplication, "_FT_CONFIG_REPLICATION_"},
    {MsgType::kAck, "_ACK_"},
    {MsgType::kValidRecord, "_VALID_RECORD_"},
    {MsgType::kTxRollback, "_TX_ROLLBACK_"},
    {MsgType::kTxClose, "_TX_CLOSE_"},
    {MsgType::kXaRecover, "_XA_RECOVER_"},
    {MsgType::kXaStart, "_XA_START_"},
    {MsgType::kXaEnd, "_XA_END_"},
    {MsgType::kXaPrepare, "_XA_PREPARE_"},
    {MsgType::kXaCommit, "_XA_COMMIT_"},
    {MsgType::kXaRollback, "_XA_ROLLBACK_"},
    {MsgType::kTxPrepare, "_TX_PREPARE_"},
    {MsgType::kIoComplete, "_IO_COMPLETE_"},
    {MsgType::kAsyncClientCmd, "_ASYNC_CLIENT_CMD_"},
    {MsgType::kInitZone, "_INIT_ZONE_"},
    {MsgType::kInternalServerCmd, "_INTERNAL_SERVER_CMD_"},
    {MsgType::kHeld, "_HELD_"},
    {MsgType::kRouteAckAck, "_ROUTE_ACK_ACK_"},
    {MsgType::kRouteQueueAck, "_ROUTE_QUEUE_ACK_"},
    {MsgType::kRouteQueueAckResponse, "_ROUTE_QUEUE_ACK_RESPONSE_"},
    {MsgType::kFlowStallRecover, "_FLOW_STALL_RECOVER_"},
    {MsgType::kFlowStallRecoverTry, "_FLOW_STALL_RECOVER_TRY_"},
    {MsgType::kFlowStallRecoverAck, "_FLOW_STALL_RECOVER_ACK_"},
    {MsgType::kResumeRoute, "_RESUME_ROUTE_"},
    {MsgType::kRecoverMsg, "_RECOVER_MSG_"},
    {MsgType::kRecoverConsumerMsg, "_RECOVER_CONSUMER_MSG_"},
    {MsgType::kMdaemonInitConnection, "_MDAEMON_INIT_CONNECTION_"},
    {MsgType::kMdaemonConnectionDestroy, "_MDAEMON_CONNECTION_DESTROY_"},
    {MsgType::kMdaemonConnectionStart, "_MDAEMON_CONNECTION_START_"},
    {MsgType::kMdaemonConnectionStop, "_MDAEMON_CONNECTION_STOP_"},
    {MsgType::kMdaemonConsumerStart, "_MDAEMON_CONSUMER_START_"},
    {MsgType::kMdaemonConsumerStop, "_MDAEMON_CONSUMER_STOP_"},
    {MsgType::kMdaemonConsumerInit, "_MDAEMON_CONSUMER_INIT_"},
    {MsgType::kMdaemonConsumerDestroy, "_MDAEMON_CONSUMER_DESTROY_"},
    {MsgType::kMdaemonStats, "_MDAEMON_STATS_"},
    {MsgType::kAsyncMdaemonCmd, "_ASYNC_MDAEMON_CMD_"},
    {MsgType::kMulticastConfig, "_MULTICAST_CONFIG_"},
    {MsgType::kMulticastConfigRequest, "_MULTICAST_CONFIG_REQUEST_"},
    {MsgType::kMulticastClientStatus, "_MULTICAST_CLIENT_STATUS_"},
    {MsgType::kMulticastDaemonStatus, "_MULTICAST_DAEMON_STATUS_"},
    {MsgType::kKelcmTportEvtRequest, "_KELCM_TPORT_EVT_REQUEST_"},
};

// Name by number, built once from the list above so a lookup is one index.
constexpr auto kNameByCode = [] {
    // Sized to the highest code plus one and value-initialized, so a code with no entry in the
    // list reads as null; the lambda runs at compile time.
    std::array<const char*, typeCode(MsgType::kLastType) + 1> byCode{};
    for (const TypeName& entry : kTypeNames) byCode[static_cast<std::size_t>(typeCode(entry.type))] = entry.name;
    return byCode;
}();

// A bounded reader over one received frame.
struct FrameCursor {
    // p is the next unread byte; end is one past the last byte of the frame, and p never moves
    // beyond it.
    const zarn_ubyte* p;
    const zarn_ubyte* end;

    bool take(zarn_long n, const zarn_ubyte** at) {
        // Refuses a negative count, or a count beyond end, without moving p; comparing end - p
        // with n never forms a pointer past the frame.
        if (n < 0 || end - p < n) return false;
        *at = p;
        p += n;
        return true;
    }
    bool u8(zarn_ubyte* v) {
        const zarn_ubyte* at = nullptr;
        if (!take(1, &at)) return false;
        *v = *at;
        return true;
    }
    bool u16(zarn_int* v) {
        const zarn_ubyte* at = nullptr;
        if (!take(2, &at)) return false;
        *v = readBE16(at);
        return true;
    }
    bool i32(zarn_int* v) {
        const zarn_ubyte* at = nullptr;
        if (!take(4, &at)) return false;
        *v = static_cast<zarn_int>(readBE32(at));
        return true;
    }
    // The decoder advances p by itself and stops at end; any failure shows up only as false.
    bool varLong(zarn_long* v) { return _zarn_DecodeVarLong(&p, end, v) == ZARN_OK; }
};

// Finds the consumer list and sequence of a frame; *out may hold partial results on failure.
zarn_status walkSections(const zarn_ubyte* frame, zarn_int size, DataSections* out) {
    // The type byte, then the request id.
    if (frame == nullptr || size < kFrameHeaderSize + 1) return ZARN_MSG_EOF;
    // Reading starts after the frame header and the one type byte.
    FrameCursor c{frame + kFrameHeaderSize + 1, frame + size};
    zarn_int responseId = 0;
    // The request id is read and dropped; a frame too short to hold it gives ZARN_MSG_EOF rather
    // than ZARN_CORRUPT_MSG.
    if (!c.i32(&responseId)) return ZARN_MSG_EOF;
    while (c.p < c.end) {
        zarn_ubyte tag = 0;
        // The loop condition leaves at least one byte, so this read always succeeds and is not
        // checked.
        c.u8(&tag);
        const zarn_ubyte* at = nullptr;
        zarn_int len = 0;
        switch (static_cast<SectionTag>(tag)) {
            case SectionTag::kHeader:
                // Header sections have a 16-bit length, and property and body sections a 32-bit
                // one; their contents are skipped.
                if (!c.u16(&len) || !c.take(len, &at)) return ZARN_CORRUPT_MSG;
                break;
            case SectionTag::kProperties:
            case SectionTag::kBody:
                if (!c.i32(&len) || !c.take(len, &at)) return ZARN_CORRUPT_MSG;
                break;
            case SectionTag::kConsumerList:
                if (!c.u16(&len) || !c.take(len, &at)) return ZARN_CORRUPT_MSG;
                // The list is kept as a pointer into the frame, not a copy, so it is valid only
                // while the frame is; a later list replaces an earlier one.
                out->consumerList = at;
                out->consumerListLen = len;
                break;
            case SectionTag::kSequence:
                // The sequence is written straight into *out, which is why a failure can leave
                // partial results behind.
                if (!c.varLong(&out->sequence)) return ZARN_CORRUPT_MSG;
                break;
            default: {
                // An unknown tag carries a var-long length and its content is skipped; -1 means no
                // content follows, and any other negative length fails in take.
                zarn_long n = 0;
                if (!c.varLong(&n)) return ZARN_CORRUPT_MSG;
                if (n == -1) break;
                if (!c.take(n, &at)) return ZARN_CORRUPT_MSG;
                break;
            }
        }
    }
    // The walk ends only when p reaches end exactly, because take never moves past it.
    return ZARN_OK;
}

}  // namespace

const char* msgTypeName(zarn_int type) {
    // Codes outside the table, and codes with no entry in the list, both give null.
    if (type < 0 || type >= static_cast<zarn_int>(kNameByCode.size())) return nullptr;
    return kNameByCode[static_cast<std::size_t>(type)];
}

zarn_status scanDataSections(const zarn_ubyte* frame, zarn_int size, DataSections* out) {
    *out = DataSections{};
    const zarn_status s = walkSections(frame, size, out);
    // A list or sequence found before the fault is no part of a frame that does not parse.
    if (s != ZARN_OK) *out = DataSections{};
    return s;
}

ConsumerIdReader::ConsumerIdReader(const DataSections& sections)
    : p_(sections.consumerList), end_(sections.consumerList + sections.consumerListLen) {
    // The list opens with a var-long count of ids; when the list is missing or the count does not
    // decode, the reader yields no ids.
    if (p_ == nullptr || _zarn_DecodeVarLong(&p_, end_, &left_) != ZARN_OK) left_ = 0;
}

bool ConsumerIdReader::next(zarn_long* id) {
    // Stops after the counted number of ids; a decode fault sets left_ to 0, which ends the walk
    // for good.
    if (left_ <= 0) return false;
    --left_;
    if (_zarn_DecodeVarLong(&p_, end_, id) == ZARN_OK) return true;
    left_ = 0;
    return false;
}

}  // namespace qen
