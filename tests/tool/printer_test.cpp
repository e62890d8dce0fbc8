// The event printer: events made into wire frames and read back (as the consumer receives them)
// are handed to onMonitorMsg; the printer thread's output is captured and compared exactly,
// with the time prefix of the header line matched by pattern.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "timeouts.hpp"
#include "tmonitor.hpp"
#include "trace.hpp"
#include "zarn/zarn.h"
#include "zarn_test.hpp"

namespace {

const zarn_long kPrintTimeoutMs = zarntest::scaled(std::chrono::seconds(30)).count();
constexpr zarn_long kCreated = 1636452930000LL;

// Captures everything the printer writes: the console target and the tool's own output share
// one temporary file.
class PrinterFixture : public testing::Test {
  protected:
    // Once per process: the printer thread and its capture file serve every suite here.
    static void SetUpTestSuite() {
        // The guard makes this run once per process: PrinterEventTest and PrinterFieldTest derive
        // from this fixture and share its static out_, so each suite's call after the first
        // returns here without opening the library again, creating a second file or starting a
        // second printer thread.
        if (out_ != nullptr) return;
        // The library is opened before any message, topic or queue is created by the helpers
        // below.
        ASSERT_ZARN_OK(zarn_Open());
        out_ = std::tmpfile();
        ASSERT_NE(out_, nullptr);
        // The tool's own output is pointed at the temporary file, so the printer thread writes
        // where captured() reads.
        setMonitorOutput(out_);
        // If a "CONSOLE" target cannot be added, the code treats it as already present and
        // redirects that target to the same file instead; either way the console lines and the
        // tool's output end up in one stream, in the order they were written.
        if (qen::_qenTrace_AddLogTarget("CONSOLE", out_, 256) != ZARN_OK)
            ASSERT_ZARN_OK(qen::_qenTrace_RedirectLogTarget("CONSOLE", out_, nullptr));
        // The printer must run before any test hands it events, or waitPrinterIdle would wait on
        // output that never comes.
        ASSERT_TRUE(startPrinter());
    }

    void SetUp() override {
        // The short form is a global setting read by the printer, so each test starts from the
        // long form; rows that need the short form set it after this.
        shortConnection = ZARN_FALSE;
        // Buffered bytes from the previous test are flushed first; otherwise they would be written
        // after the truncation and show up in this test's text.
        std::fflush(out_);
        // ftruncate empties the file but leaves the stream's position where it was, which is why
        // the rewind follows: a write at the old offset would leave a gap of zero bytes in front
        // of the new text.
        ASSERT_EQ(ftruncate(fileno(out_), 0), 0);
        std::rewind(out_);
    }

    // Reads the whole file from its start without emptying it, so a second call returns the
    // earlier text again.
    static std::string captured() {
        // The flush pushes out anything still buffered in the stream before the file is read back.
        std::fflush(out_);
        std::rewind(out_);
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) text.append(buf, n);
        // C needs a positioning call between reading and writing on an update stream; seeking to
        // the end also makes the printer's next write append after what was read.
        std::fseek(out_, 0, SEEK_END);
        return text;
    }

    // Hands the events to the listener and returns what the printer wrote for them, with the
    // time prefix of every header line checked and removed.
    static std::string printEvents(const std::vector<zarnMsg>& events) {
        // The listener only queues each event; the printing happens on the printer thread, in the
        // order the events were handed over.
        for (zarnMsg m : events) onMonitorMsg(0, m, nullptr);
        // Without this wait the file could hold part of the output or none of it, and the
        // comparison would fail at random.
        EXPECT_TRUE(waitPrinterIdle(kPrintTimeoutMs));
        const std::string raw = captured();
        // Every header line starts with the local time; none may start bare.
        static const std::regex kBareHeader(R"(^\[)", std::regex::multiline);
        EXPECT_FALSE(std::regex_search(raw, kBareHeader)) << raw;
        // Checking for bare headers first means a missing time stamp fails the test instead of
        // being hidden by the replacement.
        return withoutTimes(raw);
    }

    static std::string withoutTimes(const std::string& text) {
        static const std::regex kTime(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[)",
                                      std::regex::multiline);
        // Only a prefix at the start of a line followed by "[" is replaced, so any time that
        // appears inside a property value stays untouched.
        const std::string stripped = std::regex_replace(text, kTime, "[");
        return stripped;
    }

    // The capture file shared by the fixture, its subclasses and the printer for the whole
    // process; a null value means the setup has not run yet.
    static FILE* out_;
};

FILE* PrinterFixture::out_ = nullptr;

// The event as the consumer receives it: written to its wire frame and read back.
zarnMsg received(zarnMsg built) {
    const void* bytes = nullptr;
    zarn_int size = 0;
    zarnMsg copy = nullptr;
    // The bytes belong to the message, and the copy is made from them while the message still
    // exists.
    EXPECT_ZARN_OK(zarnMsg_GetAsBytes(built, &bytes, &size));
    EXPECT_ZARN_OK(zarnMsg_CreateFromBytes(&copy, bytes));
    // The built message is destroyed here, so callers give up ownership of it and own the returned
    // copy.
    zarnMsg_Destroy(built);
    return copy;
}

// The event as received, with the value type of its "server" property overwritten by an
// unknown code: the property section is corrupt, and is only found so when it is read.
zarnMsg receivedWithCorruptProperty(zarnMsg built) {
    const void* bytes = nullptr;
    zarn_int size = 0;
    EXPECT_ZARN_OK(zarnMsg_GetAsBytes(built, &bytes, &size));
    // The frame is copied into a string the test owns before the message is destroyed, so the edit
    // below works on this copy.
    std::string frame(static_cast<const char*>(bytes), static_cast<size_t>(size));
    zarnMsg_Destroy(built);
    // The search pattern is seven bytes, the name plus its terminating zero, so it matches
    // "server" as a whole name and not as the start of a longer one; offset name + 7 is then the
    // byte just past that terminator.
    const size_t name = frame.find(std::string("server", 7));
    EXPECT_NE(name, std::string::npos);
    frame[name + 7] = 0x7e;
    zarnMsg copy = nullptr;
    // Creating the message still succeeds; the corrupt type shows only when the printer reads the
    // properties, which is the path the error row exercises.
    EXPECT_ZARN_OK(zarnMsg_CreateFromBytes(&copy, frame.data()));
    return copy;
}

// ASSERT can be used only because this returns void, and a failure here ends just this helper, not
// the calling test.
void setTopic(zarnMsg msg, const char* name) {
    zarnTopic topic = 0;
    ASSERT_ZARN_OK(zarnTopic_Create(&topic, name));
    ASSERT_ZARN_OK(zarnMsg_SetDestination(msg, topic));
    // The topic handle is released as soon as it has been set as the destination.
    zarnTopic_Destroy(topic);
}

// The connection event of the worked example.
zarnMsg connectEvent() {
    zarnMapMsg msg = nullptr;
    EXPECT_ZARN_OK(zarnMapMsg_Create(&msg));
    setTopic(msg, "$sys.monitor.connection.connect");
    // The properties are set in the order the printer must output them, but that order comes from
    // the printer's sort and not from the order set here.
    EXPECT_ZARN_OK(zarnMsg_SetLongProperty(msg, "conn_connid", 7));
    EXPECT_ZARN_OK(zarnMsg_SetBooleanProperty(msg, "conn_ft", ZARN_FALSE));
    EXPECT_ZARN_OK(zarnMsg_SetStringProperty(msg, "conn_hostname", "h1"));
    EXPECT_ZARN_OK(zarnMsg_SetBooleanProperty(msg, "conn_ssl", ZARN_TRUE));
    EXPECT_ZARN_OK(zarnMsg_SetStringProperty(msg, "conn_type", "Topic"));
    EXPECT_ZARN_OK(zarnMsg_SetStringProperty(msg, "conn_username", "u1"));
    EXPECT_ZARN_OK(zarnMsg_SetBooleanProperty(msg, "conn_xa", ZARN_FALSE));
    EXPECT_ZARN_OK(zarnMsg_SetStringProperty(msg, "server", "s1"));
    EXPECT_ZARN_OK(zarnMsg_SetLongProperty(msg, "target_created", kCreated));
    // The timestamp is 3723456 ms after target_created, that is 1 h 2 min 3.456 s, which the
    // printer shows as "Uptime: 1:02:03", dropping the milliseconds once the uptime reaches a
    // minute.
    EXPECT_ZARN_OK(zarnMsg_SetTimestamp(msg, kCreated + 3723456));
    return received(msg);
}

// The name column is as wide as the longest name, target_created with 14 bytes, and each value
// type is padded so that the values line up.
const char* const kConnectFull =
    "[s1] $sys.monitor.connection.connect\n"
    "    conn_connid    = long:    7\n"
    "    conn_ft        = boolean: false\n"
    "    conn_hostname  = string:  'h1'\n"
    "    conn_ssl       = boolean: true\n"
    "    conn_type      = string:  'Topic'\n"
    "    conn_username  = string:  'u1'\n"
    "    conn_xa        = boolean: false\n"
    "    server         = string:  's1'\n"
    "    target_created = long:    1636452930000 (Uptime: 1:02:03)\n";

TEST_F(PrinterFixture, WorkedExamplePrintsSortedAlignedProperties) {
    EXPECT_EQ(printEvents({connectEvent()}), kConnectFull);
}

TEST_F(PrinterFixture, ShortFormPrintsConnectionLineAndHidesConnProperties) {
    // In the short form the conn_ properties are folded into one Connection line: conn_ssl true
    // adds ",TLS", while conn_ft and conn_xa false add nothing.
    shortConnection = ZARN_TRUE;
    EXPECT_EQ(printEvents({connectEvent()}),
              "[s1] $sys.monitor.connection.connect\n"
              "    Connection: [u1@h1] id=7,type=Topic,TLS\n"
              "    server         = string:  's1'\n"
              "    target_created = long:    1636452930000 (Uptime: 1:02:03)\n");
}

// Each event sets its own column: the second one, whose longest name is "server", falls back to
// the minimum width of 12 and not to the 14 of the event before it.
TEST_F(PrinterFixture, EventsPrintInArrivalOrder) {
    zarnMapMsg second = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_Create(&second));
    setTopic(second, "$sys.monitor.admin.change");
    ASSERT_ZARN_OK(zarnMsg_SetStringProperty(second, "server", "s2"));
    EXPECT_EQ(printEvents({connectEvent(), received(second)}), std::string(kConnectFull) +
                                                                   "[s2] $sys.monitor.admin.change\n"
                                                                   "    server       = string:  's2'\n");
}

// One event per row: how it is built, the -short switch, and the exact text after the time.
struct EventCase {
    const char* name;
    // build is called inside the test body, so EXPECT failures while building are charged to that
    // row's test.
    std::function<zarnMsg()> build;
    // This is copied into the global shortConnection before printing.
    bool shortForm;
    std::string expected;
};

// Test logs name the row, not its bytes.
void PrintTo(const EventCase& c, std::ostream* os) {
    *os << c.name;
}

zarnMsg mapEvent(const std::function<void(zarnMsg)>& fill, const char* topic = "$sys.monitor.t") {
    zarnMapMsg msg = nullptr;
    EXPECT_ZARN_OK(zarnMapMsg_Create(&msg));
    if (topic != nullptr) setTopic(msg, topic);
    fill(msg);
    // Passing through received() makes every event a read-back copy, as the consumer would get it.
    return received(msg);
}

// A text message with a destination and a property, as an event carries it.
std::vector<unsigned char> textMessageFrame() {
    zarnTextMsg text = nullptr;
    EXPECT_ZARN_OK(zarnTextMsg_Create(&text));
    // The text, the int property and the queue destination each show up in the expected rendering:
    // Body, Properties and JMSDestination.
    EXPECT_ZARN_OK(zarnTextMsg_SetText(text, "hi"));
    EXPECT_ZARN_OK(zarnMsg_SetIntProperty(text, "p", 1));
    zarnQueue queue = 0;
    EXPECT_ZARN_OK(zarnQueue_Create(&queue, "orders"));
    EXPECT_ZARN_OK(zarnMsg_SetDestination(text, queue));
    zarnQueue_Destroy(queue);
    const void* bytes = nullptr;
    zarn_int size = 0;
    EXPECT_ZARN_OK(zarnMsg_GetAsBytes(text, &bytes, &size));
    // The frame is copied out before the text message is destroyed, so the returned vector stands
    // alone.
    std::vector<unsigned char> frame(static_cast<const unsigned char*>(bytes),
                                     static_cast<const unsigned char*>(bytes) + size);
    zarnMsg_Destroy(text);
    return frame;
}

void setFrame(zarnMsg msg, const std::vector<unsigned char>& frame) {
    // "message_bytes" is the map field that the printer renders as an embedded message; a text
    // body with those same words, as in TextEventHasNoEmbeddedMessage, must not be taken for it.
    ASSERT_ZARN_OK(
        zarnMapMsg_SetBytes(msg, "message_bytes", frame.data(), static_cast<zarn_uint>(frame.size())));
}

// Forty properties "p00".."p39", alternately upper and lower case and set in reverse: the
// printer sorts past its short-list path, ignoring case.
zarnMsg manyPropertiesEvent() {
    return mapEvent([](zarnMsg m) {
        // With the two extra properties below, the event holds 42 properties, and name[8] holds
        // the longest, "P39", with its terminator.
        for (int i = 39; i >= 0; --i) {
            char name[8];
            std::snprintf(name, sizeof name, "%c%02d", i % 2 == 0 ? 'p' : 'P', i);
            zarnMsg_SetIntProperty(m, name, i);
        }
        // "p_" and the one-letter "P" check the ends of the order: a name that is a prefix of
        // others comes first, and '_' comes after the digits.
        zarnMsg_SetIntProperty(m, "p_", -1);
        zarnMsg_SetIntProperty(m, "P", -2);
    });
}

std::string manyPropertiesText() {
    std::string text = "[???] $sys.monitor.t\n"
                       "    P            = int:     -2\n";
    for (int i = 0; i < 40; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "    %c%02d          = int:     %d\n", i % 2 == 0 ? 'p' : 'P', i, i);
        text += line;
    }
    // '_' sorts after the digits and before the letters, as a case-insensitive byte order has it.
    return text + "    p_           = int:     -1\n";
}

// Names that share their first 8 bytes, differ in case within them, hold the bytes next to 'A'
// and 'Z' ('@', '[', '`') or bytes from 0x80 up ("\xc3\xa9" is an e with acute): the sort
// compares whole names, case folded byte by byte. Property i holds the value i.
const char* const kTrickyNames[] = {"target_created", "target_Alpha", "TARGET_b", "target_", "Zeta@",
                                    "zeta[",          "z`",           "conn_ft",  "CONN_FT2", "\xc3\xa9t\xc3\xa9"};
// The order the printer must give them (indexes into kTrickyNames).
const int kTrickyOrder[] = {7, 8, 3, 1, 2, 0, 6, 4, 5, 9};

zarnMsg trickyNamesEvent() {
    return mapEvent([](zarnMsg m) {
        // Each property's value is its index, so every expected line links back to kTrickyNames.
        for (int i = 0; i < 10; ++i) zarnMsg_SetIntProperty(m, kTrickyNames[i], i);
    });
}

std::string trickyNamesText() {
    std::string text = "[???] $sys.monitor.t\n";
    // The order shown folds to lower case: '_' (0x5f) sorts before the letters and '`' (0x60)
    // before 'e', so "z`" comes ahead of "Zeta@"; folding to upper case would put both the other
    // way round.
    for (const int i : kTrickyOrder) {
        char line[64];
        // Padded to the longest name, "target_created", by bytes.
        std::snprintf(line, sizeof line, "    %-14s = int:     %d\n", kTrickyNames[i], i);
        text += line;
    }
    return text;
}

std::vector<EventCase> eventCases() {
    return {
        {"LongListSortedIgnoringCase", manyPropertiesEvent, false, manyPropertiesText()},
        {"CaseInsensitiveSortAndMinimumWidth",
         [] {
             // The three names are set out of order and in mixed case to show that the sort
             // ignores case; one-letter names still get the minimum width of 12.
             return mapEvent([](zarnMsg m) {
                 zarnMsg_SetIntProperty(m, "b", 2);
                 zarnMsg_SetIntProperty(m, "A", 1);
                 zarnMsg_SetIntProperty(m, "c", 3);
             });
         },
         false,
         "[???] $sys.monitor.t\n"
         "    A            = int:     1\n"
         "    b            = int:     2\n"
         "    c            = int:     3\n"},
        {"SortedByWholeNameBeyondEightBytes", trickyNamesEvent, false, trickyNamesText()},
        {"EveryPropertyType",
         [] {
             // One property of each type, checking each type's label and number format: float and
             // double with six decimals, and the byte value signed.
             return mapEvent([](zarnMsg m) {
                 zarnMsg_SetBooleanProperty(m, "v_bool", ZARN_TRUE);
                 zarnMsg_SetByteProperty(m, "v_byte", -5);
                 zarnMsg_SetShortProperty(m, "v_short", 300);
                 zarnMsg_SetIntProperty(m, "v_int", -70000);
                 zarnMsg_SetLongProperty(m, "v_long", 1LL << 40);
                 zarnMsg_SetFloatProperty(m, "v_float", 1.5F);
                 zarnMsg_SetDoubleProperty(m, "v_double", -2.25);
                 zarnMsg_SetStringProperty(m, "v_string", "x y");
                 zarnMsg_SetStringProperty(m, "server", "s1");
             });
         },
         false,
         "[s1] $sys.monitor.t\n"
         "    server       = string:  's1'\n"
         "    v_bool       = boolean: true\n"
         "    v_byte       = byte:    -5\n"
         "    v_double     = double:  -2.250000\n"
         "    v_float      = float:   1.500000\n"
         "    v_int        = int:     -70000\n"
         "    v_long       = long:    1099511627776\n"
         "    v_short      = short:   300\n"
         "    v_string     = string:  'x y'\n"},
        {"NoPropertiesPrintsHeaderOnlyEvenWithEmbeddedMessage",
         [] { return mapEvent([](zarnMsg m) { setFrame(m, textMessageFrame()); }); }, false,
         "[???] $sys.monitor.t\n"},
        {"NoDestinationPrintsQuestionMarks",
         [] { return mapEvent([](zarnMsg m) { zarnMsg_SetStringProperty(m, "server", "s1"); }, nullptr); },
         false,
         "[s1] ???\n"
         "    server       = string:  's1'\n"},
        {"EmbeddedTextMessageRenderedAfterFourBlanks",
         [] {
             // The property lines come first, then the embedded message as one line after four
             // blanks; its time of delivery is replaced in the test before the comparison.
             return mapEvent([](zarnMsg m) {
                 zarnMsg_SetStringProperty(m, "server", "s1");
                 zarnMsg_SetStringProperty(m, "msg_id", "ID:1");
                 setFrame(m, textMessageFrame());
             });
         },
         false,
         "[s1] $sys.monitor.t\n"
         "    msg_id       = string:  'ID:1'\n"
         "    server       = string:  's1'\n"
         "    TextMessage={Header={ JMSDestination={QUEUE:'orders'} "
         "JMSDeliveryMode={PERSISTENT} JMSPriority={4} JMSDeliveryTime={TIME}} "
         "Properties={\"p\"={int:1}} Body={string:'hi'}}\n"},
        {"EmbeddedLengthBeyondFieldIsNotRead",
         [] {
             // The properties are still printed in full when the embedded frame is not read.
             return mapEvent([](zarnMsg m) {
                 zarnMsg_SetStringProperty(m, "server", "s1");
                 std::vector<unsigned char> frame = textMessageFrame();
                 frame[0] = 0x7f;  // claims far more bytes than the field holds
                 setFrame(m, frame);
             });
         },
         false,
         "[s1] $sys.monitor.t\n"
         "    server       = string:  's1'\n"},
        {"EmbeddedTooShortIsNotRead",
         [] {
             // The field holds only four bytes; the printer must skip it and still print the rest.
             return mapEvent([](zarnMsg m) {
                 zarnMsg_SetStringProperty(m, "server", "s1");
                 setFrame(m, {0, 0, 0, 4});
             });
         },
         false,
         "[s1] $sys.monitor.t\n"
         "    server       = string:  's1'\n"},
        // The error line ends: the next event's header must not be glued to it.
        {"CorruptPropertiesPrintErrorOnLinesOfItsOwn",
         [] {
             // This event is built by hand instead of through mapEvent, because it has to go
             // through the corrupting read-back.
             zarnMapMsg m = nullptr;
             EXPECT_ZARN_OK(zarnMapMsg_Create(&m));
             setTopic(m, "$sys.monitor.t");
             zarnMsg_SetStringProperty(m, "server", "s1");
             return receivedWithCorruptProperty(m);
         },
         false,
         "[???] $sys.monitor.t\n"
         "    **Error** unable to get message properties,\n"
         "              error = Exception\n"},
        {"TextEventHasNoEmbeddedMessage",
         [] {
             // A text message as the event itself: its body holds the words "message_bytes", but
             // no map field of that name exists, so nothing embedded is printed.
             zarnTextMsg m = nullptr;
             EXPECT_ZARN_OK(zarnTextMsg_Create(&m));
             setTopic(m, "$sys.monitor.t");
             zarnMsg_SetStringProperty(m, "server", "s1");
             zarnTextMsg_SetText(m, "message_bytes");
             return received(m);
         },
         false,
         "[s1] $sys.monitor.t\n"
         "    server       = string:  's1'\n"},
        {"TargetCreatedAsStringHasNoUptime",
         [] {
             // The uptime is printed only for a long value; a string with a number in it does not
             // qualify.
             return mapEvent([](zarnMsg m) {
                 zarnMsg_SetStringProperty(m, "target_created", "1000");
                 zarnMsg_SetTimestamp(m, 5000);
             });
         },
         false,
         "[???] $sys.monitor.t\n"
         "    target_created = string:  '1000'\n"},
        {"TargetCreatedZeroHasNoUptime",
         [] {
             // A zero creation time gives no uptime, even though the timestamp is later.
             return mapEvent([](zarnMsg m) {
                 zarnMsg_SetLongProperty(m, "target_created", 0);
                 zarnMsg_SetTimestamp(m, 5000);
             });
         },
         false,
         "[???] $sys.monitor.t\n"
         "    target_created = long:    0\n"},
        {"TargetCreatedAfterTimestampHasNoUptime",
         [] {
             // A creation time after the timestamp would give a negative uptime, so none is
             // printed.
             return mapEvent([](zarnMsg m) {
                 zarnMsg_SetLongProperty(m, "target_created", 6000);
                 zarnMsg_SetTimestamp(m, 5000);
             });
         },
         false,
         "[???] $sys.monitor.t\n"
         "    target_created = long:    6000\n"},
        {"TargetCreatedBelowMinuteUptime",
         [] {
             // 60999 - 1000 = 59999 ms, just below a minute, which prints as seconds with
             // milliseconds, "59.999", in place of the h:mm:ss form.
             return mapEvent([](zarnMsg m) {
                 zarnMsg_SetLongProperty(m, "target_created", 1000);
                 zarnMsg_SetTimestamp(m, 60999);
             });
         },
         false,
         "[???] $sys.monitor.t\n"
         "    target_created = long:    1000 (Uptime: 59.999)\n"},
        {"ShortFormWithoutHostnameStillHidesConn",
         [] {
             // Without conn_hostname no Connection line is printed, yet the conn_ properties stay
             // hidden; the column is still 13 wide, the length of the unprinted "conn_username",
             // not the minimum of 12.
             return mapEvent([](zarnMsg m) {
                 zarnMsg_SetStringProperty(m, "conn_username", "u1");
                 zarnMsg_SetStringProperty(m, "conn_type", "Queue");
                 zarnMsg_SetStringProperty(m, "server", "s1");
             });
         },
         true,
         "[s1] $sys.monitor.t\n"
         "    server        = string:  's1'\n"},
        {"ShortFormDefaultsAndAllFlags",
         [] {
             // With no conn_connid or conn_type the line shows id=0 and type=<unknown>, and the
             // flags follow in a fixed order, FT, TLS, XA; since every property is hidden, only
             // the header and that line remain.
             return mapEvent([](zarnMsg m) {
                 zarnMsg_SetStringProperty(m, "conn_username", "u1");
                 zarnMsg_SetStringProperty(m, "conn_hostname", "h1");
                 zarnMsg_SetBooleanProperty(m, "conn_ft", ZARN_TRUE);
                 zarnMsg_SetBooleanProperty(m, "conn_xa", ZARN_TRUE);
                 zarnMsg_SetBooleanProperty(m, "conn_ssl", ZARN_TRUE);
             });
         },
         true,
         "[???] $sys.monitor.t\n"
         "    Connection: [u1@h1] id=0,type=<unknown>,FT,TLS,XA\n"},
    };
}

// Being a subclass of PrinterFixture, it reaches the guarded SetUpTestSuite and the shared capture
// file.
class PrinterEventTest : public PrinterFixture, public testing::WithParamInterface<EventCase> {};

TEST_P(PrinterEventTest, PrintsExactText) {
    const EventCase& c = GetParam();
    // This is set after the fixture's SetUp has reset the mode, so the row's choice holds while it
    // prints.
    shortConnection = c.shortForm ? ZARN_TRUE : ZARN_FALSE;
    std::string text = printEvents({c.build()});
    // The delivery time of an embedded message is local calendar text.
    static const std::regex kDelivery(R"(JMSDeliveryTime=\{[^}]*\})");
    // The match runs up to the first '}', so that only the value of the time of delivery is
    // replaced.
    text = std::regex_replace(text, kDelivery, "JMSDeliveryTime={TIME}");
    EXPECT_EQ(text, c.expected);
}

// Each generated test is named after its row, so every row name has to be unique and made of
// letters, digits or underscores only.
INSTANTIATE_TEST_SUITE_P(Events, PrinterEventTest, testing::ValuesIn(eventCases()),
                         [](const testing::TestParamInfo<EventCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(PrinterFixture, MoreThan512PropertiesAreAllPrinted) {
    // The names are zero-padded to three digits, so the case-insensitive sort puts them in numeric
    // order, from p000 to p599.
    zarnMsg event = mapEvent([](zarnMsg m) {
        char name[16];
        for (int i = 0; i < 600; ++i) {
            std::snprintf(name, sizeof name, "p%03d", i);
            zarnMsg_SetIntProperty(m, name, i);
        }
    });
    std::string expected = "[???] $sys.monitor.t\n";
    char line[64];
    for (int i = 0; i < 600; ++i) {
        // The four-byte names fall under the minimum width of 12, giving nine blanks before " =".
        std::snprintf(line, sizeof line, "    p%03d         = int:     %d\n", i, i);
        expected += line;
    }
    EXPECT_EQ(printEvents({event}), expected);
}

// print_field on its own, for the types that properties cannot carry.
struct FieldCase {
    const char* name;
    zarnMsgField field;
    const char* expected;
};

// Test logs name the row, not its bytes.
void PrintTo(const FieldCase& c, std::ostream* os) {
    *os << c.name;
}

// Only the type, size, data and a count of one are set; every other member starts zeroed because
// of the value initialisation.
zarnMsgField fieldOf(zarn_byte type, zarn_int size, zarnData data) {
    zarnMsgField f{};
    f.type = type;
    f.size = size;
    f.count = 1;
    f.data = data;
    return f;
}

class PrinterFieldTest : public PrinterFixture, public testing::WithParamInterface<FieldCase> {};

TEST_P(PrinterFieldTest, PrintsFieldText) {
    // print_field writes on the test thread, straight to the output and with no line end, so the
    // expected strings end without one.
    print_field(&GetParam().field);
    EXPECT_EQ(captured(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, PrinterFieldTest,
    testing::Values(
        FieldCase{"Null", fieldOf(ZARN_NULL, 0, zarnData{}), "(null)"},
        FieldCase{"WideChar", fieldOf(ZARN_WCHAR, 2, zarnData{.wcharValue = 0x41}), "wchar:   0x41"},
        FieldCase{"WideCharPadded", fieldOf(ZARN_WCHAR, 2, zarnData{.wcharValue = 7}), "wchar:   0x 7"},
        FieldCase{"Bytes", fieldOf(ZARN_BYTES, 3, zarnData{.bytesValue = nullptr}), "bytes:   [3 bytes]"},
        FieldCase{"NestedMap", fieldOf(ZARN_MAP_MSG, 0, zarnData{}), "<unknown>"},
        FieldCase{"IntArray", fieldOf(ZARN_INT_ARRAY, 4, zarnData{}), "<unknown>"}),
    [](const testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

}  // namespace
