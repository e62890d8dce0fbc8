// Cost of decoding one typical monitor event as the event printer does: the frame becomes a map
// message, every property is walked, the "message_bytes" field is read and the embedded message
// is decoded with its properties and text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zarn/zarn.h"

namespace {

// Copies the message's wire bytes into a vector the caller owns, so the frame outlives the
// message, which both callers destroy right after; an empty vector means serialisation failed.
std::vector<uint8_t> frameOf(zarnMsg msg) {
    const void* bytes = nullptr;
    zarn_int size = 0;
    if (zarnMsg_GetAsBytes(msg, &bytes, &size) != ZARN_OK) return {};
    const auto* p = static_cast<const uint8_t*>(bytes);
    return std::vector<uint8_t>(p, p + size);
}

// A connection event of about 600 bytes carrying a copy of a text message.
std::vector<uint8_t> monitorEvent() {
    // The text message is built and framed first, because its frame is the payload of the
    // "message_bytes" field of the outer map event.
    zarnTextMsg text = nullptr;
    zarnTextMsg_Create(&text);
    zarnTextMsg_SetText(text, "order 4711 accepted for settlement; 3 lines, total 1234.50 EUR, "
                              "customer ACME Trading, priority normal");
    zarnMsg_SetStringProperty(text, "region", "eu-west");
    zarnMsg_SetIntProperty(text, "lines", 3);
    zarnMsg_SetBooleanProperty(text, "urgent", ZARN_FALSE);
    zarnMsg_SetMessageID(text, "ID:EMS-SERVER.1A2B3C4D5E6F:42");
    zarnTopic topic = 0;
    zarnTopic_Create(&topic, "orders.accepted.eu");
    zarnMsg_SetDestination(text, topic);
    zarnTopic_Destroy(topic);
    // The frame is taken before the text message is destroyed on the next line; the outer event
    // embeds only these copied bytes.
    const std::vector<uint8_t> embedded = frameOf(text);
    zarnMsg_Destroy(text);

    // The outer event carries string, long and boolean properties plus one bytes field holding the
    // inner frame, so that decoding exercises both levels.
    zarnMapMsg event = nullptr;
    zarnMapMsg_Create(&event);
    zarnMsg_SetStringProperty(event, "server", "EMS-SERVER");
    zarnMsg_SetStringProperty(event, "event_class", "message.delivered");
    zarnMsg_SetStringProperty(event, "event_reason", "consumer received");
    zarnMsg_SetLongProperty(event, "conn_connid", 1234567);
    zarnMsg_SetStringProperty(event, "conn_hostname", "client-host-17.example.net");
    zarnMsg_SetStringProperty(event, "conn_username", "orders-app");
    zarnMsg_SetStringProperty(event, "conn_type", "Topic");
    zarnMsg_SetBooleanProperty(event, "conn_ft", ZARN_TRUE);
    zarnMsg_SetBooleanProperty(event, "conn_ssl", ZARN_TRUE);
    zarnMsg_SetLongProperty(event, "target_created", 1636452930000LL);
    zarnMapMsg_SetBytes(event, "message_bytes", embedded.data(),
                        static_cast<zarn_uint>(embedded.size()));
    const std::vector<uint8_t> frame = frameOf(event);
    zarnMsg_Destroy(event);
    return frame;
}

// Counts the properties whose value could be fetched by name; the values themselves are not used.
// Returns 0 when the name enumeration cannot be obtained, and the count goes to DoNotOptimize so
// the lookups are not optimised away.
int walkProperties(zarnMsg msg) {
    int count = 0;
    zarnMsgEnum names = nullptr;
    if (zarnMsg_GetPropertyNames(msg, &names) != ZARN_OK) return 0;
    const char* name = nullptr;
    while (zarnMsgEnum_GetNextName(names, &name) == ZARN_OK) {
        zarnMsgField field;
        if (zarnMsg_GetProperty(msg, name, &field) == ZARN_OK) ++count;
    }
    zarnMsgEnum_Destroy(names);
    return count;
}

// The event is built once, outside the timed loop. Each iteration decodes the outer frame, walks
// its properties, pulls "message_bytes", then decodes and walks the inner message and reads its
// text.
void BM_MonitorEventDecode(benchmark::State& state) {
    const std::vector<uint8_t> frame = monitorEvent();
    if (frame.empty()) {
        state.SkipWithError("could not build the event");
        return;
    }
    for (auto _ : state) {
        zarnMsg msg = nullptr;
        // After SkipWithError the loop must be left at once, so the failing iteration is not timed
        // as a normal one.
        if (zarnMsg_CreateFromBytes(&msg, frame.data()) != ZARN_OK) {
            state.SkipWithError("event did not decode");
            break;
        }
        benchmark::DoNotOptimize(walkProperties(msg));
        void* bytes = nullptr;
        zarn_uint size = 0;
        // When the field is missing, the iteration still counts but times only the outer decode
        // and walk.
        if (zarnMapMsg_GetBytes(msg, "message_bytes", &bytes, &size) == ZARN_OK) {
            zarnMsg inner = nullptr;
            if (zarnMsg_CreateFromBytes(&inner, bytes) == ZARN_OK) {
                benchmark::DoNotOptimize(walkProperties(inner));
                const char* text = nullptr;
                zarnTextMsg_GetText(inner, &text);
                benchmark::DoNotOptimize(text);
                // The inner message is destroyed before msg, the message its bytes were read from.
                zarnMsg_Destroy(inner);
            }
        }
        zarnMsg_Destroy(msg);
    }
    // Items processed equals iterations, so the reported item rate is events decoded per second.
    state.counters["event_bytes"] = static_cast<double>(frame.size());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MonitorEventDecode);

// The parts of the above, to tell where the time goes: reading the frame alone (properties and
// body stay unparsed), and reading it with the property walk.
void BM_MonitorEventFrameOnly(benchmark::State& state) {
    const std::vector<uint8_t> frame = monitorEvent();
    for (auto _ : state) {
        zarnMsg msg = nullptr;
        if (zarnMsg_CreateFromBytes(&msg, frame.data()) != ZARN_OK) {
            state.SkipWithError("event did not decode");
            break;
        }
        zarnMsg_Destroy(msg);
    }
}
BENCHMARK(BM_MonitorEventFrameOnly);

// Frame decode plus the property walk; subtracting the frame-only time gives the cost of the walk
// alone.
void BM_MonitorEventProperties(benchmark::State& state) {
    const std::vector<uint8_t> frame = monitorEvent();
    for (auto _ : state) {
        zarnMsg msg = nullptr;
        if (zarnMsg_CreateFromBytes(&msg, frame.data()) != ZARN_OK) {
            state.SkipWithError("event did not decode");
            break;
        }
        benchmark::DoNotOptimize(walkProperties(msg));
        zarnMsg_Destroy(msg);
    }
}
BENCHMARK(BM_MonitorEventProperties);

}  // namespace
