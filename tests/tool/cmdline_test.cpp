// The command line of zarnmonitor, run as a real program: help screens, every argument error
// with its message and exit status, and the topic-slot rule. Command lines that get past the
// parsing log in to a simulator in standby on 127.0.0.1, which refuses every login, so each run
// ends quickly with a known message; the login request it recorded shows what the command
// line handed to the login.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "run_tool.hpp"
#include "sim_process.hpp"
#include "tmonitor.hpp"

namespace {

// Every run's expected output starts with this banner, errors included, because the test compares
// the whole standard output against kStart plus the row's text.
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

// Expected after the banner for -help, -HELP, -h and -?, and also when -help is followed by more
// words; the comparison is exact, so spacing and quoting here must match the tool byte for byte.
const std::string kHelp =
    "Usage:  zarnmonitor [-user <name>] [-password <password>]\n"
    "                      [-server <server-URL>]\n"
    "                      -monitor <topic> [-selector <selector>]\n"
    "                      [-monitor <topic2> [-selector <selector2>]]\n"
    "                      ...\n"
    "                      [<SSL parameters>]\n"
    "\n"
    " Monitors events on one or more monitor topics, possibly with selectors.\n"
    " All monitor topics start with $sys.monitor prefix. Any number of monitor\n"
    " topics can be specified. -selector parameter, if present, must immediately\n"
    " follow the -monitor parameter the selector should be applied to.\n"
    " All monitor topics are implicitly secure and user permission to subscribe to\n"
    " monitor topics is verified even when server authorization is disabled.\n"
    " You may need to provide a valid name and password of the user who has\n"
    " permissions to subscribe to monitor topics. If user name is not specified on\n"
    " the command line, this tool uses login name 'admin'. If password is not\n"
    " specified, this tool prompts to enter it. You can enter the password\n"
    " or press \"Enter\" if specified user has no password.\n"
    " This tool prints the content of all received monitor messages and takes no\n"
    " other actions. It is designed solely for demonstration purposes and also\n"
    " to help learn about monitor messages. It is not designed for use in\n"
    " production environment.\n"
    "\n"
    " Monitor topic names can be specified in full form or abbreviated by omitting\n"
    " the standard prefix \"$sys.monitor.\".  Note that on unix platforms the \"$\"\n"
    " must be escaped, e.g., \"\\$sys.monitor.>\".\n"
    "\n"
    " Monitoring \"$sys.monitor.>\" (can be specified as -m \">\") will receive\n"
    " all monitor messages available in the server. This may result in very many\n"
    " messages delivered to zarnmonitor.\n"
    "\n"
    " Parameters:\n"
    "\n"
    "   -help                      - print this help screen\n"
    "   -helpssl                   - print help on TLS parameters\n"
    "   -server      <server-url>  - connect to specified server\n"
    "   -user        <user-name>   - user name\n"
    "   -password    <password>    - user password\n"
    "   -short                     - print event connection in short form\n"
    "   -m[onitor]   <topic>       - monitor topic\n"
    "   -s[elector]  <text>        - selector for monitor topic messages\n"
    "\n"
    " Samples:\n"
    "\n"
    "   zarnmonitor -user JOHN -monitor \">\"\n"
    "   zarnmonitor -server \"tcp://localhost:7222\" -monitor \"route.>\"\n"
    "   zarnmonitor -monitor \"connection.*\"\n"
    "                 -selector \"conn_username in ('BOB', 'BILL')\"\n";

// Expected for -helpssl in any case; the final lines, one blank and one holding a single space,
// are part of the exact match.
const std::string kSslHelp =
    "  SSL Parameters:\n"
    "\n"
    "   -ssl_trusted  <filename> - file containing trusted certificate(s)\n"
    "   -ssl_identity <filename> - file containing client identity\n"
    "   -ssl_issuer   <filename> - file containing extra issuer certificate(s)\n"
    "   -ssl_key      <filename> - file containing private key.\n"
    "   -ssl_password <password> - private key or PKCS12 password. If not\n"
    "                              specified, it is prompted for\n"
    "   -ssl_noverifyhost        - do not verify host certificate.\n"
    "   -ssl_noverifyhostname    - do not verify host name against the name\n"
    "                              in the certificate.\n"
    "   -ssl_hostname <name>     - name expected in the certificate sent by host.\n"
    "   -ssl_trace               - show certificates\n"
    "   -ssl_debug_trace         - show additional tracing\n"
    "   TLS parameters (for TLS connection only):\n"
    "\n"
    " \n";

// Printed only when no -user is given; UserGivenNoDefaultLine passes "-user bob" and expects
// kStandby alone.
const std::string kAdmin = "Using login name: 'admin'\n";
// "{URL}" in arguments and expected text stands for the simulator's URL, "{PORT}" for its port.
const std::string kStandby = "Failed connect to '{URL}': server is in standby state\n";
// Appended with concat to rows whose command lines get past parsing, so they log in to the standby
// simulator and end with kStandby and status 255.
const std::vector<std::string> kToSimulator{"-server", "{URL}"};
// Expected when no -monitor is given, including the empty command line.
const std::string kNoTopics =
    "Error: no monitor topics specified\n\nUse -help parameter for usage instructions.\n";

// What the simulator must have seen of the login; no user means no login request reaches it.
struct Login {
    // When null, the test requires that no login request was recorded at all, as in every row that
    // fails during parsing.
    const char* user = nullptr;
    // Compared with whether each recorded request line contains " pass:bytes="; "-password" with
    // an empty argument gives false.
    bool withPassword = false;
};

// One parameterized row: arguments with {URL}/{PORT} marks, expected text after the banner, exit
// status and what the simulator must have seen.
struct CmdCase {
    // Used as the generated test name, so each row needs a unique name made of identifier
    // characters.
    std::string name;
    std::vector<std::string> args;
    std::string out;  // after the banner and the note
    // Rows use 0 for help screens, 254 for argument errors and failed password or file loading,
    // and 255 once a connection attempt fails.
    int exitStatus;
    // Left at its default, it means no login may reach the simulator.
    Login login = {};
};

// Test logs name the row, not its bytes.
void PrintTo(const CmdCase& c, std::ostream* os) {
    *os << c.name;
}

// Builds a command line with a password, the simulator URL and count topics named t0, t1, and so
// on; with withSelector each "-m tN" is followed at once by "-s a=1". For count 2 with selectors:
// -password pw -server {URL} -m t0 -s a=1 -m t1 -s a=1.
std::vector<std::string> repeatTopics(int count, bool withSelector) {
    // The password is given so a run that passes parsing never stops at the prompt.
    std::vector<std::string> args{"-password", "pw", "-server", "{URL}"};
    for (int i = 0; i < count; ++i) {
        args.push_back("-m");
        // Appended, not "t" + ...: GCC 12 reports a false -Wrestrict in that operator+ at -O3.
        args.push_back(std::string("t").append(std::to_string(i)));
        // The selector comes right after its topic, because a selector anywhere else is an
        // argument error.
        if (withSelector) {
            args.push_back("-s");
            args.push_back("a=1");
        }
    }
    return args;
}

// Takes the first list by value and appends the second, so literal lists can be extended in the
// case table.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each TLS option once, with -ssl_trusted twice and -short mixed in; the named files need not
// exist. With a tcp URL the run still reaches the standby message, and with an ssl URL it stops at
// the first file, ca.pem.
std::vector<std::string> tlsOptions() {
    return {"-password",
            "pw",
            "-m",
            "x",
            "-ssl_trusted",
            "ca.pem",
            "-ssl_trusted",
            "ca2.der",
            "-ssl_identity",
            "id.p12",
            "-ssl_issuer",
            "i.pem",
            "-ssl_key",
            "k.p8",
            "-ssl_hostname",
            "h",
            "-ssl_noverifyhost",
            "-ssl_noverifyhostname",
            "-ssl_trace",
            "-ssl_debug_trace",
            "-short",
            "-ssl_password",
            "secret"};
}

// The rows around 255 topics mark the limit: 255 bare topics pass and 256 fail, while 254 topics
// with selectors pass and one more bare topic after them fails. Passwords pass at 4096 bytes and
// fail at 4097, and TLS passwords pass at 299 bytes and fail at 300.
std::vector<CmdCase> cases() {
    return {
        {"NoArguments", {}, kNoTopics, 254},
        {"HelpAnyCase", {"-HELP"}, kHelp, 0},
        {"HelpShortForm", {"-h"}, kHelp, 0},
        {"HelpQuestionMark", {"-?"}, kHelp, 0},
        {"HelpIgnoresLaterWords", {"-help", "-bogus", "-server"}, kHelp, 0},
        {"TlsHelp", {"-helpssl"}, kSslHelp, 0},
        {"TlsHelpAnyCase", {"-HelpSSL"}, kSslHelp, 0},
        // "-help" is no valid host name (none begins with "-"), so it never resolves.
        {"HelpAfterTopicIsServerUrl",
         {"-password", "pw", "-m", "x", "-help"},
         kAdmin + "Failed connect to '-help': error=17, message=Invalid hostname\n",
         255},
        {"HelpAfterServerIsInvalid",
         {"-server", "u", "-m", "x", "-help"},
         "Error: invalid command line parameter '-help'\n"
         "Use -help parameter for usage instructions\n",
         254},
        {"SelectorBeforeTopic", {"-s", "x"}, "Error: selector should follow topic\n", 254},
        {"SecondSelectorOfTopic",
         {"-m", "a", "-s", "x", "-s", "y"},
         "Error: selector should follow topic\n",
         254},
        {"ServerTwice", {"-server", "a", "-server", "b"}, "Error: server specified twice\n", 254},
        {"ServerTwiceWithoutArgument", {"-server", "a", "-SERVER"}, "Error: server specified twice\n", 254},
        {"PositionalThenServer", {"u", "-server", "v"}, "Error: server specified twice\n", 254},
        {"ServerWithoutArgument", {"-server"}, "Error: -server requires an argument\n", 254},
        {"MonitorWithoutArgumentNamedAsTyped", {"-M"}, "Error: -M requires an argument\n", 254},
        {"SelectorWithoutArgument", {"-m", "x", "-Selector"}, "Error: -Selector requires an argument\n", 254},
        {"UserWithoutArgument", {"-user"}, "Error: -user requires an argument\n", 254},
        {"PasswordWithoutArgument", {"-password"}, "Error: -password requires an argument\n", 254},
        {"TlsPasswordWithoutArgument", {"-ssl_password"}, "Error: -ssl_password requires an argument\n", 254},
        {"TlsHostnameWithoutArgument", {"-ssl_hostname"}, "Error: -ssl_hostname requires an argument\n", 254},
        {"TlsTrustedWithoutArgument", {"-ssl_trusted"}, "Error: -ssl_trusted requires an argument\n", 254},
        {"MaxTopics", repeatTopics(255, false), kAdmin + kStandby, 255, {"admin", true}},
        {"TooManyTopics", repeatTopics(256, false), "Error: too many topics\n", 254},
        {"MaxTopicsWithSelectors", repeatTopics(254, true), kAdmin + kStandby, 255, {"admin", true}},
        {"TooManyTopicsWithSelectors", concat(repeatTopics(254, true), {"-m", "last"}),
         "Error: too many topics\n", 254},
        {"TlsPasswordOf299Bytes",
         concat({"-password", "pw", "-m", "x", "-ssl_password", std::string(299, 'k')}, kToSimulator),
         kAdmin + kStandby,
         255,
         {"admin", true}},
        {"PasswordOf4096Bytes",
         concat({"-m", "x", "-password", std::string(4096, 'p')}, kToSimulator),
         kAdmin + kStandby,
         255,
         {"admin", true}},
        {"PasswordOf4097Bytes",
         {"-m", "x", "-password", std::string(4097, 'p')},
         "Error: password is longer than 4096 characters\n",
         254},
        {"TlsPasswordOf300Bytes",
         {"-m", "x", "-ssl_password", std::string(300, 'k')},
         "Error: ssl password is too long\n",
         254},
        {"TlsFileEmptyName",
         {"-m", "x", "-SSL_Trusted", ""},
         "Error: unable to open or load file '' specified by -SSL_Trusted\n",
         254},
        {"TlsKeyEmptyName",
         {"-ssl_key", ""},
         "Error: unable to open or load file '' specified by -ssl_key\n",
         254},
        // A plain TCP server: the TLS settings are taken and left unused.
        {"TlsOptionsAccepted", concat(tlsOptions(), kToSimulator), kAdmin + kStandby, 255, {"admin", true}},
        // A TLS URL: the files are read before anything else happens; the first missing one stops it.
        {"TlsOptionsWithTlsUrl",
         concat(tlsOptions(), {"-server", "ssl://127.0.0.1:{PORT}"}),
         "Error: unable to open or load file 'ca.pem' specified by -ssl_trusted\n",
         254},
        {"UserGivenNoDefaultLine",
         concat({"-user", "bob", "-password", "pw", "-m", "x"}, kToSimulator),
         kStandby,
         255,
         {"bob", true}},
        {"EmptyPasswordMeansNoPrompt",
         concat({"-password", "", "-m", "x"}, kToSimulator),
         kAdmin + kStandby,
         255,
         {"admin", false}},
        {"PositionalServerUrl", {"-password", "pw", "{URL}", "-m", "x"}, kAdmin + kStandby, 255, {"admin", true}},
        {"UnknownWordAfterServer",
         {"-server", "tcp://h1:7222", "-bogus"},
         "Error: invalid command line parameter '-bogus'\n"
         "Use -help parameter for usage instructions\n",
         254},
        // No terminal and nothing to read: the prompt fails.
        {"PasswordPromptWithoutTerminal", {"-m", "x"}, kAdmin + "Error: can not get password\n", 254},
    };
}

// One simulator for the whole program, in standby from the start.
class StandbyServer : public testing::Environment {
public:
    // Runs once before any test; a port of zero or less means the simulator program never started,
    // and "standby on" makes it turn down every login with the standby message.
    void SetUp() override {
        sim_ = std::make_unique<tooltest::SimulatorProcess>();
        ASSERT_GT(sim_->port(), 0) << "the simulator program did not start";
        ASSERT_TRUE(sim_->command("standby on"));
    }
    // Stops the simulator once all tests have run.
    void TearDown() override { sim_.reset(); }
    tooltest::SimulatorProcess& sim() { return *sim_; }

private:
    std::unique_ptr<tooltest::SimulatorProcess> sim_;
};

// Registered during static initialization, and gtest owns the object from then on. The simulator
// starts only in SetUp, which runs after cases() has built the rows, so the rows cannot hold the
// real URL and carry marks instead.
StandbyServer* const server = static_cast<StandbyServer*>(testing::AddGlobalTestEnvironment(new StandbyServer));

std::string withServer(std::string text) {
    const std::pair<std::string, std::string> marks[] = {{"{URL}", server->sim().url()},
                                                         {"{PORT}", std::to_string(server->sim().port())}};
    for (const auto& [mark, value] : marks) {
        // The next search starts after the inserted value, so text from the value is never
        // searched again for the mark.
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
            text.replace(at, mark.size(), value);
        }
    }
    return text;
}

class ToolCommandLineTest : public testing::TestWithParam<CmdCase> {};

// Catches: a command line mis-read (wrong text, wrong status, wrong server), and a user or
// password from the command line not reaching the login as given.
TEST_P(ToolCommandLineTest, PrintsExactTextAndExitStatus) {
    const CmdCase& c = GetParam();
    // Drops requests from earlier runs, so the query below sees only this run's logins.
    ASSERT_TRUE(server->sim().command("clear-requests"));
    std::vector<std::string> args;
    // Marks are substituted in each argument separately, so a 4096-byte password or an empty file
    // name passes through as one word.
    for (const auto& a : c.args) args.push_back(withServer(a));
    const tooltest::RunResult r = tooltest::runTool(args);
    // Marks in the expected text are substituted too, since kStandby names the simulator's URL.
    EXPECT_EQ(r.out, kStart + withServer(c.out));
    EXPECT_EQ(r.exitStatus, c.exitStatus);

    // The reply ends with a status line starting "ok requests", and every line before it is one
    // recorded login request.
    std::vector<std::string> requests = server->sim().query("requests _INIT_CONNECTION_");
    ASSERT_FALSE(requests.empty());
    // rfind with position 0 only matches at the start of the line, so this checks a prefix.
    ASSERT_EQ(requests.back().rfind("ok requests", 0), 0u) << requests.back();
    requests.pop_back();
    // A row without a login must leave nothing recorded; the first stray request is printed on
    // failure.
    if (c.login.user == nullptr) {
        EXPECT_TRUE(requests.empty()) << requests.front();
        return;
    }
    ASSERT_FALSE(requests.empty()) << "no login reached the simulator";
    // Every recorded request is checked, not just one, so a retried login with other values still
    // fails the test.
    for (const auto& line : requests) {
        EXPECT_NE(line.find(std::string(" user:string=\"") + c.login.user + "\""), std::string::npos) << line;
        EXPECT_EQ(line.find(" pass:bytes=") != std::string::npos, c.login.withPassword) << line;
    }
}

// Test names come from the row names instead of index numbers.
INSTANTIATE_TEST_SUITE_P(Cases, ToolCommandLineTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<CmdCase>& info) { return info.param.name; });

// In-process: the selector belongs to the -monitor right before it, and the last topic stays
// open for start-up to close.
TEST(ToolParseTest, SelectorBelongsToPrecedingTopic) {
    // argv[0] is the program name, as parseCommandLine receives it from main.
    const char* words[] = {"zarnmonitor", "-m", "a", "-m", "b", "-s", "x=1", "-m", "c"};
    std::vector<char*> argv;
    // parseCommandLine takes char*, while the words are string literals.
    for (const char* w : words) argv.push_back(const_cast<char*>(w));
    // Runs the parser in this process, leaving its results in the globals topicCount, topicNames
    // and selectors.
    parseCommandLine(static_cast<int>(argv.size()), argv.data());
    // Three topics are filled, but the count stays at 2 because the last topic, c at index 2, has
    // not been counted yet.
    ASSERT_EQ(topicCount, 2);
    ASSERT_NE(topicNames[0], nullptr);
    ASSERT_NE(topicNames[1], nullptr);
    ASSERT_NE(topicNames[2], nullptr);
    EXPECT_STREQ(topicNames[0], "a");
    EXPECT_STREQ(topicNames[1], "b");
    EXPECT_STREQ(topicNames[2], "c");
    EXPECT_EQ(selectors[0], nullptr);
    // The selector x=1 was given after b, so it is at b's index 1, and the topics on either side
    // have none.
    ASSERT_NE(selectors[1], nullptr);
    EXPECT_STREQ(selectors[1], "x=1");
    EXPECT_EQ(selectors[2], nullptr);
    // A null entry after c shows that the parser stored nothing past the three topics.
    EXPECT_EQ(topicNames[3], nullptr);
}

}  // namespace
