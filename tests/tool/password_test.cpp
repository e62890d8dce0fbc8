// The password prompt through a real pseudo-terminal, driven by password_pty.py, with the
// login going to the simulator program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace {

TEST(ToolPasswordTest, PromptsOnTerminalWithoutEcho) {
    const std::string cmd = std::string("python3 ") + ZARN_SOURCE_DIR + "/tests/tool/password_pty.py " +
                            ZARN_BINARY_DIR + "/daemons/zarnmonitor " + ZARN_BINARY_DIR +
                            "/testserver/zarnsim";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
