// Fuzz target for what the simulator reads from peers it does not control: a partner's
// replication frames and a resuming client's "qcstate". The first byte picks the reader; the rest
// is the input. Neither may crash, leak or read past the end; a connection frame that decodes must
// encode to a frame that decodes to the same connection. Seeds: tests/data/pairlink_fuzz/.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pairlink.hpp"
#include "wire.hpp"

namespace {

bool sameConsumers(const std::vector<zarnsim::PairConsumer>& a, const std::vector<zarnsim::PairConsumer>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto& x = a[i];
        const auto& y = b[i];
        if (x.id != y.id || x.sessionId != y.sessionId || x.dest != y.dest || x.topic != y.topic ||
            x.selectorText != y.selectorText || x.selectorBytes != y.selectorBytes || x.started != y.started ||
            x.delay != y.delay || x.activated != y.activated || x.receiving != y.receiving ||
            x.receiveId != y.receiveId)
            return false;
    }
    return true;
}

bool sameConnection(const zarnsim::PairConnection& a, const zarnsim::PairConnection& b) {
    return a.connid == b.connid && a.user == b.user && a.clientId == b.clientId && a.host == b.host &&
           a.type == b.type && a.ft == b.ft && a.xa == b.xa && a.ssl == b.ssl && a.loginTime == b.loginTime &&
           a.started == b.started && a.sequence == b.sequence && a.sessions == b.sessions &&
           sameConsumers(a.consumers, b.consumers) && a.txok == b.txok && a.tempDests == b.tempDests;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t* input = data + 1;
    const std::size_t length = size - 1;
    std::string error;
    if (data[0] % 2 == 0) {
        zarnsim::PairMessage message;
        if (!zarnsim::decodePairFrame(input, length, &message, &error)) return 0;
        if (message.kind == zarnsim::PairKind::kConnection) {
            const zarnsim::Bytes again = zarnsim::pairConnectionFrame(message.connection);
            zarnsim::PairMessage back;
            if (!zarnsim::decodePairFrame(again.data(), again.size(), &back, &error) ||
                !sameConnection(message.connection, back.connection))
                std::abort();
        }
        return 0;
    }
    std::vector<zarnsim::QueueConsumerState> states;
    zarnsim::parseQueueConsumerState(std::string_view(reinterpret_cast<const char*>(input), length), &states,
                                     &error);
    return 0;
}
