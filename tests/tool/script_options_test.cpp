// The options for scripts and operators on zarnmonitor's command line, run as a real program:
// their help screen, every argument error with its message and exit status, -json sending every
// line but the events to standard error, and where the user's password comes from (file,
// environment, option; which one wins). Logins go to a simulator program on 127.0.0.1 that knows
// admin with the password "hunter2"; a run that logs in ends itself through a short -timeout
// (exit status 3), so each run's status tells whether the login succeeded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "run_tool.hpp"
#include "sim_process.hpp"
#include "temp_file.hpp"

namespace {

const std::string kStart =
    "\n"
    "zarnmonitor - monitor event viewer\n"
    "Subscribes to the monitor topics of a message server and prints\n"
    "every event published on them.\n"
    "\n"
    "Version 10.1.0 V4 11/9/2021\n"
    "\n"
    "Note: this tool is designed only for demo purposes.\n"
    "\n";

const std::string kScriptHelp =
    "  Options for scripts and operators:\n"
    "\n"
    "   -json                      - print each event as one line of JSON; every\n"
    "                                other line goes to standard error\n"
    "   -count       <number>      - exit (status 0) after printing that many events\n"
    "   -timeout     <seconds>     - exit (status 3) after that long without an event\n"
    "   -password_file <file>      - read the user password from the file's first line\n"
    "   -ssl_password_file <file>  - read the private key or PKCS12 password from the\n"
    "                                file's first line\n"
    "   -notices                   - report connection changes on standard error\n"
    "   -connect_timeout <seconds> - give up a connection attempt (connect, handshake,\n"
    "                                login) after that long; default 4, and each\n"
    "                                server is tried twice\n"
    "\n"
    " Without -password or -password_file the user password is taken from the\n"
    " environment variable ZARNMONITOR_PASSWORD when it is set, else prompted for.\n";

const std::string kAdmin = "Using login name: 'admin'\n";
constexpr int kLoggedIn = 3;  // the -timeout status: the login went through
constexpr int kRefused = 255;
constexpr const char* kPassword = "hunter2";

using zarntest::TempFile;

// The simulator of every run here, for the whole program.
class PasswordServer : public testing::Environment {
public:
    void SetUp() override {
        sim_ = std::make_unique<tooltest::SimulatorProcess>(std::vector<std::string>{"--user", "admin:hunter2"});
        ASSERT_GT(sim_->port(), 0) << "the simulator program did not start";
    }
    void TearDown() override { sim_.reset(); }
    tooltest::SimulatorProcess& sim() { return *sim_; }

private:
    std::unique_ptr<tooltest::SimulatorProcess> sim_;
};

PasswordServer* const server = static_cast<PasswordServer*>(testing::AddGlobalTestEnvironment(new PasswordServer));

// Files every table below may name: "{RIGHT}", "{WRONG}", "{OPEN}" (right, readable by all),
// "{LONG}" (a 300-byte password) and "{URL}" in arguments and texts stand for them.
struct Files {
    TempFile right{std::string(kPassword) + "\n"};
    TempFile wrong{"hunter3\n"};
    TempFile open{std::string(kPassword) + "\n", 0644};
    TempFile tooLong{std::string(300, 'k') + "\n"};
};

Files& files() {
    static Files f;
    return f;
}

std::string substituted(std::string text) {
    const std::pair<std::string, std::string> marks[] = {{"{URL}", server->sim().url()},
                                                         {"{RIGHT}", files().right.path()},
                                                         {"{WRONG}", files().wrong.path()},
                                                         {"{OPEN}", files().open.path()},
                                                         {"{LONG}", files().tooLong.path()}};
    for (const auto& [mark, value] : marks) {
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
            text.replace(at, mark.size(), value);
    }
    return text;
}

struct Row {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string out;  // standard output
    std::string err;  // standard error
    int exitStatus;
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

const std::string kCreated = "Created monitor on $sys.monitor.x\n\n";
const std::string kAuthFailed = "Failed connect to '{URL}': authentication failed\n";

std::vector<std::string> login(std::vector<std::string> args) {
    args.insert(args.begin(), {"-server", "{URL}", "-m", "x", "-timeout", "0.2"});
    return args;
}

std::vector<Row> rows() {
    const std::string openWarning = "Warning: password file '{OPEN}' can be read by other users\n";
    return {
        {"ScriptHelp", {"-helpscript"}, {}, kStart + kScriptHelp, "", 0},
        {"ScriptHelpAnyCase", {"-HelpScript", "-bogus"}, {}, kStart + kScriptHelp, "", 0},
        {"CountWithoutArgument", {"-m", "x", "-count"}, {}, kStart + "Error: -count requires an argument\n", "", 254},
        {"CountZero", {"-count", "0"}, {}, kStart + "Error: -count expects a number of events above 0, not '0'\n", "",
         254},
        {"CountNegative", {"-count", "-3"}, {}, kStart + "Error: -count expects a number of events above 0, not '-3'\n",
         "", 254},
        {"CountWithUnit", {"-count", "5x"}, {}, kStart + "Error: -count expects a number of events above 0, not '5x'\n",
         "", 254},
        {"CountFraction", {"-count", "1.5"}, {},
         kStart + "Error: -count expects a number of events above 0, not '1.5'\n", "", 254},
        {"TimeoutWithoutArgument", {"-TIMEOUT"}, {}, kStart + "Error: -TIMEOUT requires an argument\n", "", 254},
        {"TimeoutZero", {"-timeout", "0"}, {}, kStart + "Error: -timeout expects a number of seconds above 0, not '0'\n",
         "", 254},
        {"TimeoutNotANumber", {"-timeout", "nan"}, {},
         kStart + "Error: -timeout expects a number of seconds above 0, not 'nan'\n", "", 254},
        {"TimeoutInfinite", {"-timeout", "inf"}, {},
         kStart + "Error: -timeout expects a number of seconds above 0, not 'inf'\n", "", 254},
        {"TimeoutWithUnit", {"-timeout", "2s"}, {},
         kStart + "Error: -timeout expects a number of seconds above 0, not '2s'\n", "", 254},
        {"PasswordFileMissing", {"-password_file", "/nonexistent/pw"}, {},
         kStart + "Error: unable to read password file '/nonexistent/pw' specified by -password_file\n", "", 254},
        {"PasswordFileTooLong", {"-password_file", "{LONG}"}, {},
         kStart + "Error: password in file '{LONG}' specified by -password_file is too long\n", "", 254},
        {"TlsPasswordFileMissingNamedAsTyped", {"-SSL_Password_File", "/nonexistent/pw"}, {},
         kStart + "Error: unable to read password file '/nonexistent/pw' specified by -SSL_Password_File\n", "", 254},
        {"EnvironmentPasswordTooLong", login({}), {"ZARNMONITOR_PASSWORD=" + std::string(300, 'k')},
         kStart + kAdmin + "Error: password in ZARNMONITOR_PASSWORD is too long\n", "", 254},
        // -json: nothing but events on standard output, all the rest on standard error.
        {"JsonSendsTextToStandardError", login({"-json", "-password", "wrong"}), {}, "",
         kStart + kAdmin + kAuthFailed, kRefused},
        {"JsonSendsErrorsToStandardError", {"-json", "-count", "0"}, {}, "",
         kStart + "Error: -count expects a number of events above 0, not '0'\n", 254},
        {"JsonAsTopicNameIsNoOption", login({"-password", "wrong", "-m", "-json"}), {},
         kStart + kAdmin + kAuthFailed, "", kRefused},
        // Where the password comes from, and which source wins.
        {"PasswordFromFile", login({"-password_file", "{RIGHT}"}), {}, kStart + kAdmin + kCreated, "", kLoggedIn},
        {"WrongPasswordFromFile", login({"-password_file", "{WRONG}"}), {}, kStart + kAdmin + kAuthFailed, "",
         kRefused},
        {"FileOthersMayReadIsUsedWithWarning", login({"-password_file", "{OPEN}"}), {}, kStart + kAdmin + kCreated,
         openWarning, kLoggedIn},
        {"PasswordFromEnvironment", login({}), {"ZARNMONITOR_PASSWORD=hunter2"}, kStart + kAdmin + kCreated, "",
         kLoggedIn},
        {"EmptyEnvironmentMeansNoPassword", login({}), {"ZARNMONITOR_PASSWORD="}, kStart + kAdmin + kAuthFailed, "",
         kRefused},
        {"OptionWinsOverEnvironment", login({"-password", "wrong"}), {"ZARNMONITOR_PASSWORD=hunter2"},
         kStart + kAdmin + kAuthFailed, "", kRefused},
        {"FileWinsOverEnvironment", login({"-password_file", "{RIGHT}"}), {"ZARNMONITOR_PASSWORD=wrong"},
         kStart + kAdmin + kCreated, "", kLoggedIn},
        {"LaterPasswordOptionWins", login({"-password_file", "{RIGHT}", "-password", "wrong"}), {},
         kStart + kAdmin + kAuthFailed, "", kRefused},
        {"LaterPasswordFileWins", login({"-password", "wrong", "-password_file", "{RIGHT}"}), {},
         kStart + kAdmin + kCreated, "", kLoggedIn},
    };
}

class ToolScriptOptionsTest : public testing::TestWithParam<Row> {};

// Bugs caught: an option mis-read or its error worded or numbered wrongly; a line other than an
// event on standard output with -json; a password taken from the wrong source or not at all;
// the password file's warning missing, or the password itself printed anywhere.
TEST_P(ToolScriptOptionsTest, PrintsExactTextAndExitStatus) {
    const Row& row = GetParam();
    std::vector<std::string> args;
    for (const std::string& a : row.args) args.push_back(substituted(a));
    tooltest::RunOptions options;
    options.env = row.env;
    options.captureStderr = true;
    const tooltest::RunResult r = tooltest::runToolWith(args, options);
    EXPECT_EQ(r.out, substituted(row.out));
    EXPECT_EQ(r.err, substituted(row.err));
    EXPECT_EQ(r.exitStatus, row.exitStatus);
    for (const std::string* text : {&r.out, &r.err}) EXPECT_EQ(text->find(kPassword), std::string::npos) << *text;
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolScriptOptionsTest, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

// An empty password in the environment logs in without one: no password bytes reach the server.
TEST(ToolEnvironmentPasswordTest, EmptyValueSendsNoPassword) {
    ASSERT_TRUE(server->sim().command("clear-requests"));
    tooltest::RunOptions options;
    options.env = {"ZARNMONITOR_PASSWORD="};
    options.captureStderr = true;
    std::vector<std::string> args;
    for (const std::string& a : login({})) args.push_back(substituted(a));
    EXPECT_EQ(tooltest::runToolWith(args, options).exitStatus, kRefused);
    std::vector<std::string> logins = server->sim().query("requests _INIT_CONNECTION_");
    ASSERT_FALSE(logins.empty());
    logins.pop_back();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].find(" pass:bytes="), std::string::npos) << logins[0];
}

}  // namespace
