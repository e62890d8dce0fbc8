// The simulator's TLS server context and per-client sessions over memory BIOs (see tlsserver.hpp).
//
// Threads: create() runs before the loop starts; sessions live on the loop thread only.
#include "tlsserver.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace zarnsim {
namespace {

// The largest plaintext one record carries: read() asks for no more, so it never crosses a record.
constexpr std::size_t kMaxRecordPlain = 16384;

// The reason of the oldest queued OpenSSL error (the queue is emptied), or `otherwise`.
std::string opensslReason(const char* otherwise) {
    // ERR_get_error takes the oldest code, so the reason reported is the first failure of the call
    // and not a later follow-on error.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    // Code 0 means the failure queued nothing, so the caller's fallback text is used, for example
    // "unknown error" from create().
    if (code == 0) return otherwise;
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : otherwise;
}

// A key file with a pass phrase would make OpenSSL prompt on the terminal; refuse it instead.
int noPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

// Deleters for the unique_ptr members, so contexts and sessions are released with OpenSSL's own
// free functions.
void SslCtxFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
void SslFree::operator()(SSL* ssl) const { SSL_free(ssl); }

// Builds one server context for all clients; every failing step returns nullptr with *error set to
// that step's text, a colon, and OpenSSL's reason. The certificate must load before the key,
// because SSL_CTX_check_private_key compares the two loaded items.
std::unique_ptr<TlsServerContext> TlsServerContext::create(const TlsOptions& options, std::string* error) {
    auto fail = [&](const std::string& what) -> std::unique_ptr<TlsServerContext> {
        if (error) *error = what + ": " + opensslReason("unknown error");
        return nullptr;
    };
    // Stale errors from earlier calls are dropped so that fail() reports a reason from this call.
    ERR_clear_error();
    auto context = std::make_unique<TlsServerContext>();
    context->ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* ctx = context->ctx_.get();
    if (ctx == nullptr) return fail("cannot create the TLS context");
    // TLS 1.2 is the lowest version accepted; renegotiation is refused.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
    // Plaintext may move between retries (it sits in a growing vector); never resumed, so no tickets.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // With zero tickets, TLS 1.3 handshakes send no session tickets either.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);
    if (SSL_CTX_use_certificate_chain_file(ctx, options.certFile.c_str()) != 1)
        return fail("cannot load the certificate " + options.certFile);
    if (SSL_CTX_use_PrivateKey_file(ctx, options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        return fail("cannot load the private key " + options.keyFile);
    if (SSL_CTX_check_private_key(ctx) != 1) return fail("the private key does not match the certificate");
    // With a CA file, a client must present a certificate that verifies against it, or the
    // handshake fails. The names list is what the server announces in its certificate request.
    if (!options.caFile.empty()) {
        if (SSL_CTX_load_verify_file(ctx, options.caFile.c_str()) != 1)
            return fail("cannot load the CA file " + options.caFile);
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(options.caFile.c_str());
        if (names == nullptr) return fail("no CA names in " + options.caFile);
        SSL_CTX_set_client_CA_list(ctx, names);  // takes the list
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        context->requireClientCert_ = true;
    }
    return context;
}

// Each session gets two memory BIOs: feed() writes received socket bytes into the input one, and
// takeOutput() drains what OpenSSL wrote into the output one. No socket is ever given to OpenSSL.
std::unique_ptr<TlsSession> TlsSession::create(const TlsServerContext& context, std::string* error) {
    ERR_clear_error();
    auto session = std::make_unique<TlsSession>();
    session->ssl_.reset(SSL_new(context.get()));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!session->ssl_ || in == nullptr || out == nullptr) {
        BIO_free(in);
        BIO_free(out);
        if (error) *error = "cannot create a TLS session: " + opensslReason("out of memory");
        return nullptr;
    }
    // An empty input BIO means "more to come", not end of stream.
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(session->ssl_.get(), in, out);  // the session owns both from here
    // Server side: the first handshake step waits for the client's hello.
    SSL_set_accept_state(session->ssl_.get());
    // Kept as borrowed pointers for feed(), takeOutput() and takeUnconsumed(); they must not be
    // freed here.
    session->in_ = in;
    session->out_ = out;
    return session;
}

void TlsSession::feed(const std::uint8_t* bytes, std::size_t size) {
    std::size_t done = 0;
    // Writes continue from `done` after a partial count; a zero count stops the loop instead of
    // spinning.
    while (done < size) {
        std::size_t n = 0;
        // A memory BIO only fails on allocation failure; the loop then ends the process anyway.
        if (BIO_write_ex(in_, bytes + done, size - done, &n) != 1 || n == 0) return;
        done += n;
    }
}

// Advances the handshake with whatever has been fed so far. kWant means call again after more
// bytes are fed; produced output must be taken meanwhile. Once done, it returns kOk without
// touching OpenSSL again.
TlsSession::Result TlsSession::handshake(std::string* why) {
    if (handshakeDone_) return Result::kOk;
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_.get());
    if (rc == 1) {
        handshakeDone_ = true;
        // Writes queued before the handshake finished are encrypted now, after it.
        return flushPending(why) ? Result::kOk : Result::kFailed;
    }
    switch (SSL_get_error(ssl_.get(), rc)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE: return Result::kWant;
        case SSL_ERROR_ZERO_RETURN: return Result::kClosed;
        default: break;
    }
    const long verify = SSL_get_verify_result(ssl_.get());
    std::string reason = opensslReason("protocol error");
    // A failed certificate check adds the verifier's reason, e.g. for a client certificate that
    // does not chain to the CA file.
    if (verify != X509_V_OK) reason += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    if (why) *why = reason;
    return Result::kFailed;
}

// Appends at most one record's plaintext to *out and returns kOk. On any other result, *out keeps
// its former size.
TlsSession::Result TlsSession::read(std::vector<std::uint8_t>* out, std::string* why) {
    const std::size_t before = out->size();
    out->resize(before + kMaxRecordPlain);
    ERR_clear_error();
    std::size_t n = 0;
    const int rc = SSL_read_ex(ssl_.get(), out->data() + before, kMaxRecordPlain, &n);
    // Example: with 10 bytes already in *out and 100 bytes read, the vector grows to 16394 and is
    // trimmed back to 110.
    out->resize(before + (rc == 1 ? n : 0));
    if (rc == 1) return Result::kOk;
    switch (SSL_get_error(ssl_.get(), rc)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE: return Result::kWant;
        case SSL_ERROR_ZERO_RETURN: return Result::kClosed;
        default: break;
    }
    if (why) *why = opensslReason("protocol error");
    return Result::kFailed;
}

// Queues the plaintext. Before the handshake completes it only waits in pending_, so the result is
// true. After that it is encrypted at once, and the result is false only when that fails.
bool TlsSession::write(const std::uint8_t* bytes, std::size_t size, std::string* why) {
    pending_.insert(pending_.end(), bytes, bytes + size);
    return !handshakeDone_ || flushPending(why);
}

bool TlsSession::flushPending(std::string* why) {
    std::size_t done = 0;
    while (done < pending_.size()) {
        ERR_clear_error();
        std::size_t n = 0;
        // Partial writes are enabled, so n may be smaller than the rest. Example: if 5000 of 8000
        // bytes go out before a want, the last 3000 stay at the front of pending_ for the next
        // call.
        if (SSL_write_ex(ssl_.get(), pending_.data() + done, pending_.size() - done, &n) != 1) {
            const int err = SSL_get_error(ssl_.get(), 0);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
            if (why) *why = opensslReason("write failed");
            return false;
        }
        done += n;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
    return true;
}

// Appends every byte OpenSSL has produced so far, records or handshake messages, to *out for the
// socket. A failed read appends nothing.
void TlsSession::takeOutput(std::vector<std::uint8_t>* out) {
    const std::size_t pending = BIO_ctrl_pending(out_);
    if (pending == 0) return;
    const std::size_t before = out->size();
    out->resize(before + pending);
    std::size_t n = 0;
    if (BIO_read_ex(out_, out->data() + before, pending, &n) != 1) n = 0;
    out->resize(before + n);
}

// Drains the bytes fed but not yet consumed by OpenSSL, so the caller can handle them outside TLS.
std::vector<std::uint8_t> TlsSession::takeUnconsumed() {
    std::vector<std::uint8_t> rest(BIO_ctrl_pending(in_));
    std::size_t n = 0;
    if (!rest.empty() && BIO_read_ex(in_, rest.data(), rest.size(), &n) != 1) n = 0;
    rest.resize(n);
    return rest;
}

// Example form: "TLSv1.3 CIPHER, client /CN=...". The cipher and client parts appear only when
// known, and the subject is cut to 255 characters.
std::string TlsSession::describe() const {
    std::string text = SSL_get_version(ssl_.get());
    if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_.get()); cipher != nullptr) {
        text += ' ';
        text += SSL_CIPHER_get_name(cipher);
    }
    if (X509* peer = SSL_get0_peer_certificate(ssl_.get()); peer != nullptr) {
        char subject[256] = "";
        X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof subject);
        text += ", client ";
        text += subject;
    }
    return text;
}

}  // namespace zarnsim
