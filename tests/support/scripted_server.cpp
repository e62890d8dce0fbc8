// The scripted server's loop-thread side (record, script, answer) and its test-thread controls.
// Lock: lock_ guards what was seen and the scripts; it is never held while a script runs or while
// waiting for the loop.
#include "scripted_server.hpp"

#include <algorithm>
#include <utility>

#include "protocol.hpp"

namespace zarntest {

namespace {

using qen::MsgType;
using qen::typeCode;

}  // namespace

std::size_t Seen::count(int type) const {
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(), [type](const Request& r) { return r.type == type; }));
}

bool Seen::hasFrame(const Bytes& frame) const {
    return std::find(frames.begin(), frames.end(), frame) != frames.end();
}

ScriptedServer::ScriptedServer(Options options)
    : options_(options), nextSession_(options.firstSessionId), nextConsumer_(options.firstConsumerId) {}

ScriptedServer::~ScriptedServer() { stop(); }

int ScriptedServer::start(zarnsim::HandshakeOptions opening) {
    if (loop_) {
        error_ = "already started";
        return -1;
    }
    zarnsim::FrameHandler& handler = *this;  // a private base: convert where it is accessible
    loop_ = std::make_unique<zarnsim::NetLoop>(handler, opening);
    return loop_->start(0, &error_);
}

void ScriptedServer::stop() {
    if (loop_) loop_->stop();
}

int ScriptedServer::port() const { return loop_ ? loop_->port() : -1; }

void ScriptedServer::onEveryFrame(FrameScript script) {
    std::scoped_lock lock(lock_);
    frameScript_ = std::move(script);
}

void ScriptedServer::script(int type, RequestScript answer) {
    std::scoped_lock lock(lock_);
    scripts_[type] = std::move(answer);
}

Fields ScriptedServer::loginFields() const {
    return {{"version", Value::string("10.1.0")},
            {"major", Value::shortInt(10)},
            {"minor", Value::shortInt(1)},
            {"update", Value::shortInt(0)},
            {"conid", Value::int64(options_.connectionId)}};
}

void ScriptedServer::onLoop(const std::function<void()>& task) {
    if (loop_) loop_->call(task);
}

void ScriptedServer::sendToClients(const Bytes& bytes, AfterSend then) {
    onLoop([&] {
        loop_->forEachClient([&](zarnsim::Client& c) {
            if (!bytes.empty()) loop_->send(c, bytes);
            if (then == AfterSend::kCloseAfterFlush) loop_->closeClient(c, true);
        });
    });
}

void ScriptedServer::dropClients() {
    onLoop([&] { loop_->forEachClient([&](zarnsim::Client& c) { loop_->closeClient(c, false); }); });
}

void ScriptedServer::setSilent(bool silent) {
    onLoop([&] { loop_->setSilent(silent); });
}

Seen ScriptedServer::seen() const {
    std::scoped_lock lock(lock_);
    return seen_;
}

std::vector<Request> ScriptedServer::received(int type) const {
    std::scoped_lock lock(lock_);
    std::vector<Request> out;
    std::copy_if(seen_.requests.begin(), seen_.requests.end(), std::back_inserter(out),
                 [type](const Request& r) { return r.type == type; });
    return out;
}

bool ScriptedServer::waitFor(int type, std::size_t n) const {
    return waitUntil([&](const Seen& s) { return s.count(type) >= n; });
}

// ---- loop thread ----------------------------------------------------------------------------------

void ScriptedServer::onOpened(zarnsim::NetLoop&, zarnsim::Client& client) {
    {
        std::scoped_lock lock(lock_);
        seen_.openings.push_back({client.id, client.sslMode, client.clientVersion});
    }
    changed_.notify_all();
}

void ScriptedServer::onClosed(zarnsim::NetLoop&, zarnsim::Client&) {
    {
        std::scoped_lock lock(lock_);
        ++seen_.closed;
    }
    changed_.notify_all();
}

void ScriptedServer::onFrame(zarnsim::NetLoop& loop, zarnsim::Client& client, const std::uint8_t* frame,
                             std::size_t size) {
    Bytes bytes(frame, frame + size);
    // The 9-byte flow response is a frame, never a request.
    Request request;
    std::string why;
    const bool isRequest = size > 8 && frame[8] != typeCode(MsgType::kFlowResponse) &&
                           zarnsim::decodeRequest(frame, size, &request, &why);
    std::size_t index = 0;
    FrameScript frameScript;
    RequestScript requestScript;
    {
        std::scoped_lock lock(lock_);
        index = seen_.frames.size();  // only this thread adds frames
        frameScript = frameScript_;
        if (isRequest) {
            if (auto it = scripts_.find(request.type); it != scripts_.end()) requestScript = it->second;
        }
    }

    // The scripts run before the frame is recorded: a test that waits for a request returns only
    // after its script is done with whatever the test lent it.
    const Bytes raw = frameScript ? frameScript(bytes, index) : Bytes{};
    std::optional<Answer> answer;
    const bool answers = isRequest && request.requestId > 0;  // one-way messages get no answer
    if (answers && requestScript) {
        answer = requestScript(request);
    } else if (answers && options_.unscripted == Unscripted::kAnswer) {
        answer = defaultAnswer(request);
    }

    // Recorded before anything is answered: whoever gets a reply finds its request recorded.
    {
        std::scoped_lock lock(lock_);
        seen_.frames.push_back(std::move(bytes));
        if (isRequest) seen_.requests.push_back(request);
    }
    changed_.notify_all();

    if (!raw.empty()) loop.send(client, raw);
    if (!answer) return;
    switch (answer->kind) {
        case Answer::Kind::kNone:
            return;
        case Answer::Kind::kError: {
            Fields fields{{"err", Value::int32(answer->err)}, {"desc", Value::string(answer->desc)}};
            fields.insert(fields.end(), answer->fields.begin(), answer->fields.end());
            loop.send(client, zarnsim::controlFrame(typeCode(MsgType::kResponseErr), request.requestId, fields));
            return;
        }
        case Answer::Kind::kOk:
            // Without fields the writer gives the bare 13-byte reply.
            loop.send(client,
                      zarnsim::controlFrame(typeCode(MsgType::kResponseOk), request.requestId, answer->fields));
            return;
    }
}

Answer ScriptedServer::defaultAnswer(const Request& request) {
    switch (static_cast<MsgType>(request.type)) {
        case MsgType::kInitConnection:
            return Answer::ok(loginFields());
        case MsgType::kInitSession: {
            const std::int64_t id = nextSession_++;
            // Appended, not "S" + ...: GCC 12 reports a false -Wrestrict in that operator+ at -O3.
            return Answer::ok({{"sessid", Value::int64(id)},
                               {"msgid", Value::string(std::string("S").append(std::to_string(id)))}});
        }
        case MsgType::kInitConsumer:
            return Answer::ok({{"consid", Value::int64(nextConsumer_++)}});
        default:
            return Answer::ok();
    }
}

}  // namespace zarntest
