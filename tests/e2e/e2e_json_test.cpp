// zarnmonitor -json against zarnsim: every line of standard output is one event as JSON, checked
// with Python's json module (json_lines_check.py) against what the simulator sent: the seeded
// demo stream, regenerated here from the simulator's own generator, and a published event with
// every property type, the extreme 64-bit values, text that needs escaping or repair and an
// embedded message. Everything else the tool prints goes to standard error.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e2e_harness.hpp"
#include "events.hpp"
#include "temp_file.hpp"

namespace e2e {
namespace {

// The demo stream's server name and seed, as the simulator is started here.
constexpr const char* kServer = "zarnsim";
constexpr std::uint64_t kSeed = 7;
// Two rounds of the demo's twelve kinds of event.
constexpr int kDemoEvents = 24;

std::string checkerPath() {
    return ZARN_SOURCE_DIR "/tests/e2e/json_lines_check.py";
}

using zarntest::TempFile;

// Runs the Python checker on the tool's output and the expected objects (one per line). Fails
// the test with the checker's report, or with why it could not run.
void expectPythonAgrees(const std::string& output, const std::string& expected) {
    ASSERT_EQ(std::system("python3 -c 'import json, struct' > /dev/null 2>&1"), 0)
        << "this test needs python3 with its json module (scripts/deps.sh installs python3)";
    const TempFile actualFile(output);
    const TempFile expectedFile(expected);
    ASSERT_FALSE(actualFile.path().empty() || expectedFile.path().empty()) << "cannot write the files to compare";
    const std::string command =
        "python3 " + checkerPath() + " " + actualFile.path() + " " + expectedFile.path() + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr) << command;
    std::string report;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) report.append(buf, n);
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report << "\noutput:\n" << output;
}

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

const char* typeName(zarnsim::Value::Type type) {
    using T = zarnsim::Value::Type;
    switch (type) {
        case T::kNull: return "null";
        case T::kBool: return "boolean";
        case T::kByte: return "byte";
        case T::kWchar: return "wchar";
        case T::kShort: return "short";
        case T::kInt: return "int";
        case T::kLong: return "long";
        case T::kFloat: return "float";
        case T::kDouble: return "double";
        case T::kString: return "string";
        case T::kBytes: return "bytes";
        default: return "?";
    }
}

// The demo's byte values: fixed, so given here in Base64 (as Python's base64 module makes them).
std::string base64Of(const std::string& raw) {
    static const std::map<std::string, std::string> known = {{std::string("\x7f\x00\x10\x20\x30", 5), "fwAQIDA="}};
    const auto it = known.find(raw);
    return it != known.end() ? it->second : "unknown bytes in the demo stream";
}

void writeValue(Writer& w, const zarnsim::Value& v) {
    using T = zarnsim::Value::Type;
    w.StartObject();
    w.Key("type");
    w.String(typeName(v.type));
    w.Key("value");
    switch (v.type) {
        case T::kNull: w.Null(); break;
        case T::kBool: w.Bool(v.integer != 0); break;
        case T::kByte:
        case T::kWchar:
        case T::kShort:
        case T::kInt:
        case T::kLong: w.Int64(v.integer); break;
        case T::kFloat:
        case T::kDouble: w.Double(v.real); break;
        case T::kString: w.String(v.text.c_str(), static_cast<rapidjson::SizeType>(v.text.size())); break;
        case T::kBytes: w.String(base64Of(v.text).c_str()); break;
        default: w.Null(); break;
    }
    w.EndObject();
}

// The application message the simulator embeds (number 0 of its kind), as its JSON object.
std::string appMessage(zarnsim::BodyKind kind, std::int64_t timestamp) {
    using K = zarnsim::BodyKind;
    const bool isOrder = kind == K::kMap || kind == K::kBytes || kind == K::kObject;
    static const std::map<K, std::pair<const char*, const char*>> kinds = {
        {K::kMap,
         {"map", R"({"customer":{"type":"string","value":"alice"},"items":{"type":"int","value":1},)"
                 R"("total":{"type":"double","value":1234.5},"paid":{"type":"boolean","value":true},)"
                 R"("grade":{"type":"wchar","value":65},"token":{"type":"bytes","value":"AQIDBA=="},)"
                 R"("lots":{"type":"long_array","value":[100,200,300]}})"}},
        {K::kText, {"text", R"("quote 1: emea 101.25/101.50")"}},
        {K::kBytes, {"bytes", R"("AAAAAAAFb3JkZXJARUAAAAAAAA==")"}},
        {K::kStream,
         {"stream", R"([{"type":"string","value":"emea"},{"type":"int","value":0},)"
                    R"({"type":"double","value":101.25},{"type":"boolean","value":true}])"}},
        {K::kObject, {"object", R"("rO0ABXQABW9yZGVy")"}},
        {K::kPlain, {"message", nullptr}},
    };
    const auto& [name, body] = kinds.at(kind);
    std::string text = std::string(R"({"kind":")") + name + R"(","header":{"destination":{"type":")" +
                       (isOrder ? "queue" : "topic") + R"(","name":")" + (isOrder ? "orders" : "prices") +
                       R"("},"deliveryMode":"persistent","priority":0,"messageId":"ID:ZARNSIM.APP.1",)"
                       R"("correlationId":"corr-0","type":")" +
                       (isOrder ? "order" : "quote") + R"(","timestamp":)" + std::to_string(timestamp) +
                       R"(,"deliveryTime":0,"redelivered":false},"properties":{)"
                       R"("express":{"type":"boolean","value":true},"flags":{"type":"byte","value":0},)"
                       R"("level":{"type":"short","value":1},"qty":{"type":"int","value":1},)"
                       R"("orderId":{"type":"long","value":700000},"discount":{"type":"float","value":0.0},)"
                       R"("price":{"type":"double","value":99.5},"region":{"type":"string","value":"emea"}})";
    if (body != nullptr) text += std::string(R"(,"body":)") + body;
    return text + "}";
}

// The JSON object the tool should print for a simulator event (without "time").
std::string expectedObject(const zarnsim::Event& e) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    w.Key("topic");
    w.String(e.topic.c_str());
    w.Key("timestamp");
    w.Int64(e.timestamp);
    w.Key("messageId");
    w.String(e.messageId.c_str());
    w.Key("properties");
    w.StartObject();
    for (const zarnsim::Field& f : e.props) {
        w.Key(f.name.c_str());
        writeValue(w, f.value);
    }
    w.EndObject();
    if (e.embed) {
        const std::string message = appMessage(*e.embed, e.timestamp);
        w.Key("message");
        w.RawValue(message.c_str(), message.size(), rapidjson::kObjectType);
    }
    w.EndObject();
    return buffer.GetString();
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    for (std::size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
        lines.push_back(text.substr(pos, nl - pos));
    return lines;
}

class JsonOutputTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (tool_) tool_->stop();
    }

    void startMonitor(const std::vector<std::string>& args) {
        std::vector<std::string> all{"-server", sim_.url(), "-user", "admin", "-password", "secret", "-json"};
        all.insert(all.end(), args.begin(), args.end());
        tool_ = std::make_unique<Monitor>();
        ASSERT_TRUE(tool_->start(all)) << "zarnmonitor did not start";
    }

    // Standard error as it must read after the banner, with the subscription line.
    void expectTextOnStandardError(const std::string& afterSubscription) {
        std::string rest;
        EXPECT_TRUE(splitBanner(tool_->stderrText(), &rest)) << tool_->stderrText();
        EXPECT_EQ(rest, "Created monitor on $sys.monitor.>\n\n" + afterSubscription);
    }

    Simulator sim_;
    std::unique_ptr<Monitor> tool_;
};

// Bugs caught: a line that is no JSON or holds more than one event; a property's type or value
// not what was sent (a long rounded, a float's digits, a wchar as text); the embedded message's
// kind, header, properties or body wrong for any of the six kinds; the banner or the
// subscription lines on standard output.
TEST_F(JsonOutputTest, DemoStreamMatchesWhatTheSimulatorSent) {
    ASSERT_TRUE(sim_.start({"--demo", "100", "--seed", std::to_string(kSeed)})) << "zarnsim did not start";
    startMonitor({"-m", ">", "-count", std::to_string(kDemoEvents)});
    ASSERT_EQ(tool_->waitExit(), 0) << tool_->stderrText();
    const std::string output = tool_->stdoutText();
    const std::vector<std::string> lines = linesOf(output);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kDemoEvents)) << output;

    // Each line names its place in the stream ("ID:zarnsim.DEMO.<n>") and the time it was sent;
    // the generator, given that time, makes the same event again.
    zarnsim::DemoGenerator generator(kServer, kSeed);
    std::uint64_t generated = 0;
    std::string expected;
    for (const std::string& line : lines) {
        rapidjson::Document doc;
        doc.Parse(line.c_str());
        ASSERT_FALSE(doc.HasParseError()) << line;
        ASSERT_TRUE(doc.IsObject() && doc.HasMember("messageId") && doc["messageId"].IsString() &&
                    doc.HasMember("timestamp") && doc["timestamp"].IsInt64())
            << line;
        const std::string id = doc["messageId"].GetString();
        const std::string lead = std::string("ID:") + kServer + ".DEMO.";
        ASSERT_EQ(id.rfind(lead, 0), 0u) << "not an event of the demo stream: " << line;
        const std::uint64_t number = std::stoull(id.substr(lead.size()));
        ASSERT_GT(number, generated) << "events out of order: " << line;
        while (generated + 1 < number) {
            generator.next(0);
            ++generated;
        }
        expected += expectedObject(generator.next(doc["timestamp"].GetInt64())) + "\n";
        ++generated;
    }
    expectPythonAgrees(output, expected);
    expectTextOnStandardError("");
}

// Bugs caught: 64-bit extremes rounded, a float or double that does not read back as sent,
// non-finite values written as bare words (no JSON), control characters or a quote written raw,
// invalid UTF-8 passed on, byte arrays not in Base64, a null property dropped.
TEST_F(JsonOutputTest, EveryPropertyTypeMatchesWhatWasPublished) {
    ASSERT_TRUE(sim_.start()) << "zarnsim did not start";
    startMonitor({"-m", ">", "-count", "1"});
    ASSERT_EQ(sim_.reply("wait consumers 1 " + Simulator::waitMs()), "ok wait consumers") << tool_->stderrText();
    ASSERT_EQ(sim_.reply("publish $sys.monitor.types.all b:bool=true by:byte=-128 w:wchar=65535 sh:short=-32768 "
                         "i:int=-2147483648 lmax:long=0x7fffffffffffffff lmin:long=-9223372036854775808 "
                         "f:float=0.1 fnan:float=nan d:double=0.1 dbig:double=1e308 dinf:double=-inf "
                         "s:string=\"say \\\"hi\\\" \\\\ \\n\" esc:string=\"\x1b[31mred\x7f\" "
                         "bad:string=\"ab\xff" "c\" raw:bytes=00ff10 n:null= --embed=text "
                         "--timestamp=1636456653456 --id=ID:TYPES.1"),
              "ok publish 1");
    ASSERT_EQ(tool_->waitExit(), 0) << tool_->stderrText();
    const std::string expected =
        R"({"topic":"$sys.monitor.types.all","timestamp":1636456653456,"messageId":"ID:TYPES.1","properties":{)"
        R"("server":{"type":"string","value":"zarnsim"},"b":{"type":"boolean","value":true},)"
        R"("by":{"type":"byte","value":-128},"w":{"type":"wchar","value":65535},)"
        R"("sh":{"type":"short","value":-32768},"i":{"type":"int","value":-2147483648},)"
        R"("lmax":{"type":"long","value":9223372036854775807},"lmin":{"type":"long","value":-9223372036854775808},)"
        R"("f":{"type":"float","value":0.1},"fnan":{"type":"float","value":"NaN"},)"
        R"("d":{"type":"double","value":0.1},"dbig":{"type":"double","value":1e308},)"
        R"("dinf":{"type":"double","value":"-Infinity"},"s":{"type":"string","value":"say \"hi\" \\ \n"},)"
        R"("esc":{"type":"string","value":"\u001b[31mred\u007f"},"bad":{"type":"string","value":"ab\ufffdc"},)"
        R"("raw":{"type":"bytes","value":"AP8Q"},"n":{"type":"null","value":null}},"message":)" +
        appMessage(zarnsim::BodyKind::kText, 1636456653456LL) + "}\n";
    expectPythonAgrees(tool_->stdoutText(), expected);
    // Whatever a reader makes of it, the line itself carries no control character and no byte
    // outside ASCII.
    for (const char c : tool_->stdoutText()) {
        EXPECT_TRUE((c >= 0x20 && c <= 0x7e) || c == '\n') << static_cast<int>(static_cast<unsigned char>(c));
    }
}

// Bugs caught: the final loss's message written on standard output among the JSON lines, or
// the loss not ending the tool with its status.
TEST_F(JsonOutputTest, FinalLossIsReportedOnStandardError) {
    ASSERT_TRUE(sim_.start()) << "zarnsim did not start";
    startMonitor({"-m", ">"});
    ASSERT_EQ(sim_.reply("wait consumers 1 " + Simulator::waitMs()), "ok wait consumers") << tool_->stderrText();
    ASSERT_EQ(sim_.reply("publish $sys.monitor.x.y n:int=1"), "ok publish 1");
    ASSERT_TRUE(tool_->awaitOutput([&] { return !linesOf(tool_->stdoutText()).empty(); })) << tool_->stderrText();
    sim_.kill();
    EXPECT_EQ(tool_->waitExit(), 255);
    const std::vector<std::string> lines = linesOf(tool_->stdoutText());
    ASSERT_EQ(lines.size(), 1u) << tool_->stdoutText();
    EXPECT_EQ(lines[0].rfind(R"({"time":")", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(R"("topic":"$sys.monitor.x.y")"), std::string::npos) << lines[0];
    expectTextOnStandardError("\nDisconnected from the server.\n");
}

}  // namespace
}  // namespace e2e
