// Log targets, the line format, rotation of log files, the in-memory buffer, the client trace
// and the trace file. The clock is fixed and the time zone is UTC, so lines are exact.
#include "trace.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dpa.hpp"
#include "sd_dir.hpp"
#include "sd_env.hpp"
#include "sd_thread.hpp"
#include "sd_time.hpp"
#include "zarn_test.hpp"

namespace qen {
namespace {

// 2026-12-16 08:09:07.042 UTC.
constexpr zarn_long kFixedNanos = 1797408547LL * 1000000000LL + 42000000LL;
// Every timestamp the library reads through this clock comes from the first lambda, so every
// stamped line in these tests carries the same time and can be compared as exact text; the second
// lambda always returns zero.
const Clock kFixedClock{[] { return kFixedNanos; }, [] { return zarn_long{0}; }};
// The prefix each timed line is expected to start with: date, time with milliseconds and one
// space, 24 characters in all, which the buffer test below relies on.
constexpr const char* kStamp = "2026-12-16 08:09:07.042 ";
// The rule line of 70 '#' characters expected above and below the notes written when a log file is
// rotated.
const std::string kHashes(70, '#');

// A stream standing in for standard output, read back as text.
class Capture {
  public:
    // An anonymous temporary file gives library code an ordinary FILE* to write to, which the test
    // can read back later.
    Capture() : fp_(std::tmpfile()) {}
    ~Capture() { std::fclose(fp_); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    FILE* fp() const { return fp_; }
    // Flushes pending writes, measures the file from its end, rewinds and reads everything, so it
    // can be called more than once and each call returns all the text written so far.
    std::string text() const {
        std::fflush(fp_);
        long end = std::ftell(fp_);
        std::string out(static_cast<std::size_t>(end), '\0');
        std::rewind(fp_);
        std::size_t n = std::fread(out.data(), 1, out.size(), fp_);
        // Trims the string if fewer bytes were read than the measured length.
        out.resize(n);
        // C requires a positioning call between reading and writing on the same stream, so this
        // seek lets the library append again after the test has read.
        std::fseek(fp_, 0, SEEK_END);
        return out;
    }

  private:
    FILE* fp_;
};

// Returns a file's whole content as one string, for comparing log files and backups written by the
// library.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Pins the time zone to UTC and the clock to kFixedClock, then starts the client trace; TearDown
// undoes these steps in reverse and restores the previous clock and time zone.
class TraceFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        hadTz_ = tz != nullptr;
        if (hadTz_) savedTz_ = tz;
        _zarnEnv_Set("TZ", "UTC", ZARN_TRUE);
        // tzset makes the C library read TZ again, so local time conversions use UTC from here on.
        tzset();
        // The clock in place before is kept so TearDown can put it back.
        previous_ = _zarnTime_SetClock(&kFixedClock);
        ASSERT_ZARN_OK(_qenClientTrace_Init());
    }
    void TearDown() override {
        _qenClientTrace_Destroy();
        // Stream choice and time output are changed by some tests, so both are reset here before
        // the next test starts.
        _qenClientTrace_SetStreams(nullptr, nullptr);
        _qenTrace_AllowTimeOutput(ZARN_TRUE);
        _zarnTime_SetClock(previous_);
        if (hadTz_) {
            _zarnEnv_Set("TZ", savedTz_.c_str(), ZARN_TRUE);
        } else {
            _zarnEnv_Clear("TZ");
        }
        tzset();
    }
    // Set in SetUp and handed back to _zarnTime_SetClock in TearDown.
    const Clock* previous_ = nullptr;
    // Tells an unset TZ apart from one that was set, so TearDown clears the variable instead of
    // setting it.
    bool hadTz_ = false;
    std::string savedTz_;
};

using TraceTest = TraceFixture;

// The target mask is 256: item 256 is written, 0x400000 is not, and item 4 still appears with
// "ERROR: " even though its bit is outside the mask.
TEST_F(TraceTest, ConsoleLineCarriesTimeWithMillisecondsAndText) {
    Capture console;
    ASSERT_ZARN_OK(_qenTrace_AddLogTarget("CONSOLE", console.fp(), 256));
    _qenTrace(256, "[%s] %s", "$sys.monitor.connection.*", "event");
    _qenTrace(0x400000, "not for the console");
    _qenTrace(4, "x");
    EXPECT_EQ(console.text(),
              std::string(kStamp) + "[$sys.monitor.connection.*] event\n" + kStamp + "ERROR: x\n");
}

// When several prefix bits are set, the first of 1, 2, 4, 32 decides: 1|4 prints "FATAL: " and
// 2|32 prints "SEVERE ERROR: ". Items 8 and 256 get no prefix, and items 1, 2, 4 and 8 appear
// although the mask is only 256|32.
TEST_F(TraceTest, SeverityPrefixFollowsTheFirstMatchingBit) {
    struct Row {
        trace_item item;
        const char* prefix;
    };
    const Row rows[] = {
        {1, "FATAL: "},     {2, "SEVERE ERROR: "},      {4, "ERROR: "},          {32, "WARNING: "}, {8, ""},
        {1 | 4, "FATAL: "}, {2 | 32, "SEVERE ERROR: "}, {32 | 256, "WARNING: "}, {256, ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.item);
        Capture console;
        ASSERT_ZARN_OK(_qenTrace_AddLogTarget("CONSOLE", console.fp(), 256 | 32));
        _qenTrace(row.item, "m");
        EXPECT_EQ(console.text(), std::string(kStamp) + row.prefix + "m\n");
        // The target is removed each round so the next iteration can add "CONSOLE" again without
        // ZARN_ALREADY_EXISTS.
        ASSERT_ZARN_OK(_qenTrace_RemoveLogTarget("CONSOLE"));
    }
}

// A duplicate name, a null name and a null stream are all refused, and the global mask stays 256,
// which shows the refused 512 was never merged in.
TEST_F(TraceTest, RegistrationRefusalsChangeNothing) {
    Capture console;
    ASSERT_ZARN_OK(_qenTrace_AddLogTarget("CONSOLE", console.fp(), 256));
    EXPECT_EQ(_qenTrace_AddLogTarget("CONSOLE", console.fp(), 512), ZARN_ALREADY_EXISTS);
    EXPECT_EQ(_qenTrace_AddLogTarget(nullptr, console.fp(), 512), ZARN_INVALID_ARG);
    EXPECT_EQ(_qenTrace_AddLogTarget("OTHER", nullptr, 512), ZARN_INVALID_ARG);
    EXPECT_EQ(_qenTrace_GetGlobalMask(), 256u);
    FILE* fp = nullptr;
    EXPECT_EQ(_qenTrace_GetLogTarget("OTHER", &fp), ZARN_NOT_FOUND);
    ASSERT_ZARN_OK(_qenTrace_GetLogTarget("CONSOLE", &fp));
    EXPECT_EQ(fp, console.fp());
}

// The global mask is the OR of every target's mask and is recomputed on each change. Worked
// through: 256|1024, then 64 is added to A, then B is set to 128, giving 256|64|128. After
// UpdateItems only 512|128 is left.
TEST_F(TraceTest, MaskChangesRecomputeTheGlobalMask) {
    Capture a;
    Capture b;
    ASSERT_ZARN_OK(_qenTrace_AddLogTarget("A", a.fp(), 256));
    ASSERT_ZARN_OK(_qenTrace_AddLogTarget("B", b.fp(), 1024));
    EXPECT_EQ(_qenTrace_GetGlobalMask(), 256u | 1024u);
    ASSERT_ZARN_OK(_qenTrace_AddTraceItem("A", 64));
    EXPECT_EQ(_qenTrace_GetGlobalMask(), 256u | 1024u | 64u);
    ASSERT_ZARN_OK(_qenTrace_SetTraceMask("B", 128));
    EXPECT_EQ(_qenTrace_GetGlobalMask(), 256u | 64u | 128u);
    ASSERT_ZARN_OK(_qenTrace_UpdateItems("A", 2048, 512, 2048 | 128));
    EXPECT_EQ(_qenTrace_GetGlobalMask(), 512u | 128u);
    EXPECT_EQ(_qenTrace_SetTraceMask("C", 1), ZARN_NOT_FOUND);
    // No target holds 256 any more, so this line goes nowhere.
    _qenTrace(256, "to nobody");
    _qenTrace(512, "to A");
    // Writing into a named target still checks that target's mask; B holds 128, so the line is
    // written.
    _qenTraceIntoTarget("B", 128, "to B");
    // A's mask no longer holds 128, so naming A writes nothing; A ends up with 512 alone.
    _qenTraceIntoTarget("A", 128, "not to A");
    ASSERT_ZARN_OK(_qenTrace_RemoveLogTarget("B"));
    // A second removal of the same name reports ZARN_NOT_FOUND.
    EXPECT_EQ(_qenTrace_RemoveLogTarget("B"), ZARN_NOT_FOUND);
    EXPECT_EQ(_qenTrace_GetGlobalMask(), 512u);
    // Once B is removed, no target holds 128, so this line reaches neither capture.
    _qenTrace(128, "B is gone");
    EXPECT_EQ(a.text(), std::string(kStamp) + "to A\n");
    EXPECT_EQ(b.text(), std::string(kStamp) + "to B\n");
}

// With time output off, the stamp is dropped but the severity prefix is kept; the banner text is
// written with neither stamp nor prefix.
TEST_F(TraceTest, TimeOutputOffDropsThePrefixAndBannerReachesAll) {
    Capture console;
    ASSERT_ZARN_OK(_qenTrace_AddLogTarget("CONSOLE", console.fp(), 256));
    _qenTrace_AllowTimeOutput(ZARN_FALSE);
    _qenTrace(32 | 256, "w");
    _qenBanner("banner %d", 1);
    EXPECT_EQ(console.text(), "WARNING: w\nbanner 1\n");
}

// With 64 as the first argument the whole line comes to 63 bytes: 24 of stamp, 63 - 1 - 24 = 38
// 'a' characters, and the newline that is still kept.
TEST_F(TraceTest, LineLongerThanItsBufferIsCutAndEndsWithNewline) {
    Capture console;
    ASSERT_ZARN_OK(_qenTrace_AddLogTarget("CONSOLE", console.fp(), 256));
    _qenTraceEx(64, 256, "%s", std::string(100, 'a').c_str());
    std::string text = console.text();
    EXPECT_EQ(text, std::string(kStamp) + std::string(63 - 1 - std::strlen(kStamp), 'a') + "\n");
    EXPECT_EQ(text.size(), 63u);
}

// Redirecting hands back the old stream through previous and sends later lines only to the new
// stream, with the same stamp format.
TEST_F(TraceTest, RedirectedConsoleKeepsItsBehaviour) {
    Capture first;
    Capture second;
    ASSERT_ZARN_OK(_qenTrace_AddLogTarget("CONSOLE", first.fp(), 256));
    FILE* previous = nullptr;
    ASSERT_ZARN_OK(_qenTrace_RedirectLogTarget("CONSOLE", second.fp(), &previous));
    EXPECT_EQ(previous, first.fp());
    _qenTrace(256, "moved");
    EXPECT_EQ(first.text(), "");
    EXPECT_EQ(second.text(), std::string(kStamp) + "moved\n");
}

TEST_F(TraceTest, BufferKeepsTheNewestLinesWithinItsSize) {
    Capture sink;
    ASSERT_ZARN_OK(_qenTrace_SetTraceBufferSize(100));
    // The requested 100 bytes reads back as 512, so smaller sizes are raised to 512.
    EXPECT_EQ(_qenTrace_GetTraceBufferSize(), 512);
    ASSERT_ZARN_OK(_qenTrace_AddLogTarget("BUFFER", sink.fp(), 256));
    for (int i = 0; i < 30; ++i) _qenTrace(256, "line %02d %s", i, "0123456789");
    Dpa* lines = nullptr;
    ASSERT_ZARN_OK(_qenTrace_GetBufferedLines(&lines, ZARN_FALSE));
    // Each line is the 24-byte prefix and 18 bytes of text, counted with one more byte: 43.
    // 512 / 43 = 11 lines fit.
    ASSERT_EQ(lines->nU, 11);
    EXPECT_STREQ(static_cast<char*>(lines->a[0]), (std::string(kStamp) + "line 19 0123456789").c_str());
    EXPECT_STREQ(static_cast<char*>(lines->a[10]), (std::string(kStamp) + "line 29 0123456789").c_str());
    // Every array from _qenTrace_GetBufferedLines is released with this call.
    _qenTrace_FreeBufferedLines(lines);
    // With ZARN_TRUE the 11 lines are returned once more and the buffer is then emptied, as the
    // next read of zero lines shows.
    ASSERT_ZARN_OK(_qenTrace_GetBufferedLines(&lines, ZARN_TRUE));
    EXPECT_EQ(lines->nU, 11);
    _qenTrace_FreeBufferedLines(lines);
    ASSERT_ZARN_OK(_qenTrace_GetBufferedLines(&lines, ZARN_FALSE));
    EXPECT_EQ(lines->nU, 0);
    _qenTrace_FreeBufferedLines(lines);
    // A size of 0 removes the buffer, and reading it afterwards gives ZARN_NOT_FOUND.
    ASSERT_ZARN_OK(_qenTrace_SetTraceBufferSize(0));
    EXPECT_EQ(_qenTrace_GetBufferedLines(&lines, ZARN_FALSE), ZARN_NOT_FOUND);
    // The stream of the "BUFFER" target gets the lines too, without newlines.
    EXPECT_EQ(sink.text().find('\n'), std::string::npos);
}

// Item 2 goes to the error stream, item 1 to the output stream and item 0 to neither. A thread's
// name, when set, appears in brackets in front of the client prefix.
TEST_F(TraceTest, ClientTraceLinesNameTheThreadAndChooseTheStream) {
    Capture out;
    Capture err;
    _qenClientTrace_SetStreams(out.fp(), err.fp());
    // The named line runs on its own thread, so lines from the unnamed main thread show no thread
    // prefix.
    std::thread([] {
        static const char kName[] = "VELKO QEN Session Dispatcher (1)";
        _zarnCurrentThread_SetName(kName);
        _qenClientTrace(2, "created %s", "consumer");
        _zarnCurrentThread_SetName(nullptr);
    }).join();
    _qenClientTrace(1, "to out");
    _qenClientTrace(0, "to nobody");
    // A line from this function lands on the error stream with the same client prefix and no
    // thread name.
    gTraceFunctionInSharedMode(12345, "shared %d", 7);
    EXPECT_EQ(out.text(), std::string(kStamp) + "[VELKO QEN]: [C] to out\n");
    EXPECT_EQ(err.text(), std::string(kStamp) +
                              "[VELKO QEN Session Dispatcher (1)] [VELKO QEN]: [C] created consumer\n" +
                              kStamp + "[VELKO QEN]: [C] shared 7\n");
}

// Each test gets a fresh directory under /tmp. TearDown runs the base teardown first and then
// deletes every file the test left before removing the directory.
class TraceFileTest : public TraceFixture {
  protected:
    void SetUp() override {
        TraceFixture::SetUp();
        // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable array and not
        // a string literal.
        char pattern[] = "/tmp/zarn_trace_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        TraceFixture::TearDown();
        for (const std::string& name : files()) ::unlink((dir_ + "/" + name).c_str());
        ::rmdir(dir_.c_str());
    }
    // Lists the directory's entry names through _zarnDir, freeing each name after copying it; if
    // the directory cannot be opened, the set comes back empty.
    std::set<std::string> files() const {
        std::set<std::string> names;
        char* name = nullptr;
        _zarnDir d = _zarnDir_FindFirstFile(dir_.c_str(), &name);
        if (d == nullptr) return names;
        do {
            names.insert(name);
            _zarnDir_FreeName(name);
        } while (_zarnDir_FindNextFile(dir_.c_str(), d, &name) == ZARN_OK);
        _zarnDir_Close(d);
        return names;
    }
    std::string dir_;
};

// Only one trace file can be open at a time. A second name is refused with ZARN_ILLEGAL_STATE and
// the refusal is written into the open file. Null closes the file, and null again still succeeds.
// Each call logs itself into the file.
TEST_F(TraceFileTest, TraceFileOpensOnceAndClosesWithNull) {
    Capture out;
    // Both streams go to one capture, so any line that escapes the file shows up there; only the
    // line written after closing does.
    _qenClientTrace_SetStreams(out.fp(), out.fp());
    const std::string path = dir_ + "/client.trace";
    ASSERT_ZARN_OK(_qenClientTrace_setTraceFile(path.c_str()));
    _qenClientTrace(1, "into the file");
    EXPECT_EQ(_qenClientTrace_setTraceFile((dir_ + "/other").c_str()), ZARN_ILLEGAL_STATE);
    ASSERT_ZARN_OK(_qenClientTrace_setTraceFile(nullptr));
    ASSERT_ZARN_OK(_qenClientTrace_setTraceFile(nullptr));
    _qenClientTrace(1, "back on the stream");
    const std::string p = std::string(kStamp) + "[VELKO QEN]: [C] ";
    EXPECT_EQ(readFile(path), p + "zarn_setTraceFile invoked with fileName=" + path + "\n" + p +
                                  "into the file\n" + p + "The trace file has already been set to: " + path +
                                  "\n" + p + "zarn_setTraceFile invoked with fileName=null\n");
    EXPECT_EQ(out.text(), p + "back on the stream\n");
    // A path whose parent directories do not exist cannot be opened and gives ZARN_IO_FAILED.
    EXPECT_EQ(_qenClientTrace_setTraceFile((dir_ + "/no/such/dir/x").c_str()), ZARN_IO_FAILED);
}

// Collects what the rotation callback reports: how many times it ran and the names from its last
// call.
struct RotationSeen {
    int calls = 0;
    std::string lastName;
    std::string lastNewName;
};

// The closure is the RotationSeen pointer given at registration; the names are copied because
// their lifetime past the call is not known.
void onRotate(const char* name, const char* newName, void* closure) {
    auto* seen = static_cast<RotationSeen*>(closure);
    ++seen->calls;
    seen->lastName = name;
    seen->lastNewName = newName;
}

TEST_F(TraceFileTest, FileTargetRotatesKeepingAtMostTwoBackups) {
    const std::string path = dir_ + "/zarn.log";
    FILE* fp = std::fopen(path.c_str(), "a");
    ASSERT_NE(fp, nullptr);
    RotationSeen seen;
    // Each line is about 61 bytes (24 of stamp, 36 of text, a newline), so 100 lines are roughly
    // 6100 bytes against a 1000-byte limit, enough for at least three rotations.
    ASSERT_ZARN_OK(_qenTrace_AddLogTargetEx(path.c_str(), fp, nullptr, 1000, 3, 256, onRotate, &seen));
    for (int i = 0; i < 100; ++i) _qenTrace(256, "event %03d %s", i, "abcdefghijklmnopqrstuvwxyz");
    ASSERT_GE(seen.calls, 3);
    const int v = seen.calls;
    // With a limit of 3 files, after v rotations only the current file and backups v-1 and v
    // remain; backups are numbered upward and the oldest one goes.
    EXPECT_EQ(files(), (std::set<std::string>{"zarn.log", "zarn.log." + std::to_string(v - 1),
                                              "zarn.log." + std::to_string(v)}));
    EXPECT_EQ(seen.lastName, path);
    EXPECT_EQ(seen.lastNewName, path + "." + std::to_string(v));

    const std::string backup = readFile(path + "." + std::to_string(v));
    const std::string closing = kHashes + "\n" + kStamp + "Saving this log as '" + path + "." +
                                std::to_string(v) + "'\n" + kHashes + "\n";
    ASSERT_GE(backup.size(), closing.size());
    // The newest backup ends with a closing block between rule lines that names that backup.
    EXPECT_EQ(backup.substr(backup.size() - closing.size()), closing);

    const std::string current = readFile(path);
    const std::string opening = kHashes + "\n" + kStamp + "Log file saved as '" + path + "." +
                                std::to_string(v) + "'\n" + kStamp + "Log file restarted\n" + kHashes + "\n";
    // The restarted file opens with a block naming the backup it was saved as and noting the
    // restart.
    EXPECT_EQ(current.substr(0, opening.size()), opening);
    const std::string restarted = std::string(kStamp) + "Log file '" + path + "' saved as '" + path + "." +
                                  std::to_string(v) + "' and restarted\n";
    EXPECT_NE(current.find(restarted), std::string::npos);
    const std::string removed =
        std::string(kStamp) + "Old logfile '" + path + "." + std::to_string(v - 2) +
        "' has been removed because the maximum number (3) of log files was reached\n";
    // The notice that backup v-2 was removed is written before the file is saved, so it ends up in
    // backup v.
    EXPECT_NE(readFile(path + "." + std::to_string(v)).find(removed), std::string::npos);
}

// The existing numeric backups .3 and .5 are counted and ".x" and ".5x" are ignored, so the next
// backup is numbered .6, and with the limit of 3 the oldest, .3, is removed.
TEST_F(TraceFileTest, RegistrationCountsExistingBackupsAndRotationDropsTheOldest) {
    const std::string path = dir_ + "/app.log";
    std::ofstream(path) << "previous run\n";
    for (const char* suffix : {".3", ".5", ".x", ".5x"}) std::ofstream(path + suffix) << "old\n";
    FILE* fp = std::fopen(path.c_str(), "a");
    ASSERT_NE(fp, nullptr);
    ASSERT_ZARN_OK(
        _qenTrace_AddLogTargetEx(path.c_str(), fp, dir_.c_str(), 100000, 3, 256, nullptr, nullptr));
    ASSERT_ZARN_OK(_qenTrace_RotateLog(path.c_str(), nullptr));
    EXPECT_EQ(files(),
              (std::set<std::string>{"app.log", "app.log.5", "app.log.6", "app.log.x", "app.log.5x"}));
    // The backup holds what the file held before, including the earlier run's text.
    EXPECT_EQ(readFile(path + ".6").substr(0, 13), "previous run\n");
    EXPECT_EQ(_qenTrace_RotateLog("unknown", nullptr), ZARN_NOT_FOUND);
}

// The size limit counts what the file already held when it was registered.
TEST_F(TraceFileTest, ExistingFileLengthCountsTowardsTheLimit) {
    const std::string path = dir_ + "/grown.log";
    std::ofstream(path) << std::string(990, 'x') << "\n";
    FILE* fp = std::fopen(path.c_str(), "a");
    ASSERT_NE(fp, nullptr);
    ASSERT_ZARN_OK(_qenTrace_AddLogTargetEx(path.c_str(), fp, nullptr, 1000, 0, 256, nullptr, nullptr));
    // Registering a 991-byte file under a 1000-byte limit does not rotate it by itself.
    EXPECT_EQ(files(), (std::set<std::string>{"grown.log"}));
    // 991 bytes plus this 37-byte line (24 of stamp, 12 of text, a newline) pass 1000, so this
    // write causes rotation to grown.log.1.
    _qenTrace(256, "tips it over");
    EXPECT_EQ(files(), (std::set<std::string>{"grown.log", "grown.log.1"}));
    EXPECT_EQ(readFile(path + ".1").substr(0, 990), std::string(990, 'x'));
}

TEST_F(TraceFileTest, FailedRotationSuspendsAutomaticRotationUntilOneSucceeds) {
    Capture console;
    ASSERT_ZARN_OK(_qenTrace_AddLogTarget("CONSOLE", console.fp(), 256));
    const std::string path = dir_ + "/srv.log";
    FILE* fp = std::fopen(path.c_str(), "a");
    ASSERT_NE(fp, nullptr);
    ASSERT_ZARN_OK(_qenTrace_AddLogTargetEx(path.c_str(), fp, nullptr, 100000, 0, 256, nullptr, nullptr));
    std::ofstream(dir_ + "/taken") << "x";
    // Rotating onto a name that already exists is refused, the current file stays open for
    // writing, and automatic rotation is switched off.
    EXPECT_EQ(_qenTrace_RotateLog(path.c_str(), (dir_ + "/taken").c_str()), ZARN_ALREADY_EXISTS);
    _qenTrace(256, "still logging");
    EXPECT_NE(readFile(path).find("still logging"), std::string::npos);
    const std::string unable = std::string(kStamp) + "ERROR: Unable to rotate log file '" + path + "' as '" +
                               dir_ + "/taken'. Automatic log file rotation disabled.\n";
    EXPECT_NE(console.text().find(unable), std::string::npos);
    // A later explicit rotation to a free name succeeds, switches automatic rotation back on and
    // says so on the console.
    ASSERT_ZARN_OK(_qenTrace_RotateLog(path.c_str(), (dir_ + "/saved").c_str()));
    EXPECT_NE(console.text().find(std::string(kStamp) + "Automatic rotation has been reactivated.\n"),
              std::string::npos);
    EXPECT_NE(readFile(dir_ + "/saved").find("still logging"), std::string::npos);
}

TEST_F(TraceFileTest, ConsoleCannotBeRotated) {
    Capture console;
    ASSERT_ZARN_OK(_qenTrace_AddLogTarget("CONSOLE", console.fp(), 256));
    // A stream target is not a file and cannot be rotated; the error names the default new name,
    // the target name followed by ".1".
    EXPECT_EQ(_qenTrace_RotateLog("CONSOLE", nullptr), ZARN_NOT_PERMITTED);
    EXPECT_EQ(console.text(),
              std::string(kStamp) +
                  "ERROR: Unable to rotate log file 'CONSOLE' as 'CONSOLE.1'. Automatic log file "
                  "rotation disabled.\n");
}

// Milliseconds can only be switched off, so this runs in a child process of its own.
TEST_F(TraceTest, MillisecondsOnceOffStayOff) {
    // After milliseconds are switched off, switching them on again has no effect, as both lines
    // show; asking _zarn_logTimeMillisIntoBuf for milliseconds directly still gives them. The exit
    // code carries the result, and the empty pattern accepts any standard error.
    EXPECT_EXIT(
        {
            Capture console;
            _qenTrace_AddLogTarget("CONSOLE", console.fp(), 256);
            _qenTrace_SetDoMillis(ZARN_FALSE);
            _qenTrace(256, "a");
            _qenTrace_SetDoMillis(ZARN_TRUE);
            _qenTrace(256, "b");
            char buf[64];
            _zarn_logTimeMillisIntoBuf(buf, sizeof buf, ZARN_TRUE);
            bool ok = console.text() == "2026-12-16 08:09:07 a\n2026-12-16 08:09:07 b\n" &&
                      std::string(buf) == kStamp;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The openings that name a message's kind are the codec's (msgprint) and tested there.
TEST(TraceMsgPrintTest, PieceThatMayNotFitWritesNothing) {
    char buffer[20] = "";
    char* pos = buffer;
    zarn_int room = sizeof buffer;
    // Against 20 bytes of room, a stated size of 12 is refused while 11 is accepted, and a refusal
    // leaves pos and room untouched.
    EXPECT_EQ(_qenTrace_MsgPrint(nullptr, &pos, &room, 12, "%s", "x"), ZARN_INSUFFICIENT_BUFFER);
    EXPECT_EQ(pos, buffer);
    EXPECT_EQ(room, 20);
    EXPECT_ZARN_OK(_qenTrace_MsgPrint(nullptr, &pos, &room, 11, "%s", "x"));
    EXPECT_STREQ(buffer, "x");
    // Room shrinks by the one byte actually written, not by the stated 11.
    EXPECT_EQ(room, 19);
    EXPECT_EQ(_qenTrace_MsgPrint(nullptr, nullptr, &room, 1, "%s", "x"), ZARN_INVALID_ARG);
    Capture out;
    // Given a stream and no buffer, the text goes straight to the stream.
    EXPECT_ZARN_OK(_qenTrace_MsgPrint(out.fp(), nullptr, nullptr, 0, "%s={", "_RESPONSE_ERR_"));
    EXPECT_EQ(out.text(), "_RESPONSE_ERR_={");
}

}  // namespace
}  // namespace qen
