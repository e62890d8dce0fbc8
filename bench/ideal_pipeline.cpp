// ideal_pipeline: the "ideal" ceiling of the end-to-end benchmark, a program of zarnmonitor's own
// shape that does none of its decoding. It logs in and subscribes like zarnmonitor -m ">", then
//
//   reader thread      reads frames through a 32 KiB read-ahead buffer, copies each delivery
//                      into a buffer of its own and queues it for the dispatcher;
//   dispatcher thread  takes the deliveries one at a time and calls the "listener", which
//                      appends to the printer's input array under the hand-off lock and signals
//                      the printer only when it waits;
//   printer thread     swaps the input array into its batch and, for each delivery, writes a
//                      pre-formatted text of the size the tool prints for that event and frees
//                      the delivery, flushing once per batch, as the tool does.
//
// The texts come from a sample of the tool's own output (--sample FILE: the output of a flood
// from its first event on; the flood cycles through a fixed set of events, so delivery k gets
// text k modulo the number of events in the sample), or are synthetic blocks of --event-bytes
// bytes each. Runs until the connection ends or the process is killed, like the tool.
//
//   ideal_pipeline --port PORT (--sample FILE | --event-bytes B) [--user NAME]
//
// Locks: queueLock guards the dispatcher's queue and dispatcherWaiting; handoffLock guards the
// printer's input array and printerWaiting. Neither is held while writing output.
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "wire_client.hpp"

namespace {

using Delivery = std::vector<std::uint8_t>;

// The same read-ahead as the library's link reader.
constexpr std::size_t kReadAhead = 32 * 1024;

std::vector<std::string> texts;

std::mutex queueLock;
std::condition_variable queueCond;
std::deque<std::unique_ptr<Delivery>> queue;
bool dispatcherWaiting = false;
bool readerDone = false;

std::mutex handoffLock;
std::condition_variable handoffCond;
std::vector<std::unique_ptr<Delivery>> printerIn;
bool printerWaiting = false;
bool dispatcherDone = false;

// The link's buffered reader: exactly `size` bytes, false at the end of the connection.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd), buf_(kReadAhead) {}
    bool read(std::uint8_t* out, std::size_t size) {
        while (size > 0) {
            if (mark_ == limit_) {
                if (size >= buf_.size()) return receive(out, size);
                mark_ = limit_ = 0;
                const ssize_t n = recvSome(buf_.data(), buf_.size());
                if (n <= 0) return false;
                limit_ = static_cast<std::size_t>(n);
            }
            const std::size_t take = std::min(size, limit_ - mark_);
            std::memcpy(out, buf_.data() + mark_, take);
            mark_ += take;
            out += take;
            size -= take;
        }
        return true;
    }

private:
    ssize_t recvSome(std::uint8_t* to, std::size_t size) {
        for (;;) {
            const ssize_t n = ::recv(fd_, to, size, 0);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }
    bool receive(std::uint8_t* to, std::size_t size) {
        while (size > 0) {
            const ssize_t n = recvSome(to, size);
            if (n <= 0) return false;
            to += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    int fd_;
    std::vector<std::uint8_t> buf_;
    std::size_t mark_ = 0;
    std::size_t limit_ = 0;
};

// Thread: reader.
void readerLoop(int fd) {
    Reader in(fd);
    std::uint8_t head[zarnbench::kFrameHeader];
    for (;;) {
        if (!in.read(head, sizeof head)) break;
        const std::uint32_t len = qen::readBE32(head);
        if (qen::readBE32(head + 4) != qen::kFrameMagic || len < zarnbench::kFrameHeader) {
            std::fprintf(stderr, "ideal_pipeline: bad frame header\n");
            break;
        }
        if (len == zarnbench::kFrameHeader) continue;  // ping
        auto d = std::make_unique<Delivery>(len);
        std::memcpy(d->data(), head, sizeof head);
        if (!in.read(d->data() + sizeof head, len - sizeof head)) break;
        if (!qen::isDataMsgType((*d)[zarnbench::kFrameHeader])) continue;
        std::scoped_lock lock(queueLock);
        queue.push_back(std::move(d));
        if (dispatcherWaiting) queueCond.notify_one();
    }
    std::scoped_lock lock(queueLock);
    readerDone = true;
    queueCond.notify_one();
}

// Thread: dispatcher. The listener's whole work: an append under the hand-off lock.
void onMessage(std::unique_ptr<Delivery> d) {
    std::scoped_lock lock(handoffLock);
    printerIn.push_back(std::move(d));
    if (printerWaiting) handoffCond.notify_one();
}

// Thread: dispatcher.
void dispatcherLoop() {
    for (;;) {
        std::unique_ptr<Delivery> d;
        {
            std::unique_lock lock(queueLock);
            while (queue.empty() && !readerDone) {
                dispatcherWaiting = true;
                queueCond.wait(lock);
                dispatcherWaiting = false;
            }
            if (queue.empty()) break;
            d = std::move(queue.front());
            queue.pop_front();
        }
        onMessage(std::move(d));
    }
    std::scoped_lock lock(handoffLock);
    dispatcherDone = true;
    handoffCond.notify_one();
}

// Thread: printer.
void printerLoop() {
    std::vector<std::unique_ptr<Delivery>> batch;
    std::size_t next = 0;
    for (;;) {
        {
            std::unique_lock lock(handoffLock);
            if (printerIn.empty()) {
                if (dispatcherDone) break;
                printerWaiting = true;
                handoffCond.wait(lock);
                printerWaiting = false;
            }
            for (auto& d : printerIn) batch.push_back(std::move(d));
            printerIn.clear();
        }
        for (auto& d : batch) {
            const std::string& text = texts[next++ % texts.size()];
            std::fwrite(text.data(), 1, text.size(), stdout);
            d.reset();
        }
        std::fflush(stdout);
        batch.clear();
    }
}

// Splits a sample of the tool's output into one text per event (each from its header line to
// the next one).
std::vector<std::string> splitSample(const std::string& sample) {
    std::vector<std::string> out;
    std::size_t lineStart = 0;
    std::size_t eventStart = std::string::npos;
    while (lineStart < sample.size()) {
        std::size_t nl = sample.find('\n', lineStart);
        const std::size_t lineEnd = nl == std::string::npos ? sample.size() : nl + 1;
        if (zarnbench::isEventHeader(sample.data() + lineStart, lineEnd - lineStart)) {
            if (eventStart != std::string::npos) out.push_back(sample.substr(eventStart, lineStart - eventStart));
            eventStart = lineStart;
        }
        lineStart = lineEnd;
    }
    if (eventStart != std::string::npos) out.push_back(sample.substr(eventStart));
    return out;
}

// A block of `bytes` bytes shaped like an event: a header line, then property lines.
std::string syntheticText(std::size_t bytes) {
    std::string t = "2026-01-01 00:00:00.000 [zarnsim] $sys.monitor.Q.r.bench\n";
    const std::string line = "    target_dest_name = string:  'bench'\n";
    while (t.size() + line.size() <= bytes) t += line;
    if (t.size() < bytes) t += std::string(bytes - t.size() - 1, ' ') + "\n";
    return t;
}

int usage() {
    std::fprintf(stderr, "usage: ideal_pipeline --port PORT (--sample FILE | --event-bytes B) [--user NAME]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string sampleFile;
    long eventBytes = 0;
    std::string user = "admin";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--port") port = std::atoi(argv[i + 1]);
        else if (arg == "--sample") sampleFile = argv[i + 1];
        else if (arg == "--event-bytes") eventBytes = std::atol(argv[i + 1]);
        else if (arg == "--user") user = argv[i + 1];
        else return usage();
    }
    if (port <= 0 || argc % 2 == 0 || (sampleFile.empty() && eventBytes < 64)) return usage();
    if (!sampleFile.empty()) {
        texts = splitSample(zarnbench::readSmallFile(sampleFile));
        if (texts.empty()) {
            std::fprintf(stderr, "ideal_pipeline: no events in %s\n", sampleFile.c_str());
            return 1;
        }
    } else {
        texts.push_back(syntheticText(static_cast<std::size_t>(eventBytes)));
    }

    zarnbench::WireClient client;
    if (!client.subscribe(port, user)) {
        std::fprintf(stderr, "ideal_pipeline: %s\n", client.error().c_str());
        return 1;
    }
    std::thread printer(printerLoop);
    std::thread dispatcher(dispatcherLoop);
    std::thread reader(readerLoop, client.fd());
    reader.join();
    dispatcher.join();
    printer.join();
    return 0;
}
