// zarnmonitor: start-up and command line, the consumer listener and the printer thread that
// prints every monitor event with its properties and embedded message.
//
// Threads: main runs start-up and the login; the session dispatcher runs onMonitorMsg; the
// printer thread runs printerFunc/printMsg. Locks: dpaLock guards dpaIn, printerWaiting and
// listenersWaiting (taken by the listener and the printer, never while printing); printLock is
// held while one event is printed, and by the main thread while it ends the process after a limit
// (-count, -timeout). dpaOut and sortprops belong to the printer thread alone.
//
// The hand-off is bounded: the listener waits while kHandoffBound events wait for the printer, so
// the session's dispatcher stops, its flow replies stop and the server holds the rest. The tool
// then holds at most twice the bound (the batch being printed and the next one).
#include "tmonitor.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dpa.hpp"
#include "jsonout.hpp"
#include "limits.hpp"
#include "mem.hpp"
#include "monconn.hpp"
#include "notices.hpp"
#include "parse.hpp"
#include "sd_cond.hpp"
#include "sd_mutex.hpp"
#include "sd_string.hpp"
#include "sd_thread.hpp"
#include "secrets.hpp"
#include "textsafe.hpp"
#include "tlsfiles.hpp"
#include "trace.hpp"

char* topicNames[kMaxTopics];
char* selectors[kMaxTopics];
zarnTopic topics[kMaxTopics];
zarn_uint subscribers[kMaxTopics];
zarn_int topicCount = 0;
char* initServerUrl = nullptr;
char* initUserName = nullptr;
char* initUserPass = nullptr;
char userPassword[300];
char sslPassword[300];
zarnSSLParams sslParams = 0;
zarn_bool shortConnection = ZARN_FALSE;
zarn_bool jsonOutput = ZARN_FALSE;
zarn_int connectTimeoutMs = kDefaultConnectTimeoutMs;
zarnConnection connection = 0;
zarn_uint session = 0;

namespace {

// Trace item of the tool's own log lines (the console target accepts it).
constexpr qen::trace_item kMonitorTrace = 256;

qen::Dpa* dpaIn = nullptr;
qen::Dpa* dpaOut = nullptr;
qen::_zarnMutex dpaLock = nullptr;
qen::_zarnCondition dpaCond = nullptr;
// Signalled when the printer is about to wait with nothing left to print.
qen::_zarnCondition idleCond = nullptr;
// Signalled when the printer took a full batch the listener waits to add to.
qen::_zarnCondition roomCond = nullptr;
int listenersWaiting = 0;
qen::_zarnMutex printLock = nullptr;
qen::_zarnThread printerThread = nullptr;
int printerWaiting = 0;
std::atomic<int> printer{0};
// One property of the event being printed, from a single lookup: its name, the name's length
// and its value.
struct SortedProp {
    const char* name;
    size_t length;
    // The name's first 8 bytes folded to lower case, the first the most significant (zeros past
    // its end): comparing two keys compares those bytes as the sort does.
    std::uint64_t key;
    zarnMsgField field;
};
// Properties of the event being printed; grows past its usual 512 rather than drop any.
std::vector<SortedProp> sortprops;
FILE* monitorOut = stdout;
// The output is a terminal: control characters from the server are printed escaped.
bool terminalOutput = false;
// -count and -timeout, in events and milliseconds; 0 when not given.
zarn_long countLimit = 0;
zarn_long idleLimitMs = 0;

const char* const monitor_banner =
    "\n"
    "zarnmonitor - monitor event viewer\n"
    "Subscribes to the monitor topics of a message server and prints\n"
    "every event published on them.\n"
    "\n"
    "Version 10.1.0 V4 11/9/2021\n";

const char* const usage_help[] = {
    "Usage:  zarnmonitor [-user <name>] [-password <password>]\n",
    "                      [-server <server-URL>]\n",
    "                      -monitor <topic> [-selector <selector>]\n",
    "                      [-monitor <topic2> [-selector <selector2>]]\n",
    "                      ...\n",
    "                      [<SSL parameters>]\n",
    "\n",
    " Monitors events on one or more monitor topics, possibly with selectors.\n",
    " All monitor topics start with $sys.monitor prefix. Any number of monitor\n",
    " topics can be specified. -selector parameter, if present, must immediately\n",
    " follow the -monitor parameter the selector should be applied to.\n",
    " All monitor topics are implicitly secure and user permission to subscribe to\n",
    " monitor topics is verified even when server authorization is disabled.\n",
    " You may need to provide a valid name and password of the user who has\n",
    " permissions to subscribe to monitor topics. If user name is not specified on\n",
    " the command line, this tool uses login name 'admin'. If password is not\n",
    " specified, this tool prompts to enter it. You can enter the password\n",
    " or press \"Enter\" if specified user has no password.\n",
    " This tool prints the content of all received monitor messages and takes no\n",
    " other actions. It is designed solely for demonstration purposes and also\n",
    " to help learn about monitor messages. It is not designed for use in\n",
    " production environment.\n",
    "\n",
    " Monitor topic names can be specified in full form or abbreviated by omitting\n",
    " the standard prefix \"$sys.monitor.\".  Note that on unix platforms the \"$\"\n",
    " must be escaped, e.g., \"\\$sys.monitor.>\".\n",
    "\n",
    " Monitoring \"$sys.monitor.>\" (can be specified as -m \">\") will receive\n",
    " all monitor messages available in the server. This may result in very many\n",
    " messages delivered to zarnmonitor.\n",
    "\n",
    " Parameters:\n",
    "\n",
    "   -help                      - print this help screen\n",
    "   -helpssl                   - print help on TLS parameters\n",
    "   -server      <server-url>  - connect to specified server\n",
    "   -user        <user-name>   - user name\n",
    "   -password    <password>    - user password\n",
    "   -short                     - print event connection in short form\n",
    "   -m[onitor]   <topic>       - monitor topic\n",
    "   -s[elector]  <text>        - selector for monitor topic messages\n",
    "\n",
    " Samples:\n",
    "\n",
    "   zarnmonitor -user JOHN -monitor \">\"\n",
    "   zarnmonitor -server \"tcp://localhost:7222\" -monitor \"route.>\"\n",
    "   zarnmonitor -monitor \"connection.*\"\n",
    "                 -selector \"conn_username in ('BOB', 'BILL')\"\n",
    nullptr};

const char* const ssl_help[] = {
    "  SSL Parameters:\n",
    "\n",
    "   -ssl_trusted  <filename> - file containing trusted certificate(s)\n",
    "   -ssl_identity <filename> - file containing client identity\n",
    "   -ssl_issuer   <filename> - file containing extra issuer certificate(s)\n",
    "   -ssl_key      <filename> - file containing private key.\n",
    "   -ssl_password <password> - private key or PKCS12 password. If not\n",
    "                              specified, it is prompted for\n",
    "   -ssl_noverifyhost        - do not verify host certificate.\n",
    "   -ssl_noverifyhostname    - do not verify host name against the name\n",
    "                              in the certificate.\n",
    "   -ssl_hostname <name>     - name expected in the certificate sent by host.\n",
    "   -ssl_trace               - show certificates\n",
    "   -ssl_debug_trace         - show additional tracing\n",
    "   TLS parameters (for TLS connection only):\n",
    "\n",
    " \n",
    nullptr};

const char* const script_help[] = {
    "  Options for scripts and operators:\n",
    "\n",
    "   -json                      - print each event as one line of JSON; every\n",
    "                                other line goes to standard error\n",
    "   -count       <number>      - exit (status 0) after printing that many events\n",
    "   -timeout     <seconds>     - exit (status 3) after that long without an event\n",
    "   -password_file <file>      - read the user password from the file's first line\n",
    "   -ssl_password_file <file>  - read the private key or PKCS12 password from the\n",
    "                                file's first line\n",
    "   -notices                   - report connection changes on standard error\n",
    "   -connect_timeout <seconds> - give up a connection attempt (connect, handshake,\n",
    "                                login) after that long; default 4, and each\n",
    "                                server is tried twice\n",
    "\n",
    " Without -password or -password_file the user password is taken from the\n",
    " environment variable ZARNMONITOR_PASSWORD when it is set, else prompted for.\n",
    nullptr};

// Largest -timeout: a bound far beyond any use that keeps the milliseconds exact.
constexpr double kMaxTimeoutSeconds = 2147483647.0;
// Longest -password the library accepts.
constexpr size_t kMaxUserPasswordLength = 4096;
// Largest -connect_timeout: a day, well inside the library's millisecond setting.
constexpr double kMaxConnectTimeoutSeconds = 86400.0;

void printLines(const char* const* lines) {
    for (; *lines != nullptr; ++lines) std::printf("%s", *lines);
}

// Heap copy of an argument; the tool cannot go on without it.
char* copyArg(const char* text, int line) {
    char* copy = qen::_zarnMem_Strdup_traced(text, ZARN_TRUE, "daemons/tmonitor", line);
    if (copy == nullptr) {
        std::puts("Error: out of memory");
        std::exit(-2);
    }
    return copy;
}

void freeArg(char* text, bool secret) {
    if (text == nullptr) return;
    if (secret) OPENSSL_cleanse(text, std::strlen(text));
    qen::_zarnMem_Free_traced(text, "daemons/tmonitor", __LINE__);
}

// A secret given on the command line stays readable by other users (the process's argument
// list) for as long as the tool runs: blank it once it has been copied.
void hideArg(char* arg) {
    OPENSSL_cleanse(arg, std::strlen(arg));
}

bool is(const char* word, const char* option) {
    return qen::_zarn_strcasecmp(word, option) == 0;
}

void sslFileError(zarn_status status, const char* file, const char* option) {
    if (status == ZARN_INVALID_ENCODING) {
        std::printf(
            "Error: file '%s' specified by %s has a non-standard extension, unable to "
            "establish encoding type.\n",
            file, option);
    } else {
        std::printf("Error: unable to open or load file '%s' specified by %s\n", file, option);
    }
    std::exit(-2);
}

struct SSLFileOption {
    zarn_status (*setter)(zarnSSLParams, const char*, zarn_int);
    TlsFileKind kind;
};

// The setter and kind of a TLS file option, or a null setter for any other word.
SSLFileOption sslFileOption(const char* word) {
    if (is(word, "-ssl_trusted")) return {zarnSSLParams_AddTrustedCertFile, TlsFileKind::kTrusted};
    if (is(word, "-ssl_identity")) return {zarnSSLParams_SetIdentityFile, TlsFileKind::kIdentity};
    if (is(word, "-ssl_issuer")) return {zarnSSLParams_AddIssuerCertFile, TlsFileKind::kIssuer};
    if (is(word, "-ssl_key")) return {zarnSSLParams_SetPrivateKeyFile, TlsFileKind::kKey};
    return {nullptr, TlsFileKind::kTrusted};
}

bool isArgOption(const char* word) {
    static constexpr const char* kWithArgument[] = {
        "-server",      "-user",         "-password",     "-monitor",    "-m",       "-selector",    "-s",
        "-ssl_trusted", "-ssl_hostname", "-ssl_identity", "-ssl_issuer", "-ssl_key", "-ssl_password",
        "-count",       "-timeout",      "-password_file", "-ssl_password_file", "-connect_timeout"};
    for (const char* option : kWithArgument)
        if (is(word, option)) return true;
    return false;
}

bool isHelpWord(const char* word) {
    return is(word, "-help") || is(word, "-h") || is(word, "-?") || is(word, "-helpssl") || is(word, "-helpscript");
}

// The whole of text as a number, or false.
template <typename T>
bool wholeNumber(const char* text, T* value) {
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, *value);
    return ec == std::errc() && ptr == end && ptr != text;
}

zarn_long countArgument(const char* option, const char* text) {
    long long count = 0;
    if (!wholeNumber(text, &count) || count < 1) {
        std::printf("Error: %s expects a number of events above 0, not '%s'\n", option, text);
        std::exit(-2);
    }
    return count;
}

// The milliseconds of a number of seconds (fractions allowed), rounded up.
zarn_long timeoutArgument(const char* option, const char* text, double largest = kMaxTimeoutSeconds) {
    double seconds = 0;
    if (!wholeNumber(text, &seconds) || !std::isfinite(seconds) || seconds <= 0 || seconds > largest) {
        std::printf("Error: %s expects a number of seconds above 0, not '%s'\n", option, text);
        std::exit(-2);
    }
    return static_cast<zarn_long>(std::ceil(seconds * 1000.0));
}

// Reads a password file given by option into buffer; a file other users can read is named in a
// warning on standard error (its content never is).
void passwordFileOrExit(const char* file, const char* option, char* buffer, size_t size) {
    const SecretFile result = readSecretFile(file, buffer, size);
    if (result.status == SecretStatus::kUnreadable) {
        std::printf("Error: unable to read password file '%s' specified by %s\n", file, option);
        std::exit(-2);
    }
    if (result.status == SecretStatus::kTooLong) {
        std::printf("Error: password in file '%s' specified by %s is too long\n", file, option);
        std::exit(-2);
    }
    if (result.othersMayRead) {
        std::fflush(stdout);  // after what was printed, when both go to one place
        std::fprintf(stderr, "Warning: password file '%s' can be read by other users\n", file);
    }
}

// Drops the user password held so far, wherever it is kept.
void forgetUserPassword() {
    if (initUserPass == userPassword) {
        OPENSSL_cleanse(userPassword, sizeof userPassword);
    } else {
        freeArg(initUserPass, true);
    }
    initUserPass = nullptr;
}

}  // namespace

void usage() {
    printLines(usage_help);
}

void ssl_usage() {
    printLines(ssl_help);
}

void script_usage() {
    printLines(script_help);
}

void setMonitorOutput(FILE* out) {
    monitorOut = out != nullptr ? out : stdout;
}

void setMonitorTerminal(bool terminal) {
    terminalOutput = terminal;
}

void parseCommandLine(int argc, char** argv) {
    if (argc < 2) return;
    if (is(argv[1], "-help") || is(argv[1], "-h") || is(argv[1], "-?")) {
        printLines(usage_help);
        std::exit(0);
    }
    if (is(argv[1], "-helpssl")) {
        printLines(ssl_help);
        std::exit(0);
    }
    if (is(argv[1], "-helpscript")) {
        printLines(script_help);
        std::exit(0);
    }

    bool serverGiven = false;
    for (int i = 1; i < argc; ++i) {
        char* word = argv[i];
        if (is(word, "-server") && serverGiven) {
            std::puts("Error: server specified twice");
            std::exit(-2);
        }
        if (isArgOption(word) && i + 1 >= argc) {
            std::printf("Error: %s requires an argument\n", word);
            std::exit(-2);
        }
        if (is(word, "-server")) {
            initServerUrl = copyArg(argv[++i], __LINE__);
            serverGiven = true;
        } else if (is(word, "-user")) {
            freeArg(initUserName, false);
            initUserName = copyArg(argv[++i], __LINE__);
        } else if (is(word, "-password")) {
            // The library takes no longer password; said here rather than as a buffer error later.
            if (std::strlen(argv[i + 1]) > kMaxUserPasswordLength) {
                std::printf("Error: password is longer than %zu characters\n", kMaxUserPasswordLength);
                std::exit(-2);
            }
            forgetUserPassword();
            initUserPass = copyArg(argv[++i], __LINE__);
            hideArg(argv[i]);
        } else if (is(word, "-password_file")) {
            forgetUserPassword();
            passwordFileOrExit(argv[i + 1], word, userPassword, sizeof userPassword);
            initUserPass = userPassword;
            ++i;
        } else if (is(word, "-ssl_password_file")) {
            passwordFileOrExit(argv[i + 1], word, sslPassword, sizeof sslPassword);
            ++i;
        } else if (is(word, "-short")) {
            shortConnection = ZARN_TRUE;
        } else if (is(word, "-json")) {
            jsonOutput = ZARN_TRUE;
        } else if (is(word, "-notices")) {
            notices_Enable();
        } else if (is(word, "-count")) {
            countLimit = countArgument(word, argv[++i]);
        } else if (is(word, "-timeout")) {
            idleLimitMs = timeoutArgument(word, argv[++i]);
        } else if (is(word, "-connect_timeout")) {
            connectTimeoutMs = static_cast<zarn_int>(timeoutArgument(word, argv[++i], kMaxConnectTimeoutSeconds));
        } else if (is(word, "-monitor") || is(word, "-m")) {
            if (topicCount > 253) {
                std::puts("Error: too many topics");
                std::exit(-2);
            }
            // A topic still open without a selector is closed first.
            if (topicNames[topicCount] != nullptr) {
                selectors[topicCount] = nullptr;
                ++topicCount;
            }
            topicNames[topicCount] = copyArg(argv[++i], __LINE__);
            selectors[topicCount] = nullptr;
        } else if (is(word, "-selector") || is(word, "-s")) {
            if (topicNames[topicCount] == nullptr) {
                std::puts("Error: selector should follow topic");
                std::exit(-2);
            }
            selectors[topicCount] = copyArg(argv[++i], __LINE__);
            ++topicCount;
        } else if (is(word, "-ssl_trace")) {
            zarnSSL_SetTrace(ZARN_TRUE);
        } else if (is(word, "-ssl_debug_trace")) {
            zarnSSL_SetDebugTrace(ZARN_TRUE);
        } else if (is(word, "-ssl_noverifyhost")) {
            zarnSSLParams_SetVerifyHost(sslParams, ZARN_FALSE);
        } else if (is(word, "-ssl_noverifyhostname")) {
            zarnSSLParams_SetVerifyHostName(sslParams, ZARN_FALSE);
        } else if (is(word, "-ssl_hostname")) {
            if (zarnSSLParams_SetExpectedHostName(sslParams, argv[++i]) != ZARN_OK) {
                std::puts("Error: out of memory");
                std::exit(-2);
            }
        } else if (const SSLFileOption option = sslFileOption(word); option.setter != nullptr) {
            const char* file = argv[++i];
            // Encoding 0: decided from the file name when the file is loaded.
            const zarn_status status = option.setter(sslParams, file, 0);
            if (status != ZARN_OK) sslFileError(status, file, word);
            tlsFiles_Record(option.kind, file, word);
        } else if (is(word, "-ssl_password")) {
            char* password = argv[++i];
            if (std::strlen(password) > 299) {
                std::puts("Error: ssl password is too long");
                std::exit(-2);
            }
            qen::_zarn_StringCopy(sslPassword, sizeof sslPassword, password, 0);
            hideArg(password);
        } else if (serverGiven) {
            std::printf("Error: invalid command line parameter '%s'\n", word);
            std::puts("Use -help parameter for usage instructions");
            std::exit(-2);
        } else {
            initServerUrl = copyArg(word, __LINE__);
            serverGiven = true;
        }
    }
}

zarn_status _getNoEcho(const char* prompt, char* buffer, int size) {
    if (prompt == nullptr || buffer == nullptr || size < 2) return ZARN_INVALID_ARG;
    buffer[0] = '\0';
    if (EVP_read_pw_string(buffer, size, prompt, 0) < 0) return ZARN_IO_FAILED;
    return ZARN_OK;
}

bool startPrinter() {
    dpaIn = qen::_zarnDpa_Create(1024);
    dpaOut = qen::_zarnDpa_Create(1024);
    qen::_zarnMutex_Create(&dpaLock, qen::LockRank::kToolHandoff);
    qen::_zarnMutex_Create(&printLock, qen::LockRank::kToolPrint);
    qen::_zarnCondition_Create(&dpaCond);
    qen::_zarnCondition_Create(&idleCond);
    qen::_zarnCondition_Create(&roomCond);
    if (dpaIn == nullptr || dpaOut == nullptr || dpaLock == nullptr || printLock == nullptr ||
        dpaCond == nullptr || idleCond == nullptr || roomCond == nullptr)
        return false;
    try {
        sortprops.reserve(512);
    } catch (const std::bad_alloc&) {
        return false;
    }
    printer = 1;
    if (qen::_zarnThread_Create(&printerThread, printerFunc, nullptr) != ZARN_OK) return false;
    // The printer runs until the process ends; nothing ever joins it.
    qen::_zarnThread_Detach(printerThread);
    return true;
}

void onMonitorMsg(zarn_uint consumer, zarnMsg msg, void* closure) {
    (void)consumer;
    (void)closure;
    qen::MutexGuard guard(dpaLock);
    // The printer runs as long as the process does, so the wait ends when it takes the batch.
    while (dpaIn->nU >= kHandoffBound) {
        ++listenersWaiting;
        qen::_zarnCondition_Wait(roomCond, dpaLock);
        --listenersWaiting;
    }
    if (qen::_zarnDpa_Add(dpaIn, msg) != ZARN_OK) {
        // Out of memory: the event cannot be queued, and the listener owns it.
        zarnMsg_Destroy(msg);
        return;
    }
    if (printerWaiting) qen::_zarnCondition_Signal(dpaCond);
}

namespace {

// While the printer prints a batch, an event's text is not flushed on its own (see printerFunc).
thread_local bool tInBatch = false;

// Marks the printer's batch; at its end the event output is flushed once.
class BatchFlush {
public:
    BatchFlush() { tInBatch = true; }
    ~BatchFlush() {
        tInBatch = false;
        std::fflush(monitorOut);
    }
    BatchFlush(const BatchFlush&) = delete;
    BatchFlush& operator=(const BatchFlush&) = delete;
};

}  // namespace

void* printerFunc(void* arg) {
    (void)arg;
    while (printer.load() != 0) {
        qen::_zarnMutex_Lock(dpaLock);
        if (dpaIn->nU == 0) {
            printerWaiting = 1;
            qen::_zarnCondition_Broadcast(idleCond);
            qen::_zarnCondition_Wait(dpaCond, dpaLock);
            printerWaiting = 0;
        }
        if (qen::_zarnDpa_AddDpa(dpaOut, dpaIn) == ZARN_OK) {
            dpaIn->nU = 0;
        } else {
            // dpaOut could not grow: take the input array itself as the batch instead, so no
            // event is lost. dpaOut is empty here.
            std::swap(dpaIn, dpaOut);
        }
        if (listenersWaiting != 0) qen::_zarnCondition_Broadcast(roomCond);
        qen::_zarnMutex_Unlock(dpaLock);

        {
            // The batch leaves together: the events (and their header lines) fill the streams'
            // buffers, which are written when full and flushed once at the end of the batch,
            // before the printer waits again. Every way of ending the process flushes under
            // printLock, so it never cuts an event short.
            const qen::ConsoleFlushBatch headerLines;
            const BatchFlush events;
            for (zarn_int i = 0; i < dpaOut->nU; ++i) {
                auto* msg = static_cast<zarnMsg>(dpaOut->a[i]);
                {
                    qen::MutexGuard guard(printLock);
                    // Past -count nothing more is printed: the main thread is ending the process.
                    if (limits_CountReached()) {
                        zarnMsg_Destroy(msg);
                        continue;
                    }
                    if (jsonOutput) {
                        printJsonEvent(msg, monitorOut, false);
                    } else {
                        printMsg(msg);
                    }
                }
                limits_EventPrinted();
            }
        }
        dpaOut->nU = 0;
    }
    return nullptr;
}

bool waitPrinterIdle(zarn_long timeoutMs) {
    if (dpaLock == nullptr) return false;
    qen::MutexGuard guard(dpaLock);
    // Every wake-up is progress of the printer; only a whole quiet period means it is stuck.
    while (!(printerWaiting != 0 && dpaIn->nU == 0)) {
        if (qen::_zarnCondition_TimedWait(idleCond, dpaLock, static_cast<double>(timeoutMs) / 1000.0) ==
            ZARN_TIMEOUT)
            return printerWaiting != 0 && dpaIn->nU == 0;
    }
    return true;
}

int _compare(const void* a, const void* b) {
    const char* left = *static_cast<const char* const*>(a);
    const char* right = *static_cast<const char* const*>(b);
    if (left == nullptr || right == nullptr) return 0;
    return qen::_zarn_strcasecmp(left, right);
}

namespace {

// Growable text of one event, written with a single fwrite: printing piece by piece costs a
// stdio call (and its stream lock) per fragment. Without memory to grow, the text gathered so
// far and the new piece go straight to the stream, so the output is the same.
class OutBuf {
public:
    explicit OutBuf(FILE* out = stdout) : out_(out) {}
    void reset(FILE* out) {
        out_ = out;
        used_ = 0;
    }
    // The text grows in place within the string's whole size (used_ of it hold the text), so
    // a piece costs a comparison and a copy.
    void add(const char* s, size_t n) {
        if (n <= text_.size() - used_) {
            std::memcpy(text_.data() + used_, s, n);
            used_ += n;
            return;
        }
        try {
            text_.resize(std::max(text_.size() * 2, used_ + n + 1024));
            std::memcpy(text_.data() + used_, s, n);
            used_ += n;
        } catch (const std::bad_alloc&) {
            writeOut();
            std::fwrite(s, 1, n, out_);
        }
    }
    void add(const char* s) { add(s, std::strlen(s)); }
    void add(char c) { add(&c, 1); }
    // Text that came from the server: on a terminal with its control characters escaped.
    // keepLines keeps the tabs and newlines of a multi-line message body.
    void addServerText(std::string_view s, bool keepLines = false) {
        if (!terminalOutput || !needsTerminalEscapes(s, keepLines)) {
            add(s.data(), s.size());
            return;
        }
        text_.resize(used_);
        try {
            appendTerminalSafe(text_, s, keepLines);
            used_ = text_.size();
        } catch (const std::bad_alloc&) {
            // Left out rather than written raw to the terminal.
            used_ = text_.size();
            writeOut();
        }
        text_.resize(text_.capacity());
    }
    void pad(size_t n) {
        static const char blanks[] = "                                ";
        for (; n > sizeof blanks - 1; n -= sizeof blanks - 1) add(blanks, sizeof blanks - 1);
        add(blanks, n);
    }
    void addInt(long long v) {
        char digits[24];
        auto res = std::to_chars(digits, digits + sizeof digits, v);
        add(digits, static_cast<size_t>(res.ptr - digits));
    }
    // As %f prints it.
    void addFixed(double v) {
        char text[330];
        add(text, static_cast<size_t>(qen::_zarn_FormatFixed(text, sizeof text, v)));
    }
    __attribute__((format(printf, 2, 3))) void addf(const char* format, ...) {
        char small[128];
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(small, sizeof small, format, args);
        va_end(args);
        if (n < 0) return;
        if (static_cast<size_t>(n) < sizeof small) {
            add(small, static_cast<size_t>(n));
            return;
        }
        // Rare: %f of a huge value.
        std::vector<char> big;
        try {
            big.resize(static_cast<size_t>(n) + 1);
        } catch (const std::bad_alloc&) {
            writeOut();
            va_start(args, format);
            std::vfprintf(out_, format, args);
            va_end(args);
            return;
        }
        va_start(args, format);
        std::vsnprintf(big.data(), big.size(), format, args);
        va_end(args);
        add(big.data(), static_cast<size_t>(n));
    }
    // Writes what was gathered and starts afresh.
    void writeOut() {
        if (used_ != 0) std::fwrite(text_.data(), 1, used_, out_);
        used_ = 0;
    }

private:
    FILE* out_;
    std::string text_;
    size_t used_ = 0;
};

void appendField(OutBuf& b, const zarnMsgField* field) {
    switch (field->type) {
        case ZARN_NULL:
            b.add("(null)");
            break;
        case ZARN_BOOL:
            b.add(field->data.boolValue ? "boolean: true" : "boolean: false");
            break;
        case ZARN_BYTE:
            b.add("byte:    ");
            b.addInt(field->data.byteValue);
            break;
        case ZARN_WCHAR:
            b.addf("wchar:   0x%2x", field->data.wcharValue);
            break;
        case ZARN_SHORT:
            b.add("short:   ");
            b.addInt(field->data.shortValue);
            break;
        case ZARN_INT:
            b.add("int:     ");
            b.addInt(field->data.intValue);
            break;
        case ZARN_LONG:
            b.add("long:    ");
            b.addInt(static_cast<long long>(field->data.longValue));
            break;
        case ZARN_FLOAT:
            b.add("float:   ");
            b.addFixed(static_cast<double>(field->data.floatValue));
            break;
        case ZARN_DOUBLE:
            b.add("double:  ");
            b.addFixed(field->data.doubleValue);
            break;
        case ZARN_UTF8:
            b.add("string:  '");
            b.addServerText(field->data.utf8Value != nullptr ? field->data.utf8Value : "(null)");
            b.add('\'');
            break;
        case ZARN_BYTES:
            b.add("bytes:   [");
            b.addInt(field->size);
            b.add(" bytes]");
            break;
        default:
            b.add("<unknown>");
            break;
    }
}

void appendConnection(OutBuf& b, zarnMsg msg) {
    const char* user = nullptr;
    const char* host = nullptr;
    if (zarnMsg_GetStringProperty(msg, "conn_username", &user) != ZARN_OK || user == nullptr) return;
    if (zarnMsg_GetStringProperty(msg, "conn_hostname", &host) != ZARN_OK || host == nullptr) return;
    const char* type = nullptr;
    if (zarnMsg_GetStringProperty(msg, "conn_type", &type) != ZARN_OK || type == nullptr) type = "<unknown>";
    zarn_long id = 0;
    if (zarnMsg_GetLongProperty(msg, "conn_connid", &id) != ZARN_OK) id = 0;
    zarn_bool ft = ZARN_FALSE;
    zarn_bool xa = ZARN_FALSE;
    zarn_bool ssl = ZARN_FALSE;
    if (zarnMsg_GetBooleanProperty(msg, "conn_ft", &ft) != ZARN_OK) ft = ZARN_FALSE;
    if (zarnMsg_GetBooleanProperty(msg, "conn_xa", &xa) != ZARN_OK) xa = ZARN_FALSE;
    if (zarnMsg_GetBooleanProperty(msg, "conn_ssl", &ssl) != ZARN_OK) ssl = ZARN_FALSE;
    b.add("    Connection: [");
    b.addServerText(user);
    b.add('@');
    b.addServerText(host);
    b.add("] id=");
    b.addInt(static_cast<long long>(id));
    b.add(",type=");
    b.addServerText(type);
    if (ft) b.add(",FT");
    if (ssl) b.add(",TLS");
    if (xa) b.add(",XA");
    b.add('\n');
}

}  // namespace

void print_field(const zarnMsgField* field) {
    OutBuf b(monitorOut);
    appendField(b, field);
    b.writeOut();
}

void printConnection(zarnMsg msg) {
    OutBuf b(monitorOut);
    appendConnection(b, msg);
    b.writeOut();
}

namespace {

// Frame header of an embedded message: length word (these 8 bytes included), magic, kind.
constexpr zarn_uint kFrameMinSize = 9;

constexpr int lowerAscii(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

zarn_uint frameLength(const unsigned char* bytes) {
    return (zarn_uint{bytes[0]} << 24) | (zarn_uint{bytes[1]} << 16) | (zarn_uint{bytes[2]} << 8) |
           zarn_uint{bytes[3]};
}

}  // namespace

zarnMsg decodeEmbedded(zarnMsg event) {
    void* bytes = nullptr;
    zarn_uint size = 0;
    if (zarnMapMsg_GetBytes(event, "message_bytes", &bytes, &size) != ZARN_OK || bytes == nullptr) return nullptr;
    // The frame reader trusts the length word: never hand it more than the field holds.
    const auto* frame = static_cast<const unsigned char*>(bytes);
    if (size < kFrameMinSize || frameLength(frame) > size) return nullptr;
    zarnMsg embedded = nullptr;
    if (zarnMsg_CreateFromBytes(&embedded, bytes) != ZARN_OK) return nullptr;
    return embedded;
}

namespace {

// The rendering of a message exactly as zarnMsg_PrintFile writes it (its newline included),
// for a terminal, where it goes out with its control characters escaped. False without memory.
bool renderedForTerminal(zarnMsg embedded, std::string* text) {
    char* bytes = nullptr;
    size_t size = 0;
    FILE* mem = open_memstream(&bytes, &size);
    if (mem == nullptr) return false;
    zarnMsg_PrintFile(embedded, mem);
    const bool ok = std::fclose(mem) == 0 && bytes != nullptr;
    try {
        if (ok) text->assign(bytes, size);
    } catch (const std::bad_alloc&) {
        std::free(bytes);
        return false;
    }
    std::free(bytes);
    return ok;
}

// Prints the application message an event carries in its "message_bytes" field, if any; the
// event's text gathered so far in b goes out first.
void printEmbedded(zarnMsg msg, OutBuf& b, FILE* out) {
    zarnMsg embedded = decodeEmbedded(msg);
    if (embedded == nullptr) return;
    b.add("    ");
    if (terminalOutput) {
        // A text body keeps its lines, as on any other output.
        std::string text;
        if (renderedForTerminal(embedded, &text)) b.addServerText(text, true);
        b.writeOut();
    } else {
        b.writeOut();
        zarnMsg_PrintFile(embedded, out);
    }
    zarnMsg_Destroy(embedded);
}

// Names compared as _compare does (case-insensitively, byte by byte in the C locale), inline:
// through qsort's callback the comparisons cost more than the rest of the event's lines.
bool nameBefore(const char* left, const char* right) {
    for (;; ++left, ++right) {
        const int a = lowerAscii(static_cast<unsigned char>(*left));
        const int b = lowerAscii(static_cast<unsigned char>(*right));
        if (a != b) return a < b;
        if (a == 0) return false;
    }
}

std::uint64_t foldedKey(const char* name, size_t length) {
    std::uint64_t bytes = 0;
    std::memcpy(&bytes, name, std::min<size_t>(length, 8));
    // All 8 bytes at once: 0x80 marks each byte from 'A' to 'Z' (bytes from 0x80 up excluded),
    // which moved down to 0x20 makes it lower case.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const std::uint64_t low7 = bytes & ~kHigh;
    const std::uint64_t fromA = low7 + (0x80 - 'A') * kOnes;
    const std::uint64_t pastZ = low7 + (0x80 - 'Z' - 1) * kOnes;
    const std::uint64_t upper = fromA & ~pastZ & ~bytes & kHigh;
    bytes |= upper >> 2;
    // The first byte the most significant, whatever the machine's byte order.
    if constexpr (std::endian::native == std::endian::little) bytes = __builtin_bswap64(bytes);
    return bytes;
}

// As nameBefore, most often decided by the keys alone: names of one event seldom share their
// first 8 characters. Equal keys of a name shorter than 8 mean equal names.
bool propBefore(const SortedProp& a, const SortedProp& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.length < 8 || b.length < 8) return false;
    return nameBefore(a.name + 8, b.name + 8);
}

// A stable sort: names equal but for case keep the order they came in. Events carry a dozen
// properties, where insertion sort is the quickest; a long list goes to the library's sort.
void sortByName(std::vector<SortedProp>& props) {
    const auto before = [](const SortedProp& a, const SortedProp& b) { return propBefore(a, b); };
    if (props.size() > 32) {
        std::stable_sort(props.begin(), props.end(), before);
        return;
    }
    for (size_t i = 1; i < props.size(); ++i) {
        const SortedProp prop = props[i];
        size_t j = i;
        for (; j > 0 && before(prop, props[j - 1]); --j) props[j] = props[j - 1];
        props[j] = prop;
    }
}

bool isConnName(const char* name) {
    return std::strlen(name) > 4 && std::strncmp(name, "conn_", 5) == 0;
}

// The event's text is complete: write it, release the event and make it visible, at once or,
// on the printer thread, with the rest of its batch.
void finish(zarnMsg msg, OutBuf& b, FILE* out) {
    b.writeOut();
    zarnMsg_Destroy(msg);
    if (!tInBatch) std::fflush(out);
}

// The error ends its line, so the next event's header starts on a line of its own.
void appendPropsError(OutBuf& b, zarn_status status) {
    b.add("    **Error** unable to get message properties,\n              error = ");
    b.add(zarnStatus_GetText(status));
    b.add("\n");
}

}  // namespace

void printMsg(zarnMsg msg) {
    FILE* out = monitorOut;
    // Only the printer thread prints (under printLock), but tests may call in from others.
    thread_local OutBuf b;
    b.reset(out);
    // The header line goes through the log targets; on the console it waits in the stream's
    // buffer and leaves with the rest of the event in finish's single flush.
    const qen::ConsoleFlushBatch oneFlush;
    zarnDestination dest = 0;
    zarn_status status = zarnMsg_GetDestination(msg, &dest);
    if (status != ZARN_OK) {
        qen::_qenTrace(kMonitorTrace, "**Error** unable to process message, error = %s",
                       zarnStatus_GetText(status));
        finish(msg, b, out);
        return;
    }
    char destName[300] = "???";
    if (dest != 0) {
        char name[300];
        if (zarnDestination_GetName(dest, name, sizeof name) == ZARN_OK)
            qen::_zarn_StringCopy(destName, sizeof destName, name, 0);
    }
    const char* server = nullptr;
    if (zarnMsg_GetStringProperty(msg, "server", &server) != ZARN_OK || server == nullptr) server = "???";
    if (terminalOutput) {
        thread_local std::string safeServer;
        thread_local std::string safeDest;
        try {
            safeServer.clear();
            safeDest.clear();
            appendTerminalSafe(safeServer, server, false);
            appendTerminalSafe(safeDest, destName, false);
            server = safeServer.c_str();
            qen::_zarn_StringCopy(destName, sizeof destName, safeDest.c_str(), 0);
        } catch (const std::bad_alloc&) {
            server = "???";
            qen::_zarn_StringCopy(destName, sizeof destName, "???", 0);
        }
    }
    qen::_qenTrace(kMonitorTrace, "[%s] %s", server, destName);

    zarnMsgEnum names = nullptr;
    status = zarnMsg_GetPropertyNames(msg, &names);
    if (status != ZARN_OK) {
        appendPropsError(b, status);
        finish(msg, b, out);
        return;
    }
    // Each property is looked up once; its value travels with its name through the sort.
    sortprops.clear();
    size_t width = 0;
    const char* name = nullptr;
    while (zarnMsgEnum_GetNextName(names, &name) == ZARN_OK) {
        SortedProp prop;
        prop.name = name;
        prop.length = std::strlen(name);
        prop.key = foldedKey(name, prop.length);
        status = zarnMsg_GetProperty(msg, name, &prop.field);
        if (status != ZARN_OK) {
            appendPropsError(b, status);
            zarnMsgEnum_Destroy(names);
            finish(msg, b, out);
            return;
        }
        try {
            sortprops.push_back(prop);
        } catch (const std::bad_alloc&) {
            appendPropsError(b, ZARN_NO_MEMORY);
            zarnMsgEnum_Destroy(names);
            finish(msg, b, out);
            return;
        }
        width = std::max(width, prop.length);
    }
    zarnMsgEnum_Destroy(names);
    if (sortprops.empty()) {
        finish(msg, b, out);
        return;
    }
    // Names are padded to at least 12 columns; the hidden "conn_" names count too.
    const size_t columns = std::max<size_t>(width, 12);
    sortByName(sortprops);

    if (shortConnection) appendConnection(b, msg);

    for (const SortedProp& prop : sortprops) {
        const char* propName = prop.name;
        if (shortConnection && isConnName(propName)) continue;
        b.add("    ", 4);
        b.addServerText(std::string_view(propName, prop.length));
        b.pad(columns - prop.length);
        b.add(" = ", 3);
        appendField(b, &prop.field);
        if (prop.field.type == ZARN_LONG && prop.field.data.longValue != 0 &&
            std::strcmp(propName, "target_created") == 0) {
            zarn_long timestamp = 0;
            if (zarnMsg_GetTimestamp(msg, &timestamp) == ZARN_OK && timestamp > prop.field.data.longValue) {
                char uptime[30];
                b.add(" (Uptime: ");
                b.add(_zarn_UptimeString(uptime, sizeof uptime, prop.field.data.longValue, timestamp));
                b.add(')');
            }
        }
        b.add('\n');
    }

    printEmbedded(msg, b, out);
    finish(msg, b, out);
}

namespace {

// Whether the command line asks for -json, read before anything is printed: the banner already
// goes where -json sends it. The words are walked as parseCommandLine walks them, so a "-json"
// that is the argument of another option does not count.
bool jsonRequested(int argc, char** argv) {
    if (argc < 2 || isHelpWord(argv[1])) return false;
    for (int i = 1; i < argc; ++i) {
        if (is(argv[i], "-json")) return true;
        if (isArgOption(argv[i])) ++i;
    }
    return false;
}

// With -json standard output carries the JSON lines alone: the events get a descriptor of their
// own on what standard output was, and standard output itself becomes standard error, so every
// other line of the tool and the library (banner, subscriptions, errors, traces) goes there.
// Line-buffered, so those lines keep their order with the notices, which are written directly.
bool routeTextToStandardError() {
    const int events = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (events < 0) return false;
    FILE* out = fdopen(events, "w");
    if (out == nullptr) {
        close(events);
        return false;
    }
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return false;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    setMonitorOutput(out);
    return true;
}

}  // namespace

[[noreturn]] void endTool(int status, const char* finalLine, bool drain) {
    // A stuck printer (output blocked) is given up after a quiet period, not waited for forever.
    constexpr zarn_long kDrainQuietMs = 10000;
    if (drain && printer.load() != 0) waitPrinterIdle(kDrainQuietMs);
    if (printLock != nullptr) qen::_zarnMutex_Lock(printLock);
    if (finalLine != nullptr) std::puts(finalLine);
    std::fflush(nullptr);
    std::_Exit(status);
}

namespace {

// Ends the process after a limit with its exit status. Holding printLock, nothing is half
// printed; whatever was printed goes out first.
[[noreturn]] void endAfterLimit(int status) {
    qen::MutexGuard guard(printLock);
    std::fflush(nullptr);
    // The library's threads still run: ending without the static destructors, which they could
    // still reach, rather than through exit.
    std::_Exit(status);
}

// The user password from ZARNMONITOR_PASSWORD when no option gave one. The variable is wiped
// from the environment in any case.
void passwordFromEnvironment() {
    char unused[sizeof userPassword];
    const bool wanted = initUserPass == nullptr;
    char* buffer = wanted ? userPassword : unused;
    const SecretStatus status = takeSecretFromEnvironment(buffer, sizeof userPassword);
    OPENSSL_cleanse(unused, sizeof unused);
    if (status == SecretStatus::kTooLong) {
        std::printf("Error: password in %s is too long\n", kPasswordVariable);
        std::exit(-2);
    }
    if (wanted && status == SecretStatus::kOk) initUserPass = userPassword;
}

}  // namespace

int monitorMain(int argc, char** argv) {
    if (jsonRequested(argc, argv) && !routeTextToStandardError()) {
        std::puts("Error: severe system error during initialization");
        std::exit(-2);
    }
    std::puts(monitor_banner);
    std::puts("Note: this tool is designed only for demo purposes.\n");
    for (int i = 0; i < kMaxTopics; ++i) {
        topicNames[i] = nullptr;
        topics[i] = 0;
        subscribers[i] = 0;
    }
    sslParams = zarnSSLParams_Create();
    if (sslParams == 0) {
        std::puts("Out of memory");
        std::exit(-2);
    }
    qen::_zarn_StringCopy(sslPassword, sizeof sslPassword, "", 0);

    parseCommandLine(argc, argv);
    if (topicNames[topicCount] != nullptr) ++topicCount;
    if (topicCount == 0) {
        std::puts("Error: no monitor topics specified");
        std::puts("\nUse -help parameter for usage instructions.");
        std::exit(-2);
    }
    // Before anything runs: a TLS file that cannot be used stops the tool here.
    tlsFiles_CheckOrExit(initServerUrl, sslPassword, sizeof sslPassword);
    limits_Configure(countLimit, idleLimitMs);
    setMonitorTerminal(jsonOutput == ZARN_FALSE && isatty(fileno(monitorOut)) == 1);
    if (!startPrinter()) {
        std::puts("Error: severe system error during initialization");
        std::exit(-2);
    }
    if (initUserName == nullptr) {
        initUserName = copyArg("admin", __LINE__);
        std::printf("Using login name: '%s'\n", initUserName);
    }
    passwordFromEnvironment();
    if (initUserPass == nullptr) {
        char prompt[200];
        qen::_zarn_snprintf(prompt, sizeof prompt, "Password: ");
        userPassword[0] = '\0';
        // The prompt goes to the terminal: what was printed so far must come first.
        std::fflush(stdout);
        if (EVP_read_pw_string(userPassword, 299, prompt, 0) < 0) {
            std::puts("Error: can not get password");
            std::exit(-2);
        }
        if (userPassword[0] != '\0') initUserPass = userPassword;
    }
    qen::_qenTrace_AddLogTarget("CONSOLE", stdout, kMonitorTrace);

    const zarn_status status = zarnMonitorTool_Connect(initServerUrl, initUserName, initUserPass);

    if (initUserPass != nullptr) OPENSSL_cleanse(initUserPass, std::strlen(initUserPass));
    OPENSSL_cleanse(sslPassword, sizeof sslPassword);
    // The library's reader may be ending the tool at the same time (a loss during the start):
    // one of the two ends it, through the same door.
    if (status != ZARN_OK) endTool(255, nullptr, false);

    if (limits_Active()) {
        limits_Start();
        endAfterLimit(limits_WaitForEnd());
    }
    while (connection != 0) zarn_Sleep(1000000000);
    return 0;
}
