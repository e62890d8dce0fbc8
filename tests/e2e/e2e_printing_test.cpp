// zarnmonitor against zarnsim: how one monitor event is printed, from the server's frame to the
// tool's standard output. Each case publishes one event through the simulator's control channel
// and compares the whole output; only the time prefix of the header lines is matched by shape.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "e2e_harness.hpp"

namespace e2e {
namespace {

// JMSTimestamp of every event here (and of the message a copy carries), so that times and
// uptimes print the same on every run.
constexpr long long kTimestamp = 1636456653456LL;

// The end mark: an event whose header line, flushed by the trace facility, brings every line
// printed before it into the pipe.
constexpr const char* kEndTopic = "$sys.monitor.zz.end";

// The application message an event copy carries (number 0 of its kind in the simulator): its
// header items after the destination and type, and its properties in the order of the receiving
// message's property table. The receiver puts the pairs into its table one by one as it reads
// them, each at the head of its slot's chain, so names that share a slot ("price", "discount"
// and "express"; in a map body "customer" and "lots", "total" and "grade") come out in the
// reverse of the order in which they were sent.
std::string appHeader(const char* dest, const char* type) {
    return std::string("Header={ JMSDestination={") + dest +
           "} JMSDeliveryMode={PERSISTENT} JMSPriority={0} JMSMessageID={ID:ZARNSIM.APP.1} "
           "JMSCorrelationID={corr-0} JMSType={" +
           type + "} JMSTimestamp={" + localTimeText(kTimestamp) + "} JMSDeliveryTime={" + localTimeText(0) +
           "}} ";
}

const char* const kAppProperties =
    "Properties={\"level\"={short:1} \"orderId\"={long:700000} \"qty\"={int:1} \"flags\"={byte:0} "
    "\"region\"={string:'emea'} \"express\"={boolean:true} \"discount\"={float:0.000000} "
    "\"price\"={double:99.500000}} ";

struct EventRow {
    const char* name;
    std::vector<std::string> options;  // tool options besides -m ">"
    std::string publish;               // the publish command's arguments
    std::string printed;               // expected output for the event
    friend void PrintTo(const EventRow& r, std::ostream* os) { *os << r.name; }
};

class MonitorPrintingTest : public SimulatorFixture, public ::testing::WithParamInterface<EventRow> {};

// Bugs caught are named per row below.
TEST_P(MonitorPrintingTest, EventIsPrintedExactly) {
    const EventRow& row = GetParam();
    std::vector<std::string> args{"-m", ">"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    startMonitor(args);
    awaitConsumers(1);
    ASSERT_EQ(sim_.reply("publish " + row.publish), "ok publish 1") << row.publish;
    ASSERT_EQ(sim_.reply(std::string("publish ") + kEndTopic), "ok publish 1");
    const std::string end = std::string("<time> [zarnsim] ") + kEndTopic;
    EXPECT_EQ(tool_->printedThrough(end), "Created monitor on $sys.monitor.>\n\n" + row.printed + end + "\n");
    EXPECT_TRUE(tool_->bannerPrinted()) << tool_->printed();
}

std::vector<EventRow> eventRows() {
    const std::string ts = " --timestamp=" + std::to_string(kTimestamp);
    const std::string connection =
        "$sys.monitor.connection.connect server:string=s1 conn_username:string=u1 conn_hostname:string=h1 "
        "conn_connid:long=7 conn_ft:bool=false conn_ssl:bool=true conn_xa:bool=false conn_type:string=Topic "
        "target_created:long=1636452930000" +
        ts;
    const std::string copyHeader =
        "<time> [zarnsim] $sys.monitor.Q.r.orders\n"
        "    server       = string:  'zarnsim'\n    ";
    return {
        // Any property type printed in another type's format, names sorted with regard to case,
        // the name column narrower than 12, a wide char zero-padded instead of blank-padded.
        {"EveryPropertyType",
         {},
         "$sys.monitor.admin.change Alpha:bool=true beta:byte=-5 Charlie:wchar=7 delta:short=-300 "
         "Echo:int=123456 foxtrot:long=0x7fffffffffffffff Golf:float=1.5 hotel:double=-2.25 "
         "India:string=\"north east\" juliet:bytes=0a0b0c Kilo:null=" +
             ts,
         "<time> [zarnsim] $sys.monitor.admin.change\n"
         "    Alpha        = boolean: true\n"
         "    beta         = byte:    -5\n"
         "    Charlie      = wchar:   0x 7\n"
         "    delta        = short:   -300\n"
         "    Echo         = int:     123456\n"
         "    foxtrot      = long:    9223372036854775807\n"
         "    Golf         = float:   1.500000\n"
         "    hotel        = double:  -2.250000\n"
         "    India        = string:  'north east'\n"
         "    juliet       = bytes:   [3 bytes]\n"
         "    Kilo         = (null)\n"
         "    server       = string:  'zarnsim'\n"},
        // The column not widened for a long name.
        {"LongNameWidensColumn",
         {},
         "$sys.monitor.server.limits a_rather_long_property_name:int=1 b:int=2" + ts,
         "<time> [zarnsim] $sys.monitor.server.limits\n"
         "    a_rather_long_property_name = int:     1\n"
         "    b                           = int:     2\n"
         "    server                      = string:  'zarnsim'\n"},
        // The uptime missing, computed from the wrong times, or formatted wrongly.
        {"ConnectionEventWithUptime",
         {},
         connection,
         "<time> [s1] $sys.monitor.connection.connect\n"
         "    conn_connid    = long:    7\n"
         "    conn_ft        = boolean: false\n"
         "    conn_hostname  = string:  'h1'\n"
         "    conn_ssl       = boolean: true\n"
         "    conn_type      = string:  'Topic'\n"
         "    conn_username  = string:  'u1'\n"
         "    conn_xa        = boolean: false\n"
         "    server         = string:  's1'\n"
         "    target_created = long:    1636452930000 (Uptime: 1:02:03)\n"},
        // -short: the connection line missing, the "conn_" lines still printed, or the column
        // narrowed to the names left.
        {"ConnectionEventShort",
         {"-short"},
         connection,
         "<time> [s1] $sys.monitor.connection.connect\n"
         "    Connection: [u1@h1] id=7,type=Topic,TLS\n"
         "    server         = string:  's1'\n"
         "    target_created = long:    1636452930000 (Uptime: 1:02:03)\n"},
        // -short: the flags in another order, a missing type not shown as unknown.
        {"ShortConnectionFlagsInOrder",
         {"-short"},
         "$sys.monitor.connection.disconnect conn_username:string=u2 conn_hostname:string=h2 "
         "conn_connid:long=9 conn_xa:bool=true conn_ssl:bool=true conn_ft:bool=true "
         "target_created:long=1000 --timestamp=60999",
         "<time> [zarnsim] $sys.monitor.connection.disconnect\n"
         "    Connection: [u2@h2] id=9,type=<unknown>,FT,TLS,XA\n"
         "    server         = string:  'zarnsim'\n"
         "    target_created = long:    1000 (Uptime: 59.999)\n"},
        // -short without a host: a connection line printed anyway, or the "conn_" lines shown.
        {"ShortWithoutHostHidesConnectionProperties",
         {"-short"},
         "$sys.monitor.connection.connect conn_username:string=u3 conn_connid:long=3 "
         "target_created:long=2000 --timestamp=1000",
         "<time> [zarnsim] $sys.monitor.connection.connect\n"
         "    server         = string:  'zarnsim'\n"
         "    target_created = long:    2000\n"},
        // A copy of each body kind: not found in "message_bytes", not decoded, rendered with the
        // wrong opening, header items, property order or body text, or without the four blanks.
        {"CopyOfMapMessage",
         {},
         "$sys.monitor.Q.r.orders --embed=map" + ts,
         copyHeader + "MapMessage={" + appHeader("QUEUE:'orders'", "order") + kAppProperties +
             "Body={\"token\"={bytes:[4 bytes]} \"customer\"={string:'alice'} "
             "\"lots\"={long-array:[3 elements]} \"paid\"={boolean:true} \"total\"={double:1234.500000} "
             "\"grade\"={wide_char:0x41} \"items\"={int:1}}}\n"},
        {"CopyOfTextMessage",
         {},
         "$sys.monitor.Q.r.orders --embed=text" + ts,
         copyHeader + "TextMessage={" + appHeader("TOPIC:'prices'", "quote") + kAppProperties +
             "Body={string:'quote 1: emea 101.25/101.50'}}\n"},
        {"CopyOfBytesMessage",
         {},
         "$sys.monitor.Q.r.orders --embed=bytes" + ts,
         copyHeader + "BytesMessage={" + appHeader("QUEUE:'orders'", "order") + kAppProperties +
             "Body={byte[]:19 bytes}}\n"},
        {"CopyOfStreamMessage",
         {},
         "$sys.monitor.Q.r.orders --embed=stream" + ts,
         copyHeader + "StreamMessage={" + appHeader("TOPIC:'prices'", "quote") + kAppProperties +
             "Body={{string:'emea'} {int:0} {double:101.250000} {boolean:true}}}\n"},
        {"CopyOfObjectMessage",
         {},
         "$sys.monitor.Q.r.orders --embed=object" + ts,
         copyHeader + "ObjectMessage={" + appHeader("QUEUE:'orders'", "order") + kAppProperties +
             "Body={object:[12 bytes]}}\n"},
        {"CopyOfPlainMessage",
         {},
         "$sys.monitor.Q.r.orders --embed=plain" + ts,
         copyHeader + "Message={" + appHeader("TOPIC:'prices'", "quote") + kAppProperties + "}\n"},
    };
}

INSTANTIATE_TEST_SUITE_P(Events, MonitorPrintingTest, ::testing::ValuesIn(eventRows()),
                         [](const ::testing::TestParamInfo<EventRow>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
