// The password prompt through a real pseudo-terminal, driven by password_pty.py, with the
// login going to the simulator program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace {

TEST(ToolPasswordTest, PromptsOnTerminalWithoutEcho) {
    // Appended, not + ...: GCC 12 reports a false -Warray-bounds in that operator+ at -O2.
    const std::string cmd = std::string("python3 ")
                                .append(ZARN_SOURCE_DIR "/tests/tool/password_pty.py ")
                                .append(ZARN_BINARY_DIR "/daemons/zarnmonitor ")
                                .append(ZARN_BINARY_DIR "/testserver/zarnsim");
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
