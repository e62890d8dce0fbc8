// zarnmonitor against zarnsim: the tool's session acknowledges nothing, so its traffic carries no
// acknowledgement, commit, rollback or recover whatever the library does for other modes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_harness.hpp"

namespace e2e {
namespace {

class MonitorAckTest : public SimulatorFixture {};

// Bug caught: acknowledgement traffic added to the ZARN_NO_ACKNOWLEDGE session the tool runs
// (a _CONFIRM_ per event, or a batch), which would change what every monitored server sees.
TEST_F(MonitorAckTest, ToolSessionSendsNoAcknowledgement) {
    startMonitor({"-m", ">"});
    awaitConsumers(1);
    const std::vector<std::string> topics{"$sys.monitor.a", "$sys.monitor.b", "$sys.monitor.c"};
    for (const std::string& topic : topics) ASSERT_EQ(sim_.reply("publish " + topic), "ok publish 1");
    const std::string last = "<time> [zarnsim] " + topics.back();
    ASSERT_NE(tool_->printedThrough(last).find(last), std::string::npos) << tool_->printed();

    EXPECT_EQ(sim_.command("acks"), std::vector<std::string>{"ok acks 0"});
    const std::vector<std::string> sessions = sim_.command("requests _INIT_SESSION_");
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(requestFields(sessions[0])["ac"], "22") << sessions[0];
}

}  // namespace
}  // namespace e2e
