// Passwords from files and from the environment: the first line without its end, the length
// limit, unreadable files, files other users may read, and the environment variable taken out of
// the process's environment with its bytes wiped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "secrets.hpp"
#include "temp_file.hpp"

namespace {

using zarntest::TempFile;

constexpr std::size_t kSize = 300;  // the tool's password buffers

struct FileRow {
    const char* name;
    std::string content;
    mode_t mode;
    SecretStatus status;
    std::string password;  // "" after any failure
    bool othersMayRead;
};

void PrintTo(const FileRow& row, std::ostream* os) {
    *os << row.name;
}

class ToolSecretFileTest : public testing::TestWithParam<FileRow> {};

// Bugs caught: the line end (or a CR of a CRLF file) kept as part of the password, the second
// line read too, a password cut silently instead of refused, the warning missing for a file its
// group or anybody may read (or given for a private one), a failed read leaving old bytes behind.
TEST_P(ToolSecretFileTest, ReadsTheFirstLine) {
    const FileRow& row = GetParam();
    const TempFile file(row.content, row.mode);
    ASSERT_FALSE(file.path().empty());
    char buffer[kSize];
    std::memset(buffer, 'x', sizeof buffer);
    const SecretFile result = readSecretFile(file.path().c_str(), buffer, sizeof buffer);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(std::string(buffer), row.password);
    EXPECT_EQ(result.othersMayRead, row.othersMayRead);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ToolSecretFileTest,
    testing::Values(
        FileRow{"LineWithNewline", "hunter2\nsecond line\n", 0600, SecretStatus::kOk, "hunter2", false},
        FileRow{"CrLfLine", "hunter2\r\n", 0600, SecretStatus::kOk, "hunter2", false},
        FileRow{"NoLineEnd", "hunter2", 0400, SecretStatus::kOk, "hunter2", false},
        FileRow{"BlanksKept", " pass word \n", 0600, SecretStatus::kOk, " pass word ", false},
        FileRow{"EmptyFile", "", 0600, SecretStatus::kOk, "", false},
        FileRow{"EmptyFirstLine", "\nhunter2\n", 0600, SecretStatus::kOk, "", false},
        // Appended, not + ...: GCC 12 reports a false -Warray-bounds in that operator+ at -O2.
        FileRow{"LongestPassword", std::string(299, 'k').append("\r\n"), 0600, SecretStatus::kOk, std::string(299, 'k'),
                false},
        FileRow{"OneByteTooLong", std::string(300, 'k').append("\n"), 0600, SecretStatus::kTooLong, "", false},
        FileRow{"LongWithoutLineEnd", std::string(5000, 'k'), 0600, SecretStatus::kTooLong, "", false},
        FileRow{"GroupMayRead", "pw\n", 0640, SecretStatus::kOk, "pw", true},
        FileRow{"AnybodyMayRead", "pw\n", 0604, SecretStatus::kOk, "pw", true}),
    [](const testing::TestParamInfo<FileRow>& info) { return std::string(info.param.name); });

TEST(ToolSecretFileErrorTest, MissingFileIsUnreadableAndLeavesEmptyPassword) {
    char buffer[kSize] = "old";
    const SecretFile result = readSecretFile("/nonexistent/zarn/password", buffer, sizeof buffer);
    EXPECT_EQ(result.status, SecretStatus::kUnreadable);
    EXPECT_STREQ(buffer, "");
}

TEST(ToolSecretFileErrorTest, DirectoryIsUnreadable) {
    char buffer[kSize] = "old";
    EXPECT_EQ(readSecretFile("/tmp", buffer, sizeof buffer).status, SecretStatus::kUnreadable);
    EXPECT_STREQ(buffer, "");
}

// Leaves the variable unset after each test.
class ToolSecretEnvironmentTest : public testing::Test {
  protected:
    void TearDown() override { unsetenv(kPasswordVariable); }
};

// Bugs caught: the password left in the environment (where /proc/PID/environ shows it to the
// process's owner and anything running as it), or its bytes only unlinked, not wiped.
TEST_F(ToolSecretEnvironmentTest, TakesTheValueAndWipesIt) {
    ASSERT_EQ(setenv(kPasswordVariable, "hunter2", 1), 0);
    char* inEnvironment = std::getenv(kPasswordVariable);
    ASSERT_NE(inEnvironment, nullptr);
    char buffer[kSize];
    EXPECT_EQ(takeSecretFromEnvironment(buffer, sizeof buffer), SecretStatus::kOk);
    EXPECT_STREQ(buffer, "hunter2");
    EXPECT_EQ(std::getenv(kPasswordVariable), nullptr);
    // setenv made the "NAME=value" text the environment points at; its value part is zeros now.
    EXPECT_EQ(std::memcmp(inEnvironment, "\0\0\0\0\0\0\0", 7), 0);
}

TEST_F(ToolSecretEnvironmentTest, EmptyValueMeansNoPassword) {
    ASSERT_EQ(setenv(kPasswordVariable, "", 1), 0);
    char buffer[kSize] = "old";
    EXPECT_EQ(takeSecretFromEnvironment(buffer, sizeof buffer), SecretStatus::kOk);
    EXPECT_STREQ(buffer, "");
}

TEST_F(ToolSecretEnvironmentTest, UnsetIsAbsent) {
    unsetenv(kPasswordVariable);
    char buffer[kSize] = "old";
    EXPECT_EQ(takeSecretFromEnvironment(buffer, sizeof buffer), SecretStatus::kAbsent);
    EXPECT_STREQ(buffer, "");
}

TEST_F(ToolSecretEnvironmentTest, TooLongIsRefusedAndStillWiped) {
    const std::string value(300, 'k');
    ASSERT_EQ(setenv(kPasswordVariable, value.c_str(), 1), 0);
    char buffer[kSize] = "old";
    EXPECT_EQ(takeSecretFromEnvironment(buffer, sizeof buffer), SecretStatus::kTooLong);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(std::getenv(kPasswordVariable), nullptr);
}

}  // namespace
