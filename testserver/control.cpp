// Line commands of the control channel and the publish syntax. Thread: the caller's (one at a
// time); every effect goes through Simulator's public methods.
#include "control.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace zarnsim {
namespace {

// Used by "wait" when its optional milliseconds argument is left out.
constexpr std::chrono::milliseconds kDefaultWait{10000};
// Used by "flow" when it is given no timeout.
constexpr std::chrono::milliseconds kDefaultFlowWait{5000};

// Wall-clock milliseconds since the Unix epoch. It is the default event timestamp, and it is the
// value "async" sends as svrutc when given "now" or when the command has no arguments.
std::int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Writes *out only when the whole text is a base-10 integer inside [lo, hi]; on failure *out is
// untouched. More than 20 characters, a trailing non-digit such as "12ms", or a value strtoll
// reports as out of range all give false. This lets callers pass INT64_MIN..INT64_MAX without a
// clamped result slipping through.
bool toInt(const std::string& text, std::int64_t lo, std::int64_t hi, std::int64_t* out) {
    if (text.empty() || text.size() > 20) return false;
    char* end = nullptr;
    // strtoll sets errno only on overflow, so it is cleared first to tell a real overflow from a
    // leftover error.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Reads the "key=value" words after the positional ones; false on a word of another shape or key.
bool keyValues(const std::vector<std::string>& args, std::size_t from, const std::vector<std::string>& keys,
               std::vector<std::string>* values, std::string* error) {
    // Every key starts as an empty string, which callers read as "not given". An explicit "desc="
    // therefore looks the same as leaving desc out.
    values->assign(keys.size(), {});
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::size_t eq = args[i].find('=');
        bool known = false;
        // A word without '=' never enters the key search and is rejected as unknown.
        for (std::size_t k = 0; eq != std::string::npos && k < keys.size(); ++k) {
            // Both the prefix and its length must match, so "desc=x" fills desc while "descr=x"
            // and "des=x" are rejected. A key given twice keeps its last value.
            if (args[i].compare(0, eq, keys[k]) == 0 && eq == keys[k].size()) {
                (*values)[k] = args[i].substr(eq + 1);
                known = true;
            }
        }
        if (!known) {
            *error = "unexpected argument '" + args[i] + "'";
            return false;
        }
    }
    return true;
}

// Name of a message type for replies, falling back to its number when the library has no name for
// it.
std::string typeWord(int type) {
    const char* name = qen::msgTypeName(type);
    return name != nullptr ? name : std::to_string(type);
}

}  // namespace

// Characters are gathered into cur, and a token closes at each blank outside quotes. A quoted part
// joins whatever touches it on either side, so a"b c"d becomes the single token "ab cd".
bool tokenize(std::string_view line, std::vector<std::string>* tokens, std::string* error) {
    tokens->clear();
    std::string cur;
    bool inToken = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char ch = line[i];
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
            // Consecutive blanks add nothing, since only an open token is pushed.
            if (inToken) tokens->push_back(std::move(cur));
            cur.clear();
            inToken = false;
            continue;
        }
        // Set before the quote check so that a bare "" still produces an empty token.
        inToken = true;
        if (ch != '"') {
            cur += ch;
            continue;
        }
        bool closed = false;
        for (++i; i < line.size(); ++i) {
            if (line[i] == '"') {
                closed = true;
                break;
            }
            // Escapes work only inside quotes. A backslash that ends the line is kept as a literal
            // character, and outside quotes a backslash is copied as is.
            if (line[i] == '\\' && i + 1 < line.size()) {
                const char next = line[++i];
                cur += next == 'n' ? '\n' : next;
                continue;
            }
            cur += line[i];
        }
        // On this error *tokens keeps the tokens finished before the quote.
        if (!closed) {
            *error = "unterminated quote";
            return false;
        }
    }
    // Flushes a token that runs to the end of the line.
    if (inToken) tokens->push_back(std::move(cur));
    return true;
}

// "DEPTH:BYTES" of --nested: 1 to 1000 levels around a string of at most 64 MiB.
bool parseNested(const std::string& value, Event* e) {
    // Splits at the first colon, so "3:1024" gives depth 3 and 1024 bytes. A missing colon, a
    // depth outside 1..1000 or a size above 64 MiB (67108864) gives false and leaves *e unchanged,
    // because nothing is stored until both parts parse.
    const std::size_t colon = value.find(':');
    std::int64_t depth = 0;
    std::int64_t bytes = 0;
    if (colon == std::string::npos || !toInt(value.substr(0, colon), 1, 1000, &depth) ||
        !toInt(value.substr(colon + 1), 0, 64LL << 20, &bytes))
        return false;
    e->nestDepth = static_cast<int>(depth);
    e->nestBytes = static_cast<std::size_t>(bytes);
    return true;
}

bool parsePublish(const std::vector<std::string>& args, const std::string& server, std::int64_t nowMs, Event* out,
                  std::string* error) {
    if (args.empty()) {
        *error = "publish needs a topic";
        return false;
    }
    Event e;
    e.topic = args[0];
    e.timestamp = nowMs;
    // Each word after the topic is either an option starting with "--" or a property, in any
    // order. A property named twice is kept twice.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.rfind("--", 0) == 0) {
            const std::size_t eq = a.find('=');
            const std::string key = a.substr(0, eq);
            // A word without '=' gets an empty value, and every option below rejects that, so
            // "--embed" alone is a bad option.
            const std::string value = eq == std::string::npos ? "" : a.substr(eq + 1);
            // An option is taken only when its value parses; an unparsable value or an unknown
            // option falls through to the error branch. --timestamp replaces nowMs, and --nested
            // and --embed may both be given.
            if (key == "--embed" && bodyKindFromName(value)) {
                e.embed = bodyKindFromName(value);
            } else if (key == "--timestamp" && toInt(value, 0, INT64_MAX, &e.timestamp)) {
            } else if (key == "--id" && !value.empty()) {
                e.messageId = value;
            } else if (key == "--nested" && parseNested(value, &e)) {
            } else {
                *error = "bad option '" + a + "'";
                return false;
            }
            continue;
        }
        const std::size_t colon = a.find(':');
        // The '=' is searched for only after the colon. The name therefore stops at the first
        // colon, while the value may contain ':' or '='. For example, "qty:int=5" gives name
        // "qty", type "int" and value "5".
        const std::size_t eq = colon == std::string::npos ? std::string::npos : a.find('=', colon);
        // An empty name (":int=5") is refused here; an empty type or value is left to the type and
        // value parsers.
        if (colon == 0 || colon == std::string::npos || eq == std::string::npos) {
            *error = "expected name:type=value, got '" + a + "'";
            return false;
        }
        const auto type = valueTypeFromName(std::string_view(a).substr(colon + 1, eq - colon - 1));
        if (!type) {
            *error = "unknown type in '" + a + "'";
            return false;
        }
        Field f{a.substr(0, colon), {}};
        if (!parseValue(*type, std::string_view(a).substr(eq + 1), &f.value, error)) return false;
        e.props.push_back(std::move(f));
    }
    // A caller-given server property is kept; otherwise the simulator's name is inserted ahead of
    // all other properties.
    if (findField(e.props, "server") == nullptr) e.props.insert(e.props.begin(), {"server", Value::string(server)});
    *out = std::move(e);
    return true;
}

// Most commands check their own argument count, and a wrong count falls through to the final
// "unknown command" error rather than a usage message. A reply is one line "ok CMD [rest]" or
// "error WHY". Listing commands instead send one line per item and then "ok NAME COUNT".
std::vector<std::string> Control::execute(const std::string& line, bool* quit) {
    std::vector<std::string> args;
    std::string error;
    if (!tokenize(line, &args, &error)) return {"error " + error};
    // Blank lines and lines whose first token starts with '#' get no reply. An empty first token
    // ("") has '\0' there, so it goes on to be an unknown command.
    if (args.empty() || args[0][0] == '#') return {};
    const std::string cmd = args[0];
    // From here args holds only the arguments, so the positions passed to the helpers below count
    // from the first argument.
    args.erase(args.begin());
    auto fail = [](const std::string& why) { return std::vector<std::string>{"error " + why}; };
    auto ok = [&](const std::string& rest = "") {
        return std::vector<std::string>{"ok " + cmd + (rest.empty() ? "" : " " + rest)};
    };
    // Optional timeout at position at. When absent it is otherwise; when present it must be the
    // last argument and lie in 0..3600000 ms.
    auto timeoutArg = [&](std::size_t at, std::chrono::milliseconds otherwise, std::chrono::milliseconds* out) {
        std::int64_t ms = 0;
        if (args.size() <= at) {
            *out = otherwise;
            return true;
        }
        if (args.size() > at + 1 || !toInt(args[at], 0, 3600000, &ms)) return false;
        *out = std::chrono::milliseconds(ms);
        return true;
    };
    // Reads a required error code at position at, then optional desc= and cause= words after it;
    // missing ones stay empty. It fills error so the caller can add its usage text.
    auto errorReply = [&](std::size_t at, ErrorReply* out) {
        std::int64_t err = 0;
        if (args.size() <= at || !toInt(args[at], INT32_MIN, INT32_MAX, &err)) {
            error = "expected an error code";
            return false;
        }
        std::vector<std::string> kv;
        if (!keyValues(args, at + 1, {"desc", "cause"}, &kv, &error)) return false;
        *out = ErrorReply{static_cast<std::int32_t>(err), kv[0], kv[1]};
        return true;
    };
    // Leaves *type alone when the text names no known request type.
    auto typeArg = [&](std::size_t at, int* type) {
        if (args.size() <= at) return false;
        const auto t = msgTypeFromText(args[at]);
        if (t) *type = *t;
        return t.has_value();
    };

    // The reply number is what Simulator::publish returns; a negative one means failure, with
    // error set.
    if (cmd == "publish") {
        Event e;
        if (!parsePublish(args, sim_.options().name, nowMillis(), &e, &error)) return fail(error);
        const int n = sim_.publish(e, &error);
        if (n < 0) return fail(error);
        return ok(std::to_string(n));
    }
    if (cmd == "enqueue") {
        Event e;
        if (!parsePublish(args, sim_.options().name, nowMillis(), &e, &error)) return fail(error);
        // The check comes after parsing, so a malformed --embed is reported as a bad option before
        // this refusal.
        if (e.embed) return fail("a queue message carries no copy (no --embed)");
        const int n = sim_.enqueue(std::move(e), &error);
        if (n < 0) return fail(error);
        return ok(std::to_string(n));
    }
    if (cmd == "queues" && args.empty()) {
        std::vector<std::string> out;
        for (const auto& [name, depth] : sim_.queues()) {
            out.push_back("queue " + name + " ready=" + std::to_string(depth.ready) +
                          " unacked=" + std::to_string(depth.unacknowledged));
        }
        // out.size() is taken before the final line is added, so it counts only the item lines.
        out.push_back("ok queues " + std::to_string(out.size()));
        return out;
    }
    if (cmd == "acks" && args.empty()) {
        std::vector<std::string> out;
        for (const AckRecord& a : sim_.acknowledgements()) out.push_back(formatAck(a));
        out.push_back("ok acks " + std::to_string(out.size()));
        return out;
    }
    if (cmd == "drop" && args.empty()) return ok(std::to_string(sim_.dropClients()));
    if ((cmd == "silent" || cmd == "resume") && args.empty()) {
        sim_.setSilent(cmd == "silent");
        return ok();
    }
    if (cmd == "demo" && args.size() == 1 && (args[0] == "pause" || args[0] == "go")) {
        sim_.pauseDemo(args[0] == "pause");
        return ok();
    }
    if (cmd == "badmagic" && args.empty()) return ok(std::to_string(sim_.sendBadMagic()));
    if (cmd == "flow") {
        std::chrono::milliseconds wait{};
        // An extra argument or a timeout outside 0..3600000 ms gives the usage message.
        if (!timeoutArg(0, kDefaultFlowWait, &wait)) return fail("usage: flow [TIMEOUT_MS]");
        const FlowResult r = sim_.sendFlowRequest(wait);
        return ok("sent=" + std::to_string(r.sent) + " answered=" + std::to_string(r.answered));
    }
    if (cmd == "async") {
        std::vector<std::string> kv;
        // Both keys are optional, and a word of any other shape is an error.
        if (!keyValues(args, 0, {"ctrc", "svrutc"}, &kv, &error)) return fail(error);
        std::optional<std::int16_t> ctrc;
        std::optional<std::int64_t> svrutc;
        std::int64_t v = 0;
        if (!kv[0].empty()) {
            if (!toInt(kv[0], INT16_MIN, INT16_MAX, &v)) return fail("bad ctrc");
            ctrc = static_cast<std::int16_t>(v);
        }
        // svrutc becomes the current time for svrutc=now and also when "async" has no arguments at
        // all. With only ctrc given it stays unset.
        if (kv[1] == "now" || (args.empty())) {
            svrutc = nowMillis();
        } else if (!kv[1].empty()) {
            // Any 64-bit value is accepted, negative ones included.
            if (!toInt(kv[1], INT64_MIN, INT64_MAX, &v)) return fail("bad svrutc");
            svrutc = v;
        }
        return ok(std::to_string(sim_.sendAsyncCommand(ctrc, svrutc)));
    }
    if (cmd == "refuse-login") {
        ErrorReply e;
        if (!errorReply(0, &e)) return fail(error + " (usage: refuse-login ERR [desc=TEXT] [cause=TEXT])");
        sim_.refuseNextLogin(e);
        return ok();
    }
    // The three commands share the type word. Only "fail" takes an error code and desc/cause after
    // it; the other two accept nothing more.
    if (cmd == "fail" || cmd == "noreply" || cmd == "close-on") {
        int type = 0;
        if (!typeArg(0, &type)) return fail("unknown request type");
        ScriptedAction action;
        if (cmd == "fail") {
            if (!errorReply(1, &action.error)) return fail(error + " (usage: fail TYPE ERR [desc=TEXT] [cause=TEXT])");
        } else if (args.size() != 1) {
            return fail("usage: " + cmd + " TYPE");
        }
        action.kind = cmd == "fail" ? ScriptedAction::Kind::kError
                      : cmd == "noreply" ? ScriptedAction::Kind::kNoReply
                                         : ScriptedAction::Kind::kClose;
        sim_.scriptNext(type, action);
        // The reply echoes the type by name, so the caller sees how the word was understood.
        return ok(typeWord(type));
    }
    if (cmd == "standby" && args.size() == 1 && (args[0] == "on" || args[0] == "off")) {
        sim_.setStandby(args[0] == "on");
        return ok(args[0]);
    }
    if (cmd == "short-opening" && args.size() == 1) {
        std::int64_t n = -1;
        // "off" is passed on as -1; a number must lie in 0..11.
        if (args[0] != "off" && !toInt(args[0], 0, 11, &n)) return fail("usage: short-opening 0..11|off");
        sim_.setShortOpening(static_cast<int>(n));
        return ok(args[0]);
    }
    if (cmd == "requests") {
        int type = 0;
        // Without a type, 0 selects every recorded request. With a type, only requests of that
        // type are listed and counted.
        if (!args.empty() && (args.size() > 1 || !typeArg(0, &type))) return fail("usage: requests [TYPE]");
        std::vector<std::string> out;
        for (const RecordedRequest& r : sim_.requests())
            if (type == 0 || r.type == type) out.push_back(formatRequest(r));
        out.push_back("ok requests " + std::to_string(out.size()));
        return out;
    }
    if (cmd == "transports" && args.empty()) {
        std::vector<std::string> out;
        for (const ClientTransport& t : sim_.transports()) out.push_back(formatTransport(t));
        out.push_back("ok transports " + std::to_string(out.size()));
        return out;
    }
    if (cmd == "clear-requests" && args.empty()) {
        sim_.clearRequests();
        return ok();
    }
    if (cmd == "status" && args.empty()) {
        const SimulatorStatus s = sim_.status();
        return ok("clients=" + std::to_string(s.clients) + " consumers=" + std::to_string(s.consumers) +
                  " published=" + std::to_string(s.published) + " delivered=" + std::to_string(s.delivered));
    }
    // Three forms share one if-chain, and each condition both checks the shape and parses into n,
    // wait and type. A branch that fails midway falls to the next form and finally to the usage
    // error.
    if (cmd == "wait" && !args.empty()) {
        std::int64_t n = 0;
        std::chrono::milliseconds wait{};
        bool done = false;
        if ((args[0] == "clients" || args[0] == "consumers") && args.size() >= 2 && toInt(args[1], 0, 1000000, &n) &&
            timeoutArg(2, kDefaultWait, &wait)) {
            done = args[0] == "clients" ? sim_.waitForClients(static_cast<int>(n), wait)
                                        : sim_.waitForConsumers(static_cast<int>(n), wait);
        } else if (int type = 0; args[0] == "requests" && args.size() >= 3 && typeArg(1, &type) &&
                                 toInt(args[2], 0, 1000000, &n) && timeoutArg(3, kDefaultWait, &wait)) {
            done = sim_.waitForRequests(type, static_cast<int>(n), wait);
        } else if (std::int64_t unacked = 0; args[0] == "queue" && args.size() >= 4 &&
                                             toInt(args[2], 0, 1000000, &n) && toInt(args[3], 0, 1000000, &unacked) &&
                                             timeoutArg(4, kDefaultWait, &wait)) {
            // Waits until the named queue reaches the given ready and unacknowledged counts.
            done = sim_.waitForQueue(args[1], {static_cast<int>(n), static_cast<int>(unacked)}, wait);
        } else {
            return fail("usage: wait clients|consumers N [MS] | wait requests TYPE N [MS] | "
                        "wait queue NAME READY UNACKED [MS]");
        }
        // The reply names what was waited for, e.g. "ok wait clients".
        return done ? ok(args[0]) : fail("timeout");
    }
    if (cmd == "role" && args.empty()) {
        // One line in its own shape: "ok role=active peer=none".
        const char* peer = sim_.peerConnected() ? "connected" : "none";
        return {std::string("ok role=") + roleName(sim_.role()) + " peer=" + peer};
    }
    // Unlike "wait", this command takes its timeout as a timeout= word, defaulting to
    // kDefaultWait.
    if (cmd == "wait-role" && !args.empty() && (args[0] == "active" || args[0] == "standby")) {
        std::vector<std::string> kv;
        std::int64_t ms = kDefaultWait.count();
        if (!keyValues(args, 1, {"timeout"}, &kv, &error))
            return fail(error + " (usage: wait-role active|standby [timeout=MS])");
        // "timeout=" with an empty value counts as not given.
        if (!kv[0].empty() && !toInt(kv[0], 0, 3600000, &ms)) return fail("bad timeout");
        const Role role = args[0] == "active" ? Role::kActive : Role::kStandby;
        return sim_.waitForRole(role, std::chrono::milliseconds(ms)) ? ok(args[0]) : fail("timeout");
    }
    if (cmd == "wait-peer") {
        std::vector<std::string> kv;
        std::int64_t ms = kDefaultWait.count();
        if (!keyValues(args, 0, {"timeout"}, &kv, &error))
            return fail(error + " (usage: wait-peer [timeout=MS])");
        if (!kv[0].empty() && !toInt(kv[0], 0, 3600000, &ms)) return fail("bad timeout");
        return sim_.waitForPeer(std::chrono::milliseconds(ms)) ? ok() : fail("timeout");
    }
    // The simulator supplies the reason when a failover cannot be done.
    if (cmd == "failover" && args.empty()) {
        std::string why;
        return sim_.failover(&why) ? ok() : fail(why);
    }
    if (cmd == "refuse-resume") {
        std::vector<std::string> kv;
        // The error code is 1 when err= is left out.
        std::int64_t err = 1;
        const char* usage = " (usage: refuse-resume [err=N] [desc=TEXT] cause=TEXT)";
        if (!keyValues(args, 0, {"err", "desc", "cause"}, &kv, &error)) return fail(error + usage);
        if (!kv[0].empty() && !toInt(kv[0], INT32_MIN, INT32_MAX, &err))
            return fail(std::string("bad err") + usage);
        // The cause is what makes the client give up rather than try its next server.
        if (kv[2].empty()) return fail(std::string("a cause is needed") + usage);
        sim_.refuseNextResume({static_cast<std::int32_t>(err), kv[1], kv[2]});
        return ok();
    }
    // Lists only the command words; a new command branch needs its word added here too.
    if (cmd == "help") {
        return ok("publish enqueue queues acks drop silent resume demo badmagic flow async refuse-login fail noreply "
                  "close-on standby short-opening requests transports clear-requests status wait role wait-role "
                  "wait-peer failover refuse-resume quit");
    }
    // *quit is set nowhere else; the caller decides what to do with it.
    if (cmd == "quit") {
        *quit = true;
        return ok();
    }
    return fail("unknown command or arguments: '" + cmd + "' (try help)");
}

}  // namespace zarnsim
