// zarnmonitor against zarnsim: what the tool prints while it logs in and subscribes, what it sends
// for each subscription, how selectors filter, how refused logins and invalid selectors end it,
// and how it ends when the server goes away.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "e2e_harness.hpp"

namespace e2e {
namespace {

constexpr int kExitFailure = 255;  // the tool's exit(-1) as a shell sees it

// Any event the tool's subscriptions take; its header line marks that everything printed before
// it has reached the pipe (the trace facility flushes each header line).
std::string endMark(const std::string& topic) {
    return "<time> [zarnsim] " + topic;
}

// ---- topic names -------------------------------------------------------------------------------

struct TopicRow {
    const char* name;
    const char* typed;     // as given to -m
    const char* fullName;  // what the tool subscribes to
    const char* eventTopic;
    friend void PrintTo(const TopicRow& r, std::ostream* os) { *os << r.name; }
};

class MonitorTopicNameTest : public SimulatorFixture, public ::testing::WithParamInterface<TopicRow> {};

// Bugs caught: the prefix not added, added twice, or added to a name that only starts like it;
// the subscription line's text; the destination sent to the server.
TEST_P(MonitorTopicNameTest, SubscribesToFullNameAndReportsIt) {
    const TopicRow& row = GetParam();
    startMonitor({"-m", row.typed});
    awaitConsumers(1);
    ASSERT_EQ(sim_.reply(std::string("publish ") + row.eventTopic), "ok publish 1");
    EXPECT_EQ(tool_->printedThrough(endMark(row.eventTopic)),
              std::string("Created monitor on ") + row.fullName + "\n\n" + endMark(row.eventTopic) + "\n");
    EXPECT_TRUE(tool_->bannerPrinted()) << tool_->printed();

    const std::vector<std::string> requests = sim_.command("requests _INIT_CONSUMER_");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requestFields(requests[0])["dest"], row.fullName) << requests[0];
    EXPECT_EQ(requests[1], "ok requests 1");
}

INSTANTIATE_TEST_SUITE_P(
    Names, MonitorTopicNameTest,
    ::testing::Values(TopicRow{"AllTopicsShorthand", ">", "$sys.monitor.>", "$sys.monitor.server.limits"},
                      TopicRow{"ShortNameGetsPrefix", "connection.*", "$sys.monitor.connection.*",
                               "$sys.monitor.connection.connect"},
                      TopicRow{"FullNameKept", "$sys.monitor.x", "$sys.monitor.x", "$sys.monitor.x"},
                      TopicRow{"FullWildcardKept", "$sys.monitor.>", "$sys.monitor.>", "$sys.monitor.a.b"},
                      TopicRow{"BarePrefixGetsPrefix", "$sys.monitor", "$sys.monitor.$sys.monitor",
                               "$sys.monitor.$sys.monitor"},
                      TopicRow{"LookalikeGetsPrefix", "$sys.monitorx", "$sys.monitor.$sys.monitorx",
                               "$sys.monitor.$sys.monitorx"}),
    [](const ::testing::TestParamInfo<TopicRow>& info) { return std::string(info.param.name); });

// ---- two subscriptions ---------------------------------------------------------------------------

class MonitorSubscriptionTest : public SimulatorFixture {};

// Bugs caught: a selector attached to the wrong subscription, the selector text or its compiled
// form missing from the request (or sent for a subscription without selector), the subscription
// lines out of order or without the empty line after them.
TEST_F(MonitorSubscriptionTest, SelectorGoesWithItsOwnSubscriptionOnly) {
    const std::string selector = "conn_username in ('BOB', 'BILL')";
    startMonitor({"-m", "connection.*", "-m", "consumer.*", "-s", selector});
    awaitConsumers(2);
    ASSERT_EQ(sim_.reply("publish $sys.monitor.connection.connect"), "ok publish 1");
    EXPECT_EQ(tool_->printedThrough(endMark("$sys.monitor.connection.connect")),
              "Created monitor on $sys.monitor.connection.*\n"
              "Created monitor on $sys.monitor.consumer.* with selector [" +
                  selector +
                  "]\n"
                  "\n" +
                  endMark("$sys.monitor.connection.connect") + "\n");

    const std::vector<std::string> requests = sim_.command("requests _INIT_CONSUMER_");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2], "ok requests 2");
    auto first = requestFields(requests[0]);
    auto second = requestFields(requests[1]);
    EXPECT_EQ(first["dest"], "$sys.monitor.connection.*") << requests[0];
    EXPECT_EQ(first["dtype"], "2") << requests[0];
    EXPECT_EQ(first.count("selector"), 0u) << requests[0];
    EXPECT_EQ(first.count("selbytes"), 0u) << requests[0];
    EXPECT_EQ(second["dest"], "$sys.monitor.consumer.*") << requests[1];
    EXPECT_EQ(second["dtype"], "2") << requests[1];
    EXPECT_EQ(second["selector"], selector) << requests[1];
    ASSERT_EQ(second.count("selbytes"), 1u) << requests[1];
    const std::string& compiled = second["selbytes"];
    EXPECT_FALSE(compiled.empty()) << requests[1];
    EXPECT_EQ(compiled.find_first_not_of("0123456789abcdef"), std::string::npos) << requests[1];
}

// Bugs caught: a delivery addressed to two consumers of the connection handed to only one of
// them (or the copy for the first one lost or damaged).
TEST_F(MonitorSubscriptionTest, EventOnTwoSubscriptionsIsPrintedTwice) {
    startMonitor({"-m", ">", "-m", "connection.*"});
    awaitConsumers(2);
    ASSERT_EQ(
        sim_.reply("publish $sys.monitor.connection.connect conn_username:string=u1 conn_connid:long=12"),
        "ok publish 1");
    ASSERT_EQ(sim_.reply("publish $sys.monitor.zz.end"), "ok publish 1");
    const std::string event =
        "<time> [zarnsim] $sys.monitor.connection.connect\n"
        "    conn_connid   = long:    12\n"
        "    conn_username = string:  'u1'\n"
        "    server        = string:  'zarnsim'\n";
    EXPECT_EQ(tool_->printedThrough(endMark("$sys.monitor.zz.end")),
              "Created monitor on $sys.monitor.>\n"
              "Created monitor on $sys.monitor.connection.*\n"
              "\n" +
                  event + event + endMark("$sys.monitor.zz.end") + "\n");
}

// Bugs caught: events lost, repeated or reordered between the dispatcher and the printer (a batch
// not emptied after printing, a wake-up missed while the printer was busy).
TEST_F(MonitorSubscriptionTest, BurstOfEventsIsPrintedCompleteAndInOrder) {
    constexpr int kEvents = 60;
    startMonitor({"-m", ">"});
    awaitConsumers(1);
    std::string expected = "Created monitor on $sys.monitor.>\n\n";
    for (int i = 1; i <= kEvents; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_EQ(sim_.reply("publish $sys.monitor.seq." + n + " n:int=" + n), "ok publish 1");
        expected += "<time> [zarnsim] $sys.monitor.seq." + n + "\n" + "    n            = int:     " + n +
                    "\n" + "    server       = string:  'zarnsim'\n";
    }
    ASSERT_EQ(sim_.reply("publish $sys.monitor.zz.end"), "ok publish 1");
    EXPECT_EQ(tool_->printedThrough(endMark("$sys.monitor.zz.end")),
              expected + endMark("$sys.monitor.zz.end") + "\n");
}

// ---- selectors ---------------------------------------------------------------------------------

struct FilterRow {
    const char* name;
    const char* selector;
    const char* passing;  // properties of an event the selector lets through
    const char* stopped;  // properties of an event it holds back
    const char* printed;  // the property lines of the passing event
    friend void PrintTo(const FilterRow& r, std::ostream* os) { *os << r.name; }
};

class MonitorSelectorTest : public SimulatorFixture, public ::testing::WithParamInterface<FilterRow> {};

// Bugs caught: a compiled selector the server reads differently from its text (operators,
// literals of each type, IN lists, LIKE patterns), so that the wrong events reach the tool.
TEST_P(MonitorSelectorTest, OnlyMatchingEventsArePrinted) {
    const FilterRow& row = GetParam();
    startMonitor({"-m", "consumer.*", "-s", row.selector});
    awaitConsumers(1);
    EXPECT_EQ(sim_.reply(std::string("publish $sys.monitor.consumer.create ") + row.stopped), "ok publish 0");
    EXPECT_EQ(sim_.reply(std::string("publish $sys.monitor.consumer.create ") + row.passing), "ok publish 1");
    EXPECT_EQ(sim_.reply(std::string("publish $sys.monitor.consumer.destroy ") + row.stopped),
              "ok publish 0");
    ASSERT_EQ(sim_.reply(std::string("publish $sys.monitor.consumer.destroy ") + row.passing),
              "ok publish 1");
    EXPECT_EQ(tool_->printedThrough(endMark("$sys.monitor.consumer.destroy")),
              std::string("Created monitor on $sys.monitor.consumer.* with selector [") + row.selector +
                  "]\n\n" + "<time> [zarnsim] $sys.monitor.consumer.create\n" + row.printed +
                  endMark("$sys.monitor.consumer.destroy") + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Filters, MonitorSelectorTest,
    ::testing::Values(FilterRow{"StringEquality", "target_dest_type = 'topic'",
                                "target_dest_type:string=topic", "target_dest_type:string=queue",
                                "    server           = string:  'zarnsim'\n"
                                "    target_dest_type = string:  'topic'\n"},
                      FilterRow{"InList", "conn_username in ('BOB', 'BILL')", "conn_username:string=BILL",
                                "conn_username:string=bob",
                                "    conn_username = string:  'BILL'\n"
                                "    server        = string:  'zarnsim'\n"},
                      FilterRow{"NumbersAndLogic", "target_id > 10 AND NOT conn_ssl",
                                "target_id:long=11 conn_ssl:bool=false",
                                "target_id:long=10 conn_ssl:bool=false",
                                "    conn_ssl     = boolean: false\n"
                                "    server       = string:  'zarnsim'\n"
                                "    target_id    = long:    11\n"},
                      FilterRow{"LikePattern", "target_dest_name LIKE 'ord_r%'",
                                "target_dest_name:string=orders.eu", "target_dest_name:string=ordr",
                                "    server           = string:  'zarnsim'\n"
                                "    target_dest_name = string:  'orders.eu'\n"}),
    [](const ::testing::TestParamInfo<FilterRow>& info) { return std::string(info.param.name); });

struct InvalidSelectorRow {
    const char* name;
    std::vector<std::string> args;
    const char* createdFirst;  // subscription lines printed before the failing one
    const char* topic;
    std::string selector;
    const char* reason;  // the compiler's, on the line after
    friend void PrintTo(const InvalidSelectorRow& r, std::ostream* os) { *os << r.name; }
};

// Valid but for its depth: more nested parentheses than the compiler takes.
const std::string kDeepSelector = std::string(600, '(') + "a = 1" + std::string(600, ')');

class MonitorInvalidSelectorTest : public SimulatorFixture,
                                   public ::testing::WithParamInterface<InvalidSelectorRow> {};

// Bugs caught: an invalid selector sent to the server instead of refused by the client, reported
// with the generic error text, without the quotes or without the reason, or not ending the tool
// with status -1.
TEST_P(MonitorInvalidSelectorTest, ToolReportsSelectorAndEnds) {
    const InvalidSelectorRow& row = GetParam();
    startMonitor(row.args);
    EXPECT_EQ(tool_->waitExit(), kExitFailure) << tool_->printed();
    EXPECT_EQ(tool_->printed(), std::string(row.createdFirst) +
                                    "Error: failed to create subscriber to topic '" + row.topic +
                                    "', invalid selector \"" + row.selector + "\"\n" + "Reason: " +
                                    row.reason + "\n");
    EXPECT_TRUE(tool_->bannerPrinted());
    const std::vector<std::string> requests = sim_.command("requests _INIT_CONSUMER_");
    ASSERT_FALSE(requests.empty());
    const std::size_t created = std::string(row.createdFirst).empty() ? 0 : 1;
    EXPECT_EQ(requests.back(), "ok requests " + std::to_string(created));
}

INSTANTIATE_TEST_SUITE_P(
    Selectors, MonitorInvalidSelectorTest,
    ::testing::Values(
        InvalidSelectorRow{"MissingOperand", {"-m", ">", "-s", "a ="}, "", "$sys.monitor.>", "a =", "Invalid selector syntax"},
        InvalidSelectorRow{"UnclosedParenthesis",
                           {"-m", "connection.*", "-s", "(a = 1"},
                           "",
                           "$sys.monitor.connection.*",
                           "(a = 1",
                           "Missing closing parenthesis"},
        InvalidSelectorRow{
            "UnterminatedString", {"-m", ">", "-s", "name = 'x"}, "", "$sys.monitor.>", "name = 'x",
            "String literal not terminated"},
        InvalidSelectorRow{"OnSecondTopic",
                           {"-m", "x", "-m", "y", "-s", "price >"},
                           "Created monitor on $sys.monitor.x\n",
                           "$sys.monitor.y",
                           "price >",
                           "Invalid selector syntax"},
        InvalidSelectorRow{"NestedTooDeeply",
                           {"-m", ">", "-s", kDeepSelector},
                           "",
                           "$sys.monitor.>",
                           kDeepSelector,
                           "Selector expression nested too deeply"}),
    [](const ::testing::TestParamInfo<InvalidSelectorRow>& info) { return std::string(info.param.name); });

// ---- login -------------------------------------------------------------------------------------

struct LoginRow {
    const char* name;
    const char* setup;  // control command run before the tool starts, or ""
    const char* password;
    const char* reason;  // the end of the tool's message
    friend void PrintTo(const LoginRow& r, std::ostream* os) { *os << r.name; }
};

class MonitorLoginTest : public SimulatorFixture, public ::testing::WithParamInterface<LoginRow> {};

// Bugs caught: a refusal code mapped to the wrong status (and so the wrong message), the URL
// missing from the message, a refused tool that hangs or ends with another status.
TEST_P(MonitorLoginTest, RefusedLoginIsReportedAndEndsTool) {
    const LoginRow& row = GetParam();
    if (row.setup[0] != '\0') {
        ASSERT_EQ(sim_.reply(row.setup).rfind("ok ", 0), 0u) << row.setup;
    }
    startMonitor({"-m", ">"}, row.password);
    EXPECT_EQ(tool_->waitExit(), kExitFailure) << tool_->printed();
    EXPECT_EQ(tool_->printed(), "Failed connect to '" + sim_.url() + "': " + row.reason + "\n");
    EXPECT_TRUE(tool_->bannerPrinted());
    EXPECT_EQ(sim_.reply("requests _INIT_SESSION_"), "ok requests 0");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, MonitorLoginTest,
    ::testing::Values(
        LoginRow{"WrongPassword", "", "not-the-password", "authentication failed"},
        LoginRow{"Err27", "refuse-login 27", "secret", "authentication failed"},
        LoginRow{"Err27WithDescription", "refuse-login 27 desc=\"no entry\"", "secret",
                 "authentication failed"},
        LoginRow{"Err6WithDescription", "refuse-login 6 desc=denied", "secret", "authentication failed"},
        LoginRow{"Err21", "refuse-login 21", "secret", "server resources not available"},
        LoginRow{"Err21WithDescription", "refuse-login 21 desc=full", "secret",
                 "server resources not available"},
        // A standby server refuses every attempt with 1, which alone does not end the attempts.
        LoginRow{"Err1FromStandbyServer", "standby on", "secret", "server is in standby state"}),
    [](const ::testing::TestParamInfo<LoginRow>& info) { return std::string(info.param.name); });

// ---- loss of the server --------------------------------------------------------------------------

class MonitorDisconnectTest : public SimulatorFixture {};

// Bugs caught: a lost connection not reported to the tool's exception listener (the tool would
// hang), the message's text, the exit status.
TEST_F(MonitorDisconnectTest, DroppedConnectionEndsTool) {
    startMonitor({"-m", ">"});
    awaitConsumers(1);
    // The simulator counts the consumer once it has queued its answer to the start, which a drop
    // at once would discard; a printed event shows that the answer has reached the tool.
    ASSERT_EQ(sim_.reply("publish $sys.monitor.zz.end"), "ok publish 1");
    const std::string started = "Created monitor on $sys.monitor.>\n\n" + endMark("$sys.monitor.zz.end") + "\n";
    ASSERT_EQ(tool_->printedThrough(endMark("$sys.monitor.zz.end")), started);
    ASSERT_EQ(sim_.reply("drop"), "ok drop 1");
    EXPECT_EQ(tool_->waitExit(), kExitFailure) << tool_->printed();
    EXPECT_EQ(tool_->printed(),
              started + "    server       = string:  'zarnsim'\n" + "\nDisconnected from the server.\n");
}

// Bugs caught: a frame with a wrong magic parsed anyway, or rejected without the diagnostic, or
// rejected without ending the connection and so the tool.
TEST_F(MonitorDisconnectTest, FrameWithBadMagicEndsTool) {
    startMonitor({"-m", ">"});
    awaitConsumers(1);
    ASSERT_EQ(sim_.reply("badmagic"), "ok badmagic 1");
    EXPECT_EQ(tool_->waitExit(), kExitFailure) << tool_->printed();
    EXPECT_EQ(tool_->printed(), "Created monitor on $sys.monitor.>\n\n\nDisconnected from the server.\n");
    const std::string diagnostic = "TcpLink Error: invalid magic in the message (url=" + sim_.url() + ")\n";
    EXPECT_NE(tool_->stderrText().find(diagnostic), std::string::npos) << tool_->stderrText();
}

}  // namespace
}  // namespace e2e
