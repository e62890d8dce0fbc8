// The TCP transport of a client link: its transport table, socket opening, the opening
// handshake, framing through a 32 KiB read-ahead buffer, the reader thread, writes under
// writeLock, sending under sendLock with the resend modes and sender-side reconnection, the
// shared and per-link pingers. Bytes go in and out through the part's read and write functions,
// which a TLS link replaces; nothing here knows TLS.
//
// Threads: the connecting thread (createSocket, handshake, syncSendRequest), the reader "VELKO QEN
// TCPLink Reader (%s)" once started, senders on any thread, the pingers, and any thread that
// closes the socket to unblock a read (watchdog, checker). Only one thread reads at a time: the
// connecting thread before start, the reader after it.
// Locks, outer to inner: the link's sendLock -> the link's lock -> writeLock -> fdLock.
// shutdownLock guards reader start and stop; localPingerLock the per-link pinger; the shared
// pinger has a list lock and a thread lock of its own (process-wide).
#include "linktcp.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "buf.hpp"
#include "msg.hpp"
#include "proxy.hpp"
#include "qenerr.hpp"
#include "qenstrm.hpp"
#include "qenurl.hpp"
#include "sd_sock.hpp"
#include "sd_time.hpp"
#include "zarn.hpp"
#include "zarn/errctx.h"

namespace qen {
namespace {

constexpr const char* kFailedServerText = "Failed to connect to the server at %s";
constexpr const char* kFailedProxyText = "Failed to connect to the proxy server at %s:%d";
constexpr const char* kSwitchText = "Send failed due to fault-tolerant switch";
constexpr const char* kDefaultTerminatedText = "Connection has been terminated";

// Takes a client lock for a scope; may give it back early.
class ClientLockGuard {
  public:
    explicit ClientLockGuard(ClientLock* l) : l_(l) { _zarnClientLock_lock(l_); }
    ~ClientLockGuard() { unlock(); }
    void unlock() {
        if (l_ != nullptr) _zarnClientLock_unlock(std::exchange(l_, nullptr));
    }
    ClientLockGuard(const ClientLockGuard&) = delete;
    ClientLockGuard& operator=(const ClientLockGuard&) = delete;

  private:
    ClientLock* l_;
};

bool isIoFailure(zarn_status s) {
    return s == ZARN_INVALID_IO_SOURCE || s == ZARN_IO_FAILED;
}

const char* urlText(const ClientLink* link) {
    const char* text = nullptr;
    if (link->linkURL != nullptr) _zarnURL_getURL(link->linkURL, &text);
    return text != nullptr ? text : "NULL";
}

const char* terminatedText(const ClientLink* link) {
    const LinkEventHandler* h = link->eventHandler;
    const char* text = nullptr;
    if (h != nullptr && h->getTerminatedText != nullptr) text = h->getTerminatedText(h->handlerObj);
    return text != nullptr ? text : kDefaultTerminatedText;
}

bool onReaderThread(const ClientLinkTcp* tcp) {
    const unsigned long id = tcp->readerThreadId.load();
    return id != 0 && id == _zarnThread_Current();
}

bool linkClosing(ClientLink* link) {
    MutexGuard guard(&link->closingLock);
    return link->closing;
}

// ---- descriptors ----------------------------------------------------------------------------------

// Shuts the current socket down (waking a recv or send blocked on it) and keeps its number
// until closeDeadSockets. Any thread.
void retireSocket(ClientLinkTcp* tcp) {
    std::scoped_lock guard(tcp->fdLock);
    const int fd = tcp->socket.exchange(-1);
    if (fd < 0) return;
    _zarnSocket_Shutdown(fd);
    tcp->deadSockets.push_back(fd);
}

// Releases retired descriptors. Thread: the reading thread, or any once no reader runs.
// Locks: takes writeLock (so no writer holds one of these numbers), then fdLock.
void closeDeadSockets(ClientLinkTcp* tcp) {
    MutexGuard writeGuard(&tcp->writeLock);
    std::scoped_lock guard(tcp->fdLock);
    for (const int fd : tcp->deadSockets) _zarnSocket_Close(fd);
    tcp->deadSockets.clear();
}

// ---- shared pinger --------------------------------------------------------------------------------

struct SharedPinger {
    RankedMutex listLock{LockRank::kLinkPingerList};  // the list of pingable links
    std::vector<ClientLink*> links;
    RankedMutex threadLock{LockRank::kLinkPingerThread};  // starting and stopping the thread
    ClientThread* thread = nullptr;
};

SharedPinger& sharedPinger() {
    // Never destroyed: a pinger round may still run while the process exits.
    static SharedPinger* p = new SharedPinger();
    return *p;
}

bool hasLocalPinger(ClientLinkTcp* tcp) {
    MutexGuard guard(&tcp->localPingerLock);
    return tcp->localPinger != nullptr;
}

zarn_status writePing(ClientLink* link) {
    ClientLinkTcp* tcp = link->proto.tcp;
    LinkWriteFunc write = tcp->writeFunction.load();
    if (write == nullptr) return ZARN_IO_FAILED;
    const zarn_status s = write(link, reinterpret_cast<const char*>(tcp->pingToken.data()),
                                static_cast<zarn_int>(tcp->pingToken.size()));
    if (s == ZARN_OK && _zarnLink_TraceOut()) _zarnLink_logMsg(link, false, nullptr);
    return s;
}

void dropFromList(ClientLink* link) {
    SharedPinger& p = sharedPinger();
    std::scoped_lock guard(p.listLock);
    auto it = std::find(p.links.begin(), p.links.end(), link);
    if (it != p.links.end()) p.links.erase(it);
    link->proto.tcp->registered = false;
}

// One round of the shared pinger: each idle link gets a ping once a whole interval passed with
// nothing sent. Thread: the shared pinger.
zarn_status sharedPingRound(void* /*arg*/) {
    SharedPinger& p = sharedPinger();
    std::vector<ClientLink*> snapshot;
    {
        std::scoped_lock guard(p.listLock);
        snapshot.reserve(p.links.size());
        for (ClientLink* link : p.links) {
            if (_zarnObjectId_Retain(link) == ZARN_OK) snapshot.push_back(link);
        }
    }
    for (ClientLink* link : snapshot) {
        ClientLinkTcp* tcp = link->proto.tcp;
        const bool closed = link->state.load() == kLinkClosed && !tcp->reconnecting.load();
        if (closed || tcp->socket.load() < 0 || hasLocalPinger(tcp)) {
            dropFromList(link);
        } else if (!tcp->needPing.exchange(true)) {
            // Armed: a send clears it; still set at the next round means the link was idle.
        } else if (writePing(link) != ZARN_OK && !tcp->reconnecting.load() &&
                   link->state.load() != kLinkConnected) {
            dropFromList(link);
        }
        _zarnObjectId_ReleaseEx(link, ZARN_FALSE);
    }
    return ZARN_OK;
}

void registerWithSharedPinger(ClientLink* link) {
    SharedPinger& p = sharedPinger();
    {
        std::scoped_lock guard(p.listLock);
        if (!link->proto.tcp->registered) {
            p.links.push_back(link);
            link->proto.tcp->registered = true;
        }
    }
    std::scoped_lock guard(p.threadLock);
    if (p.thread != nullptr) return;
    const zarn_int interval = _zarn_isOpen() ? _zarn_getZarnx().pingInterval.load() : 60;
    if (interval <= 0) return;
    ClientThread* t = nullptr;
    if (_zarnClientThread_create(&t, sharedPingRound, nullptr, ZARN_FALSE, static_cast<zarn_double>(interval)) !=
        ZARN_OK)
        return;
    _zarnClientThread_setName(t, "VELKO QEN Connections Pinger");
    if (_zarnClientThread_start(t) != ZARN_OK) {
        _zarnClientThread_destroy(t);
        return;
    }
    p.thread = t;
}

// Leaves the list; the last link out stops the thread. Never from the shared pinger itself.
void unregisterFromSharedPinger(ClientLink* link) {
    SharedPinger& p = sharedPinger();
    dropFromList(link);
    ClientThread* stop = nullptr;
    {
        std::scoped_lock guard(p.threadLock);
        {
            std::scoped_lock listGuard(p.listLock);
            if (!p.links.empty()) return;
        }
        stop = std::exchange(p.thread, nullptr);
        // Joined under threadLock, which the pinger's rounds never take.
        if (stop != nullptr) {
            _zarnClientThread_interrupt(stop, nullptr, nullptr, ZARN_TRUE);
            _zarnClientThread_destroy(stop);
        }
    }
}

// ---- per-link pinger ------------------------------------------------------------------------------

// Thread: the per-link pinger. Pings every interval; a closed link ends the thread.
zarn_status localPingRound(void* arg) {
    auto* link = static_cast<ClientLink*>(arg);
    if (link->state.load() == kLinkClosed && !link->proto.tcp->reconnecting.load()) return ZARN_ILLEGAL_STATE;
    writePing(link);  // a failed ping is left for the reader to notice
    return ZARN_OK;
}

void stopLocalPinger(ClientLink* link) {
    ClientLinkTcp* tcp = link->proto.tcp;
    ClientThread* t = nullptr;
    {
        MutexGuard guard(&tcp->localPingerLock);
        t = std::exchange(tcp->localPinger, nullptr);
    }
    if (t == nullptr) return;
    _zarnClientThread_interrupt(t, nullptr, nullptr, ZARN_TRUE);
    _zarnClientThread_destroy(t);
    _zarnObjectId_ReleaseEx(link, ZARN_FALSE);  // the pinger's use
}

// ---- reading --------------------------------------------------------------------------------------

// Receives at most len bytes (at least one) through the part's read function. Peer closed:
// *peerClosed, ZARN_IO_FAILED. Thread: the reading thread.
zarn_status receiveSome(ClientLink* link, zarn_ubyte* buf, zarn_int len, zarn_int* got, bool* peerClosed) {
    *got = 0;
    LinkReadFunc read = link->proto.tcp->readFunction.load();
    const zarn_status s = read(link, buf, len, got);
    if (s == ZARN_OK && *got == 0) {
        *peerClosed = true;
        return ZARN_IO_FAILED;
    }
    return s;
}

// Exactly size bytes through the read-ahead buffer; *peerClosed tells an orderly close apart.
zarn_status readExact(ClientLink* link, void* buffer, zarn_int size, bool* peerClosed) {
    ClientLinkTcp* tcp = link->proto.tcp;
    if (size <= 0) return ZARN_OK;
    if (tcp->blindBuffer.empty()) tcp->blindBuffer.resize(static_cast<std::size_t>(tcp->capacity));
    auto* out = static_cast<zarn_ubyte*>(buffer);
    zarn_int need = size;
    zarn_ubyte* blind = tcp->blindBuffer.data();
    const zarn_int buffered = tcp->limit - tcp->mark;
    if (buffered >= need) {
        std::memcpy(out, blind + tcp->mark, static_cast<std::size_t>(need));
        tcp->mark += need;
        return ZARN_OK;
    }
    if (buffered > 0) std::memcpy(out, blind + tcp->mark, static_cast<std::size_t>(buffered));
    out += buffered;
    need -= buffered;
    tcp->mark = tcp->limit = 0;
    while (need > 0) {
        zarn_int got = 0;
        if (need >= tcp->capacity) {
            // Large bodies go straight into the caller's buffer.
            const zarn_status s = receiveSome(link, out, need, &got, peerClosed);
            if (s != ZARN_OK) return s;
            out += got;
            need -= got;
            continue;
        }
        const zarn_status s = receiveSome(link, blind + tcp->limit, tcp->capacity - tcp->limit, &got, peerClosed);
        if (s != ZARN_OK) return s;
        tcp->limit += got;
        const zarn_int take = std::min(need, tcp->limit - tcp->mark);
        std::memcpy(out, blind + tcp->mark, static_cast<std::size_t>(take));
        tcp->mark += take;
        out += take;
        need -= take;
    }
    return ZARN_OK;
}

// Whether the read-ahead holds a whole frame, so the next read cannot block. Thread: reader.
bool frameBuffered(const ClientLinkTcp* tcp) {
    const zarn_int buffered = tcp->limit - tcp->mark;
    if (buffered < kFrameHeaderSize) return false;
    return parseFrameHeader(tcp->blindBuffer.data() + tcp->mark).length <= static_cast<zarn_uint>(buffered);
}

// The frames read so far are handled: the owner wakes their receivers once for all of them.
void endBatch(ClientLink* link) {
    const LinkEventHandler* h = link->eventHandler;
    if (h != nullptr && h->onEventBatchEnd != nullptr) h->onEventBatchEnd(h->handlerObj);
}

void resetReadAhead(ClientLinkTcp* tcp) {
    tcp->mark = tcp->limit = 0;
}

// ---- reader thread --------------------------------------------------------------------------------

// Clears readerStarted and wakes everyone waiting for the reader to end.
void signalShutdown(ClientLinkTcp* tcp) {
    ClientLockGuard guard(tcp->shutdownLock);
    tcp->readerStarted = false;
    _zarnClientLock_notifyAll(tcp->shutdownLock);
}

void reportAbort() {
    const char* text = nullptr;
    const char* chain = nullptr;
    zarnErrorContext_GetLastErrorString(0, &text);
    zarnErrorContext_GetLastErrorStackTrace(0, &chain);
    std::fprintf(stderr, "TCPLink: aborting connection due to errors.\n");
    std::fprintf(stderr, "Error String: %s\n", text != nullptr && text[0] != '\0' ? text : "NULL");
    std::fprintf(stderr, "Stack Trace:  %s\n", chain != nullptr && chain[0] != '\0' ? chain : "NULL");
    std::fflush(stderr);
}

// One use of the link's owner (its handler's retainObj), given back with releaseObj. The object
// and the function are copied, so the use may outlive the link and its handler table.
class OwnerUse {
  public:
    OwnerUse() = default;
    OwnerUse(const OwnerUse&) = delete;
    OwnerUse& operator=(const OwnerUse&) = delete;
    OwnerUse(OwnerUse&& other) noexcept
        : obj_(std::exchange(other.obj_, nullptr)), release_(std::exchange(other.release_, nullptr)) {}
    OwnerUse& operator=(OwnerUse&& other) noexcept {
        if (this != &other) {
            reset();
            obj_ = std::exchange(other.obj_, nullptr);
            release_ = std::exchange(other.release_, nullptr);
        }
        return *this;
    }
    ~OwnerUse() { reset(); }

    // Takes a new use through retainObj; it goes back through releaseObj (each when set).
    static OwnerUse retain(const LinkEventHandler* h) {
        if (h != nullptr && h->retainObj != nullptr) h->retainObj(h->handlerObj);
        return adopt(h);
    }
    // Takes over a use the caller already has.
    static OwnerUse adopt(const LinkEventHandler* h) {
        OwnerUse u;
        if (h != nullptr) {
            u.obj_ = h->handlerObj;
            u.release_ = h->releaseObj;
        }
        return u;
    }
    // Hands the use on (to a thread that adopts it).
    void release() {
        obj_ = nullptr;
        release_ = nullptr;
    }
    void reset() {
        if (release_ != nullptr) std::exchange(release_, nullptr)(obj_);
        obj_ = nullptr;
    }

  private:
    void* obj_ = nullptr;
    LinkObjFunc release_ = nullptr;
};

void notifyDisconnected(ClientLink* link, bool closedByOwner, zarn_status status) {
    const LinkEventHandler* h = link->eventHandler;
    if (h != nullptr && h->onEventDisconnected != nullptr)
        h->onEventDisconnected(h->handlerObj, closedByOwner ? ZARN_TRUE : ZARN_FALSE, status);
}

// Thread: link reader. Adopts the uses its starter took: the library's (in its scope), the
// owner's and the link's. On every way out the link's goes first (it may free the link), then
// the owner's, then the scope's name, error context and library use.
void* readerMain(void* arg) {
    auto* link = static_cast<ClientLink*>(arg);
    // Written by the starter before the thread existed; nobody changes them while it runs.
    ThreadScope scope(link->proto.tcp->readerName, link->proto.tcp->readerLibraryUse);
    OwnerUse owner = OwnerUse::adopt(link->eventHandler);
    ObjectRef<ClientLink> self = ObjectRef<ClientLink>::adopt(link, false);
    ClientLinkTcp* tcp = link->proto.tcp;
    tcp->readerThreadId = _zarnThread_Current();

    for (;;) {
        const zarn_ubyte* bytes = nullptr;
        zarn_int size = 0;
        zarn_status status = _zarnClientLinkTcp_readWireMsg(link, &bytes, &size);
        if (status == ZARN_OK && bytes != nullptr) {
            const LinkEventHandler* h = link->eventHandler;
            if (h != nullptr && h->onEventProcessMessage != nullptr)
                status = h->onEventProcessMessage(h->handlerObj, const_cast<zarn_ubyte*>(bytes), size);
        }
        if (status == ZARN_OK) {
            if (link->state.load() == kLinkClosed) break;
            if (!frameBuffered(tcp)) endBatch(link);
            continue;
        }
        if (!isIoFailure(status)) {
            reportAbort();
            // A bad frame header has already disconnected the link; the owner must still hear
            // of the loss, or it would wait on a dead connection.
            const bool report = link->state.load() == kLinkConnected || tcp->magicFailed.exchange(false);
            if (report) {
                signalShutdown(tcp);
                _zarnClientLinkTcp_disconnect(link);
                _zarnClientLinkTcp_wakeSenders(link);
                notifyDisconnected(link, false, status);
            }
            break;
        }
        if (linkClosing(link)) {
            {
                ClientLockGuard guard(link->sendLock);
                link->state = kLinkClosed;
                _zarnClientLock_notifyAll(link->sendLock);
            }
            notifyDisconnected(link, true, status);
            break;
        }
        if (link->state.load() != kLinkConnected) break;
        ClientLockGuard guard(link->sendLock);
        zarn_status rs = ZARN_SERVER_NOT_CONNECTED;
        if (link->state.load() == kLinkConnected) rs = _zarnClientLinkTcp_doReconnect(link, ZARN_FALSE);
        if (rs != ZARN_OK) {
            link->state = kLinkClosed;
            _zarnClientLock_notifyAll(link->sendLock);
            guard.unlock();
            signalShutdown(tcp);
            _zarnClientLinkTcp_disconnect(link);
            notifyDisconnected(link, false, ZARN_SERVER_NOT_CONNECTED);
            break;
        }
        // Reconnected: go on reading from the new socket.
    }

    // Whatever was handed on before the end still reaches its receivers.
    endBatch(link);
    tcp->readerThreadId = 0;
    signalShutdown(tcp);
    {
        // Senders waiting for a new socket must see that no reader will bring one.
        ClientLockGuard guard(link->sendLock);
        _zarnClientLock_notifyAll(link->sendLock);
    }
    return nullptr;  // self, owner, scope: nothing of the link is used after self goes
}

}  // namespace

// ---- header and tokens ----------------------------------------------------------------------------

FrameHeader parseFrameHeader(const zarn_ubyte* p) {
    FrameHeader h;
    h.length = readBE32(p);
    h.magicOk = readBE32(p + 4) == kFrameMagic;
    return h;
}

bool FrameHeader::ping() const {
    return length <= static_cast<zarn_uint>(kFrameHeaderSize);
}

bool FrameHeader::tooLarge() const {
    return length > kLinkMaxFrameSize;
}

zarn_int connectTimeoutSeconds(zarn_int connectAttemptTimeout) {
    return connectAttemptTimeout == 0 ? 2 : std::max<zarn_int>(1, connectAttemptTimeout / 1000);
}

zarn_status _zarnClientLinkTcp_create(ClientLink* link) {
    if (link == nullptr) return ZARN_INVALID_ARG;
    std::unique_ptr<ClientLinkTcp> tcp;
    try {
        tcp = std::make_unique<ClientLinkTcp>();
        // The flow response: a header and the type byte alone.
        constexpr zarn_int kFlowFrameSize = kFrameHeaderSize + 1;
        tcp->FCToken.assign(kFlowFrameSize, 0);
        writeBE32(tcp->FCToken.data(), kFlowFrameSize);
        writeBE32(tcp->FCToken.data() + 4, kFrameMagic);
        tcp->FCToken[kFrameHeaderSize] = static_cast<zarn_ubyte>(typeCode(MsgType::kFlowResponse));
        // The ping: a header alone.
        tcp->pingToken.assign(kFrameHeaderSize, 0);
        writeBE32(tcp->pingToken.data(), kFrameHeaderSize);
        writeBE32(tcp->pingToken.data() + 4, kFrameMagic);
        tcp->readBuf.resize(kLinkReadBufInitial);
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
    zarn_status s = _zarnClientLock_create(&tcp->shutdownLock, LockRank::kLinkShutdown);
    if (s != ZARN_OK) return s;
    s = _zarnStream_create(&tcp->sendStream, kLinkSendStreamInitial);
    if (s != ZARN_OK) {
        _zarnClientLock_destroy(tcp->shutdownLock);
        return s;
    }
    tcp->writeFunction = _zarnClientLinkTcp_writeFunc;
    tcp->readFunction = _zarnClientLinkTcp_recvFunc;
    link->proto.tcp = tcp.release();
    return ZARN_OK;
}

zarn_status _zarnClientLinkTcp_destroy(ClientLink* link) {
    if (link == nullptr || link->proto.tcp == nullptr) return ZARN_INVALID_ARG;
    ClientLinkTcp* tcp = link->proto.tcp;
    // Closed first, so a reader woken from its read ends instead of reconnecting.
    link->state = kLinkClosed;
    retireSocket(tcp);
    stopLocalPinger(link);
    unregisterFromSharedPinger(link);
    _zarnThread reader = nullptr;
    {
        ClientLockGuard guard(tcp->shutdownLock);
        reader = std::exchange(tcp->linkReader, nullptr);
    }
    if (reader != nullptr) {
        if (_zarnThread_IsCurrentThread(reader) == ZARN_TRUE) {
            _zarnThread_Detach(reader);
        } else {
            _zarnThread_Join(reader);
        }
        _zarnThread_Destroy(reader);
    }
    return ZARN_OK;
}

// Frees the TCP part; the reader has ended (or is the calling thread, about to end).
void freeLinkTcp(ClientLink* link) {
    ClientLinkTcp* tcp = link->proto.tcp;
    if (tcp == nullptr) return;
    std::unique_ptr<ClientLinkTcp> owned(tcp);
    link->proto.tcp = nullptr;
    if (tcp->linkReader != nullptr) {
        if (_zarnThread_IsCurrentThread(tcp->linkReader) == ZARN_TRUE) {
            _zarnThread_Detach(tcp->linkReader);
        } else {
            _zarnThread_Join(tcp->linkReader);
        }
        _zarnThread_Destroy(tcp->linkReader);
    }
    const int fd = tcp->socket.exchange(-1);
    if (fd >= 0) _zarnSocket_Close(fd);
    for (const int dead : tcp->deadSockets) _zarnSocket_Close(dead);
    _zarnStream_destroy(tcp->sendStream);
    _zarnClientLock_destroy(tcp->shutdownLock);
}

// ---- socket and handshake -------------------------------------------------------------------------

zarn_status _zarnClientLinkTcp_createSocket(ClientLink* link) {
    constexpr const char* kCtx = "_zarnClientLinkTcp_createSocket";
    if (link == nullptr || link->proto.tcp == nullptr) return ZARN_INVALID_ARG;
    ClientLinkTcp* tcp = link->proto.tcp;
    std::string host;
    zarn_ushort port = 0;
    const bool viaProxy = link->proxyInfo != nullptr && link->proxyInfo->host.has_value();
    if (viaProxy) {
        host = *link->proxyInfo->host;
        port = _zarnProxyInfo_getPort(link->proxyInfo);
    } else {
        const char* h = _zarnURL_getHost(link->linkURL);
        host = h != nullptr ? h : "";
        port = _zarnURL_getPort(link->linkURL);
    }
    const auto fail = [&](zarn_status s) {
        if (viaProxy) {
            _zarnLocalErrorString_Write(kCtx, kFailedProxyText, host.c_str(), static_cast<int>(port));
        } else {
            _zarnLocalErrorString_Write(kCtx, kFailedServerText, urlText(link));
        }
        return s;
    };
    link->state = kLinkNotConnected;
    // Whatever socket this link had is gone now; this thread is the reading one.
    retireSocket(tcp);
    closeDeadSockets(tcp);
    resetReadAhead(tcp);

    SockAddr addrs[2];
    zarn_int count = 0;
    if (_zarnSockAddr_GetAllByName(host.c_str(), &addrs[0], &addrs[1], &count) != ZARN_OK || count < 1)
        return fail(ZARN_INVALID_HOSTNAME);
    const zarn_int timeoutSeconds = connectTimeoutSeconds(link->connectAttemptTimeout);
    zarn_int receiveSize = 32768;
    zarn_int sendSize = 32768;
    if (_zarn_isOpen()) {
        receiveSize = _zarn_getZarnx().socketReceiveSize.load();
        sendSize = _zarn_getZarnx().socketSendSize.load();
    }
    bool created = false;
    for (zarn_int i = 0; i < count; ++i) {
        int fd = -1;
        if (_zarnSockAddr_CreateSocket(&addrs[i], SOCK_STREAM, 0, ZARN_FALSE, &fd) != ZARN_OK) continue;
        created = true;
        _zarnLink_SetBufferSizes(fd, receiveSize, sendSize);
        if (_zarnSockAddr_Connect(fd, &addrs[i], port, timeoutSeconds, ZARN_TRUE) != ZARN_OK) {
            _zarnSocket_Close(fd);
            continue;
        }
        tcp->socket = fd;
        return ZARN_OK;
    }
    return fail(created ? ZARN_SERVER_NOT_CONNECTED : ZARN_OS_ERROR);
}

zarn_status _zarnClientLinkTcp_doHandshake(ClientLink* link, zarn_bool sslMode) {
    constexpr const char* kCtx = "_zarnClientLinkTcp_doHandshake";
    if (link == nullptr || link->proto.tcp == nullptr) return ZARN_INVALID_ARG;
    ClientLinkTcp* tcp = link->proto.tcp;
    zarn_status s = ZARN_OK;
    {
        ClientLockGuard guard(tcp->shutdownLock);
        LinkWriteFunc write = tcp->writeFunction.load();
        zarn_ubyte out[kHandshakeSize];
        writeBE32(out, kHandshakeMagic);
        writeBE32(out + 4, 0);
        writeBE32(out + 8, 0);
        s = write(link, reinterpret_cast<const char*>(out), kHandshakeSize);
        zarn_ubyte in[kHandshakeSize];
        bool peerClosed = false;
        if (s == ZARN_OK) {
            s = readExact(link, in, kHandshakeSize, &peerClosed);
            if (s != ZARN_OK && peerClosed) s = ZARN_MSG_EOF;
        }
        if (s == ZARN_OK) {
            link->protocolVersion = static_cast<zarn_int>(readBE32(in + 4));
            const auto v = static_cast<zarn_int>(readBE32(in + 8));
            // Signed 32-bit arithmetic as the server computes it: the doubling wraps.
            const auto twice = static_cast<zarn_int>(static_cast<zarn_uint>(v) * 2u);
            writeBE32(out, sslMode == ZARN_TRUE ? kHandshakeTransportTls : kHandshakeTransportPlain);
            writeBE32(out + 4, kHandshakeClientWord);
            writeBE32(out + 8, static_cast<zarn_uint>(twice / 3));
            s = write(link, reinterpret_cast<const char*>(out), kHandshakeSize);
        }
    }
    if (s != ZARN_OK) {
        if (isIoFailure(s)) s = ZARN_SERVER_NOT_CONNECTED;
        retireSocket(tcp);
        _zarnLocalErrorString_Write(kCtx, kFailedServerText, urlText(link));
        return s;
    }
    link->lastActiveTime = _zarn_GetCurrentTimeMilliseconds();
    registerWithSharedPinger(link);
    return ZARN_OK;
}

zarn_status _zarnClientLinkTcp_connect(ClientLink* link) {
    if (link == nullptr || link->proto.tcp == nullptr) return ZARN_INVALID_ARG;
    zarn_status s = _zarnClientLinkTcp_createSocket(link);
    if (s == ZARN_OK) s = _zarnClientLinkTcp_doHandshake(link, ZARN_FALSE);
    if (s != ZARN_OK) {
        _zarnLocalErrorStack_Add("_zarnClientLinkTcp_connect");
        return s;
    }
    link->state = kLinkConnected;
    return ZARN_OK;
}

zarn_status _zarnClientLinkTcp_reconnect(ClientLink* link, URL* url) {
    constexpr const char* kCtx = "_zarnClientLinkTcp_reconnect";
    if (link == nullptr || link->proto.tcp == nullptr || url == nullptr) return ZARN_INVALID_ARG;
    if (_zarnURL_getProtocol(url) != _zarnURL_getProtocol(link->linkURL)) {
        const char* text = nullptr;
        _zarnURL_getURL(url, &text);
        _zarnLocalErrorString_Write(kCtx, "Invalid Protocol in reconnect URL %s", text != nullptr ? text : "NULL");
        return ZARN_INVALID_PROTOCOL;
    }
    URL* fresh = nullptr;
    zarn_status s = _zarnURL_clone(&fresh, url);
    if (s != ZARN_OK) return s;
    URL* old = nullptr;
    {
        MutexGuard guard(&link->lock);
        old = std::exchange(link->linkURL, fresh);
    }
    s = _zarnClientLinkTcp_connect(link);
    if (s != ZARN_OK) {
        {
            MutexGuard guard(&link->lock);
            link->linkURL = old;
        }
        _zarnURL_destroy(fresh);
        _zarnLocalErrorString_Write(kCtx, "Connect failed with %s, URL=", zarnStatus_GetText(s));
        return s;
    }
    _zarnURL_destroy(old);
    return ZARN_OK;
}

zarn_status _zarnClientLinkTcp_closeSocket(ClientLink* link) {
    if (link == nullptr || link->proto.tcp == nullptr) return ZARN_INVALID_ARG;
    retireSocket(link->proto.tcp);
    return ZARN_OK;
}

zarn_status _zarnClientLinkTcp_disconnect(ClientLink* link) {
    if (link == nullptr || link->proto.tcp == nullptr) return ZARN_INVALID_ARG;
    ClientLinkTcp* tcp = link->proto.tcp;
    // Closed before the socket goes, so the woken reader ends rather than reconnecting, and a
    // ping blocked on a full socket is released before its thread is joined.
    link->state = kLinkClosed;
    retireSocket(tcp);
    stopLocalPinger(link);
    unregisterFromSharedPinger(link);
    {
        ClientLockGuard guard(link->sendLock);
        link->state = kLinkClosed;
        retireSocket(tcp);
        _zarnClientLock_notifyAll(link->sendLock);
    }
    const bool self = onReaderThread(tcp);
    bool readerGone = true;
    {
        ClientLockGuard guard(tcp->shutdownLock);
        while (tcp->readerStarted.load() && !tcp->reconnecting.load() && !self) {
            _zarnClientLock_waitTimeout(tcp->shutdownLock, -1);
        }
        readerGone = !tcp->readerStarted.load();
    }
    // Nobody can be reading now: the retired descriptors may be released, and the read-ahead
    // (the reader's own state, touched by no other thread while it runs) may be emptied.
    if (readerGone || self) {
        // A reader ending on its own empties it too (it disconnects after signalling its end).
        MutexGuard writeGuard(&tcp->writeLock);
        resetReadAhead(tcp);
        closeDeadSockets(tcp);
    }
    return ZARN_OK;
}

zarn_status _zarnClientLinkTcp_start(ClientLink* link) {
    constexpr const char* kCtx = "_zarnClientLinkTcp_start";
    if (link == nullptr || link->proto.tcp == nullptr) return ZARN_INVALID_ARG;
    ClientLinkTcp* tcp = link->proto.tcp;
    ClientLockGuard guard(tcp->shutdownLock);
    if (tcp->readerStarted.load()) return ZARN_OK;
    if (tcp->linkReader != nullptr) {
        // A reader that ended earlier: its thread is finished, collect it.
        _zarnThread_Join(tcp->linkReader);
        _zarnThread_Destroy(tcp->linkReader);
        tcp->linkReader = nullptr;
    }
    try {
        tcp->readerName = std::string("VELKO QEN TCPLink Reader (") + (link->linkId != nullptr ? link->linkId : "") + ")";
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
    // The reader's uses, taken before it exists so neither the link, the owner nor the library
    // can end between the start and its first line; handed over once the thread runs.
    ObjectRef<ClientLink> linkUse;
    zarn_status s = ObjectRef<ClientLink>::retain(link, &linkUse);
    if (s != ZARN_OK) return s;
    OwnerUse ownerUse = OwnerUse::retain(link->eventHandler);
    s = ThreadScope::retainLibrary(&tcp->readerLibraryUse);
    if (s != ZARN_OK) return s;
    tcp->readerStarted = true;
    s = _zarnThread_Create(&tcp->linkReader, readerMain, link);
    if (s != ZARN_OK) {
        tcp->readerStarted = false;
        tcp->linkReader = nullptr;
        ThreadScope::releaseLibrary(std::exchange(tcp->readerLibraryUse, nullptr));
        _zarnLocalErrorString_Write(kCtx, "%s", zarnStatus_GetText(s));
        return s;
    }
    ownerUse.release();
    linkUse.release();
    return ZARN_OK;
}

zarn_status _zarnClientLinkTcp_setPing(ClientLink* link, zarn_int seconds) {
    if (link == nullptr || link->proto.tcp == nullptr) return ZARN_INVALID_ARG;
    if (seconds <= 0) return ZARN_OK;
    ClientLinkTcp* tcp = link->proto.tcp;
    // A new interval (after a reconnection) replaces the running pinger.
    stopLocalPinger(link);
    zarn_status s = _zarnObjectId_Retain(link);
    if (s != ZARN_OK) return s;
    ClientThread* t = nullptr;
    s = _zarnClientThread_create(&t, localPingRound, link, ZARN_FALSE, static_cast<zarn_double>(seconds));
    if (s == ZARN_OK) {
        try {
            tcp->pingerName =
                std::string("VELKO QEN Pinger for connection ") + (link->linkId != nullptr ? link->linkId : "");
            s = _zarnClientThread_setName(t, tcp->pingerName.c_str());
        } catch (const std::bad_alloc&) {
            s = ZARN_NO_MEMORY;
        }
    }
    MutexGuard guard(&tcp->localPingerLock);
    if (s == ZARN_OK) {
        tcp->localPingerIvl = zarn_long{seconds} * 1000;
        tcp->localPinger = t;
        s = _zarnClientThread_start(t);
        if (s == ZARN_OK) return ZARN_OK;
        tcp->localPinger = nullptr;
    }
    if (t != nullptr) _zarnClientThread_destroy(t);
    _zarnObjectId_ReleaseEx(link, ZARN_FALSE);
    return s;
}

zarn_status _zarnClientLinkTcp_sendFlowResponse(ClientLink* link) {
    if (link == nullptr || link->proto.tcp == nullptr) return ZARN_INVALID_ARG;
    ClientLinkTcp* tcp = link->proto.tcp;
    LinkWriteFunc write = tcp->writeFunction.load();
    tcp->needPing = false;
    return write(link, reinterpret_cast<const char*>(tcp->FCToken.data()), static_cast<zarn_int>(tcp->FCToken.size()));
}

zarn_status _zarnClientLinkTcp_setDriverCalls(ClientLink* link) {
    if (link == nullptr || link->proto.tcp == nullptr) return ZARN_INVALID_ARG;
    ClientLockGuard guard(link->sendLock);
    link->proto.tcp->writeFunction = _zarnClientLinkTcp_writeFunc;
    link->proto.tcp->readFunction = _zarnClientLinkTcp_recvFunc;
    return ZARN_OK;
}

bool _zarnClientLinkTcp_isReconnecting(const ClientLink* link) {
    return link != nullptr && link->proto.tcp != nullptr && link->proto.tcp->reconnecting.load();
}

// ---- frames ---------------------------------------------------------------------------------------

zarn_status _zarnClientLinkTcpAndSSL_readFunc(ClientLink* link, void* buffer, zarn_int size) {
    if (link == nullptr || link->proto.tcp == nullptr || (buffer == nullptr && size > 0)) return ZARN_INVALID_ARG;
    bool peerClosed = false;
    return readExact(link, buffer, size, &peerClosed);
}

zarn_status _zarnClientLinkTcp_readWireMsg(ClientLink* link, const zarn_ubyte** bytes, zarn_int* size) {
    constexpr const char* kCtx = "_zarnClientLinkTcp_readWireMsg";
    if (link == nullptr || link->proto.tcp == nullptr || bytes == nullptr || size == nullptr) return ZARN_INVALID_ARG;
    ClientLinkTcp* tcp = link->proto.tcp;
    *bytes = nullptr;
    *size = 0;
    if (link->state.load() == kLinkClosed) return ZARN_OK;
    zarn_ubyte header[kFrameHeaderSize];
    zarn_status s = _zarnClientLinkTcpAndSSL_readFunc(link, header, kFrameHeaderSize);
    if (s != ZARN_OK) return s;
    link->lastActiveTime = _zarn_GetCurrentTimeMilliseconds();
    const FrameHeader h = parseFrameHeader(header);
    if (!h.magicOk) {
        std::fprintf(stderr, "TcpLink Error: invalid magic in the message (url=%s)\n", urlText(link));
        std::fflush(stderr);
        tcp->magicFailed = true;
        _zarnClientLinkTcp_disconnect(link);
        _zarnClientLinkTcp_wakeSenders(link);
        return ZARN_EXCEPTION;
    }
    if (h.ping()) {
        if (_zarnLink_TraceIn()) _zarnLink_logMsg(link, true, nullptr);
        return ZARN_OK;
    }
    if (h.tooLarge()) {
        _zarnLocalErrorString_Write(kCtx, "Frame of %u bytes is larger than the limit of %u bytes (url=%s)",
                                    h.length, kLinkMaxFrameSize, urlText(link));
        return ZARN_CORRUPT_MSG;
    }
    const auto length = static_cast<zarn_int>(h.length);
    std::vector<zarn_ubyte>& buf = tcp->readBuf;
    // A buffer too small for the frame grows with the bytes that arrive, at most doubling what is
    // already here: a header alone never commits the memory of the length it announces.
    std::size_t have = kFrameHeaderSize;
    while (have < static_cast<std::size_t>(length)) {
        const std::size_t step =
            std::min(static_cast<std::size_t>(length), std::max({have * 2, kLinkReadGrowStep, buf.size()}));
        try {
            if (buf.size() < step) buf.resize(step);
        } catch (const std::bad_alloc&) {
            _zarnLocalErrorString_Write(kCtx, "%s", zarnStatus_GetText(ZARN_NO_MEMORY));
            return ZARN_NO_MEMORY;
        }
        s = _zarnClientLinkTcpAndSSL_readFunc(link, buf.data() + have, static_cast<zarn_int>(step - have));
        if (s != ZARN_OK) return s;
        have = step;
    }
    std::memcpy(buf.data(), header, kFrameHeaderSize);
    if (_zarnLink_TraceIn()) _zarnLink_logFrame(link, tcp->readBuf.data(), length);
    *bytes = tcp->readBuf.data();
    *size = length;
    return ZARN_OK;
}

zarn_status _zarnClientLinkTcp_recvFunc(ClientLink* link, void* buffer, zarn_int size, zarn_int* got) {
    if (got != nullptr) *got = 0;
    if (link == nullptr || link->proto.tcp == nullptr || buffer == nullptr || size < 1 || got == nullptr)
        return ZARN_INVALID_ARG;
    ClientLinkTcp* tcp = link->proto.tcp;
    int enobufsRetries = 0;
    for (;;) {
        const int fd = tcp->socket.load();
        if (fd < 0) return ZARN_IO_FAILED;
        std::size_t want = static_cast<std::size_t>(size);
        if (enobufsRetries == 1) want = std::min<std::size_t>(want, 65536);
        if (enobufsRetries > 1) want = std::min<std::size_t>(want, 2048);
        const ssize_t r = _zarnSock_Recv(fd, buffer, want, 0);
        if (r >= 0) {
            *got = static_cast<zarn_int>(r);  // 0: the peer closed
            return ZARN_OK;
        }
        const int err = _zarnSock_LastError();
        if (err == EINTR) continue;
        if (err == ENOBUFS && ++enobufsRetries <= 5) continue;
        return ZARN_IO_FAILED;
    }
}

zarn_status _zarnClientLinkTcp_writeFunc(ClientLink* link, const char* bytes, zarn_int length) {
    if (link == nullptr || link->proto.tcp == nullptr || bytes == nullptr || length < 1) return ZARN_INVALID_ARG;
    ClientLinkTcp* tcp = link->proto.tcp;
    MutexGuard guard(&tcp->writeLock);
    const int fd = tcp->socket.load();
    if (fd < 0) return ZARN_IO_FAILED;
    zarn_int sent = 0;
    int enobufsRetries = 0;
    while (sent < length) {
        std::size_t want = static_cast<std::size_t>(length - sent);
        if (enobufsRetries == 1) want = std::min<std::size_t>(want, 65536);
        if (enobufsRetries > 1) want = std::min<std::size_t>(want, 2048);
        const ssize_t r = _zarnSock_Send(fd, bytes + sent, want, MSG_NOSIGNAL);
        if (r > 0) {
            sent += static_cast<zarn_int>(r);
            enobufsRetries = 0;
            continue;
        }
        if (r == 0) return ZARN_IO_FAILED;
        const int err = _zarnSock_LastError();
        if (err == EINTR) continue;
        if (err == ENOBUFS && ++enobufsRetries <= 5) continue;
        return ZARN_IO_FAILED;
    }
    return ZARN_OK;
}

void _zarnClientLinkTcp_wakeSenders(ClientLink* link) {
    if (link == nullptr || link->sendLock == nullptr) return;
    ClientLockGuard guard(link->sendLock);
    _zarnClientLock_notifyAll(link->sendLock);
}

zarn_status _zarnClientLinkTcp_sendData(ClientLink* link, Msg* message, Stream* callerStream, zarn_int resend,
                                        zarn_bool reconnect) {
    constexpr const char* kCtx = "_zarnClientLinkTcp_sendData";
    if (link == nullptr || link->proto.tcp == nullptr || (message == nullptr && callerStream == nullptr))
        return ZARN_INVALID_ARG;
    ClientLinkTcp* tcp = link->proto.tcp;
    ClientLockGuard guard(link->sendLock);
    if (link->state.load() == kLinkClosed) {
        _zarnLocalErrorString_Write(kCtx, "%s", terminatedText(link));
        return ZARN_ILLEGAL_STATE;
    }
    if (message != nullptr && callerStream == nullptr && _zarnLink_TraceOut()) _zarnLink_logMsg(link, false, message);
    zarn_ubyte* bytes = nullptr;
    zarn_int length = 0;
    if (callerStream != nullptr) {
        zarn_status s = _zarnStream_getBuffer(callerStream, &bytes);
        if (s != ZARN_OK) return s;
        length = _zarnStream_getPosition(callerStream);
    } else {
        zarn_status s = _zarnMsg_write(message, tcp->sendStream, &bytes);
        if (s != ZARN_OK) {
            _zarnLocalErrorStack_Add(kCtx);
            return s;
        }
        length = message->totalSize;
    }
    // The reader cannot wait for itself to bring a new socket: a failed write on its own thread
    // is left for its next read to find.
    const bool mayReconnect = reconnect == ZARN_TRUE && !onReaderThread(tcp);
    zarn_status result = ZARN_OK;
    for (;;) {
        if (link->state.load() == kLinkClosed) {
            _zarnLocalErrorString_Write(kCtx, "%s", terminatedText(link));
            result = ZARN_ILLEGAL_STATE;
            break;
        }
        tcp->needPing = false;
        LinkWriteFunc write = tcp->writeFunction.load();
        if (write(link, reinterpret_cast<const char*>(bytes), length) == ZARN_OK) break;
        if (!mayReconnect || linkClosing(link)) break;
        const zarn_status rs = _zarnClientLinkTcp_doReconnect(link, ZARN_TRUE);
        if (rs != ZARN_OK) {
            result = rs;
            break;
        }
        if (resend == kResendRequest) {
            _zarnLocalErrorString_Write(kCtx, "%s", kSwitchText);
            result = ZARN_EXCEPTION;
            break;
        }
        if (resend == kResendNoRewrite) break;
    }
    if (callerStream == nullptr && tcp->sendStream != nullptr && tcp->sendStream->buffer != nullptr &&
        tcp->sendStream->buffer->size > static_cast<zarn_uint>(kLinkSendStreamShrinkAbove)) {
        Stream* fresh = nullptr;
        if (_zarnStream_create(&fresh, kLinkSendStreamInitial) == ZARN_OK) {
            _zarnStream_destroy(tcp->sendStream);
            tcp->sendStream = fresh;
        }
    }
    return result;
}

zarn_status _zarnClientLinkTcp_doReconnect(ClientLink* link, zarn_bool fromSender) {
    if (link == nullptr || link->proto.tcp == nullptr) return ZARN_INVALID_ARG;
    ClientLinkTcp* tcp = link->proto.tcp;
    retireSocket(tcp);
    if (link->state.load() == kLinkClosed || link->eventHandler == nullptr) return ZARN_SERVER_NOT_CONNECTED;
    if (fromSender == ZARN_FALSE) {
        _zarnClientLock_notifyAll(link->sendLock);
        const LinkEventHandler* h = link->eventHandler;
        if (link->shouldReconnect && h->onEventReconnect != nullptr) {
            tcp->reconnecting = true;
            const zarn_int r = h->onEventReconnect(h->handlerObj);
            tcp->reconnecting = false;
            if (r == 1) return ZARN_OK;
        }
        link->state = kLinkClosed;
        return ZARN_SERVER_NOT_CONNECTED;
    }
    if (tcp->reconnecting.load() || !tcp->readerStarted.load() || onReaderThread(tcp)) {
        link->state = kLinkClosed;
        return ZARN_SERVER_NOT_CONNECTED;
    }
    // Wait for the reader to bring a new socket or give up. A wait releases only one hold of the
    // lock, so nested holds are given back around it and taken again after.
    Mutex* m = link->sendLock->condLock;
    const std::uint32_t depth = _zarnMutex_HoldDepth(m);
    for (std::uint32_t i = 1; i < depth; ++i) _zarnMutex_Unlock(m);
    for (;;) {
        const zarn_int state = link->state.load();
        if (state == kLinkClosed) break;
        if (state == kLinkConnected && tcp->socket.load() >= 0 && !tcp->reconnecting.load()) break;
        if (!tcp->readerStarted.load()) break;
        // Rounds of one second re-check the reader's state should a wake-up be missed.
        _zarnClientLock_waitTimeout(link->sendLock, 1.0);
    }
    for (std::uint32_t i = 1; i < depth; ++i) _zarnMutex_Lock(m);
    if (link->state.load() == kLinkConnected && tcp->socket.load() >= 0) return ZARN_OK;
    link->state = kLinkClosed;
    return ZARN_SERVER_NOT_CONNECTED;
}

zarn_status _zarnClientLinkTcp_syncSendRequest(ClientLink* link, Msg* request, zarn_long timeout, Msg** reply) {
    return _zarnClientLinkTcp_syncSendRequestEx(link, request, timeout, nullptr, reply);
}

zarn_status _zarnClientLinkTcp_syncSendRequestEx(ClientLink* link, Msg* request, zarn_long /*timeout*/,
                                                 LinkAfterSendFunc afterSend, Msg** reply) {
    constexpr const char* kCtx = "_zarnClientLinkTcp_syncSendRequest";
    if (link == nullptr || link->proto.tcp == nullptr || request == nullptr || reply == nullptr)
        return ZARN_INVALID_ARG;
    *reply = nullptr;
    zarn_status s = _zarnClientLinkTcp_sendData(link, request, nullptr, kResendSync, ZARN_FALSE);
    if (s != ZARN_OK) {
        _zarnLocalErrorStack_Add(kCtx);
        return s;
    }
    if (afterSend != nullptr) afterSend(link);
    for (;;) {
        const zarn_ubyte* bytes = nullptr;
        zarn_int size = 0;
        s = _zarnClientLinkTcp_readWireMsg(link, &bytes, &size);
        if (s != ZARN_OK) {
            _zarnLocalErrorStack_Add(kCtx);
            return s;
        }
        if (bytes != nullptr) break;
        if (link->state.load() == kLinkClosed) {
            _zarnLocalErrorString_Write(kCtx, "%s", terminatedText(link));
            return ZARN_SERVER_NOT_CONNECTED;
        }
    }
    Msg* msg = nullptr;
    s = _zarnMsg_CreateFromBytes(&msg, link->proto.tcp->readBuf.data(), nullptr, nullptr);
    if (s != ZARN_OK) {
        _zarnLocalErrorStack_Add(kCtx);
        return s;
    }
    *reply = msg;
    return ZARN_OK;
}

// ---- transport table -------------------------------------------------------------------------------

const LinkTransportOps kLinkTcpTransport{
    _zarnClientLinkTcp_create,
    freeLinkTcp,
    _zarnClientLinkTcp_destroy,
    _zarnClientLinkTcp_connect,
    _zarnClientLinkTcp_reconnect,
    _zarnClientLinkTcp_disconnect,
    _zarnClientLinkTcp_closeSocket,
    _zarnClientLinkTcp_start,
    _zarnClientLinkTcp_sendData,
    _zarnClientLinkTcp_syncSendRequest,
    _zarnClientLinkTcp_setPing,
    _zarnClientLinkTcp_sendFlowResponse,
    _zarnClientLinkTcp_isReconnecting,
};

bool _zarnClientLinkTcp_isPingRegistered(ClientLink* link) {
    SharedPinger& p = sharedPinger();
    std::scoped_lock guard(p.listLock);
    return std::find(p.links.begin(), p.links.end(), link) != p.links.end();
}

bool _zarnClientLinkTcp_sharedPingerRunning() {
    SharedPinger& p = sharedPinger();
    std::scoped_lock guard(p.threadLock);
    return p.thread != nullptr;
}

}  // namespace qen
