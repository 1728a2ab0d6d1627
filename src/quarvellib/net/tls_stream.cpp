/*
 * Runs an OpenSSL client session over another Stream through two memory BIOs. PullInput moves
 * ciphertext read from the inner stream into m_pInput. FlushOutput sends what OpenSSL wrote into
 * m_pOutput through the inner stream and keeps the unsent rest in m_strOutgoing. Connect builds
 * the session on a shared per-setting context and connects the inner stream; its connected event
 * starts Handshake, and its readable events resume it until the session is established or Fail
 * reports an error. m_nState gates each entry point, and PostReadable queues a readable notice
 * because bytes already inside OpenSSL raise no event from below.
 */
#include "net/tls_stream.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <utility>

#include "core/debug_log.h"
#include "core/error_codes.h"

namespace quarvel {

namespace {

// Per read from below; a little more than one full record.
constexpr size_t kPullSize = 17 * 1024;
// Plaintext taken per Write, so that the ciphertext waiting for the stream
// below stays small.
constexpr size_t kWriteChunk = 64 * 1024;

// A server that asks for a client certificate: the handshake stops here
// (SSL_ERROR_WANT_X509_LOOKUP), as we have none to give.
int RefuseClientCertificate(SSL*, X509**, EVP_PKEY**) { return -1; }

// Drains OpenSSL's error queue into the debug log. With logging off the queue is left as is, and
// callers clear it with ERR_clear_error before their next call.
void LogOpenSslErrors(const char* what) {
    if (!DebugLogEnabled()) return;
    while (unsigned long e = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        DebugLog("tls: %s: %s", what, text);
    }
}

// One context per distinct setting, built on first use and kept for the
// life of the process; the contexts are only read afterwards.
SSL_CTX* ContextFor(const TlsOptions& options) {
    static std::mutex mutex;
    // The map is allocated and never freed, so it stays usable during static destruction at exit.
    static auto* contexts = new std::map<std::pair<std::string, bool>, SSL_CTX*>;
    std::lock_guard<std::mutex> guard(mutex);
    // The CA file is part of the key only when verifying, so every unverified setting shares one
    // context, whatever file it names.
    auto key = std::make_pair(options.m_bVerifyPeer ? options.m_strCaFile : std::string(), options.m_bVerifyPeer);
    auto found = contexts->find(key);
    if (found != contexts->end()) return found->second;

    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    bool ok = context != nullptr;
    if (ok && options.m_bVerifyPeer) {
        ok = SSL_CTX_set_default_verify_paths(context) == 1;
        if (ok && !options.m_strCaFile.empty())
            ok = SSL_CTX_load_verify_locations(context, options.m_strCaFile.c_str(), nullptr) == 1;
        // This is set even when loading failed. A failed context is freed just below and never
        // cached, so the next Connect builds it again.
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    } else if (ok) {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    }
    if (!ok) {
        LogOpenSslErrors("context");
        SSL_CTX_free(context);
        return nullptr;
    }
    SSL_CTX_set_client_cert_cb(context, RefuseClientCertificate);
    contexts->emplace(key, context);
    return context;
}

// Literal IPv4 or IPv6 text as inet_pton reads it; a bracketed "[::1]" does not count.
bool IsIpAddress(const std::string& host) {
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

TlsStream::TlsStream(NetworkThread* thread, std::unique_ptr<Stream> inner, std::string host, TlsOptions options)
    : m_pInner(std::move(inner)), m_strHost(std::move(host)), m_options(std::move(options)), m_poster(thread) {
    // The inner stream's events come back through the StreamOwner methods below.
    m_pInner->SetOwner(this);
}

TlsStream::~TlsStream() {
    Close();
    // Freeing the session also frees both BIOs that SSL_set_bio handed to it.
    if (m_pSsl) SSL_free(m_pSsl);
}

void TlsStream::SetState(State state) {
    DebugLog("tls %p: state %d -> %d", static_cast<void*>(this), m_nState, state);
    m_nState = state;
}

int TlsStream::Connect() {
    SSL_CTX* context = ContextFor(m_options);
    if (context == nullptr) {
        SetError(kErrorSslSetupContextFailed);
        return kFailed;
    }
    m_pSsl = SSL_new(context);
    m_pInput = BIO_new(BIO_s_mem());
    m_pOutput = BIO_new(BIO_s_mem());
    // The BIOs are freed here only because SSL_set_bio has not yet given them to the session.
    if (!m_pSsl || !m_pInput || !m_pOutput) {
        LogOpenSslErrors("new");
        BIO_free(m_pInput);
        BIO_free(m_pOutput);
        m_pInput = m_pOutput = nullptr;
        SetError(kErrorSslNewSocketFailed);
        return kFailed;
    }
    // An empty buffer means "more to come", not the end of the stream.
    BIO_set_mem_eof_return(m_pInput, -1);
    BIO_set_mem_eof_return(m_pOutput, -1);
    SSL_set_bio(m_pSsl, m_pInput, m_pOutput);
    // Client role: the first SSL_do_handshake call produces the ClientHello.
    SSL_set_connect_state(m_pSsl);

    // A numeric host gets no server name and is checked as an IP address in the certificate. A
    // name is checked as a DNS name, where a wildcard must be a whole label.
    bool numeric = IsIpAddress(m_strHost);
    bool ok = true;
    // A server name may not be an address.
    if (!numeric && !m_strHost.empty()) ok = SSL_set_tlsext_host_name(m_pSsl, m_strHost.c_str()) == 1;
    if (ok && m_options.m_bVerifyPeer) {
        SSL_set_hostflags(m_pSsl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (numeric) {
            ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_pSsl), m_strHost.c_str()) == 1;
        } else {
            ok = SSL_set1_host(m_pSsl, m_strHost.c_str()) == 1;
        }
    }
    if (!ok) {
        LogOpenSslErrors("host");
        SetError(kErrorSslNewConnectionFailed);
        return kFailed;
    }

    // Set before the inner Connect, because the inner stream's connected event starts the
    // handshake only in kConnecting.
    SetState(kConnecting);
    if (m_pInner->Connect() != kOk) {
        SetState(kClosed);
        SetError(m_pInner->GetError());
        return kFailed;
    }
    return kOk;
}

// ---- handshake ----

void TlsStream::Handshake() {
    for (;;) {
        // Cleared before each call so that SSL_get_error sees only this call's errors.
        ERR_clear_error();
        int result = SSL_do_handshake(m_pSsl);
        // Our next flight, or the alert that ends a failed handshake.
        if (FlushOutput() == kIoFailed) return Fail(kErrorSendDataFailed);
        // A finished handshake may still leave its last flight in m_strOutgoing; OnStreamWritable
        // sends it.
        if (result == 1) break;
        int error = SSL_get_error(m_pSsl, result);
        // Only WANT_READ can be waited for, since the memory output BIO never blocks; any other
        // code ends the handshake.
        if (error != SSL_ERROR_WANT_READ) {
            LogOpenSslErrors("handshake");
            return Fail(HandshakeError(error));
        }
        switch (PullInput()) {
        case kIoDone: continue;
        // No ciphertext yet; the next OnStreamReadable calls Handshake again.
        case kIoBlocked: return;
        case kIoEnd: return Fail(kErrorConnectionClosed);
        case kIoFailed: return Fail(kErrorReceiveDataFailed);
        }
    }
    DebugLog("tls %p: %s with %s", static_cast<void*>(this), SSL_get_version(m_pSsl),
             SSL_get_cipher_name(m_pSsl));
    SetState(kEstablished);
    // Application data may have come with the end of the handshake.
    PostReadable();
    NotifyConnected();
}

int32_t TlsStream::HandshakeError(int sslError) const {
    // A certificate request from the server, a certificate refused while verifying, and any other
    // failure map to three distinct codes.
    if (sslError == SSL_ERROR_WANT_X509_LOOKUP) return kErrorSslIncompleteCredentials;
    long verify = SSL_get_verify_result(m_pSsl);
    if (m_options.m_bVerifyPeer && verify != X509_V_OK) {
        DebugLog("tls %p: certificate refused: %s", static_cast<const void*>(this),
                 X509_verify_cert_error_string(verify));
        return kErrorSslPostConnectionCheckFailed;
    }
    return kErrorSslInitializeSecurityContextFailed;
}

void TlsStream::Fail(int32_t code) {
    // Closed before the owner hears, so later events from below are ignored.
    SetState(kClosed);
    NotifyError(code);
}

// ---- moving records ----

TlsStream::Io TlsStream::FlushOutput() {
    char chunk[kPullSize];
    int n;
    while ((n = BIO_read(m_pOutput, chunk, sizeof chunk)) > 0) m_strOutgoing.append(chunk, n);
    while (m_nOutgoingSent < m_strOutgoing.size()) {
        size_t count = 0;
        int result =
            m_pInner->Write(m_strOutgoing.data() + m_nOutgoingSent, m_strOutgoing.size() - m_nOutgoingSent, count);
        if (result == kWouldBlock) return kIoBlocked;
        // A kOk that moved zero bytes counts as a failure; otherwise the loop would spin.
        if (result != kOk || count == 0) return kIoFailed;
        // m_nOutgoingSent marks the prefix already sent. With 20000 bytes waiting and 8192 taken,
        // 11808 wait for the next flush.
        m_nOutgoingSent += count;
    }
    m_strOutgoing.clear();
    m_nOutgoingSent = 0;
    return kIoDone;
}

TlsStream::Io TlsStream::PullInput() {
    char chunk[kPullSize];
    size_t count = 0;
    int result = m_pInner->Read(chunk, sizeof chunk, count);
    if (result == kWouldBlock) return kIoBlocked;
    if (result != kOk) return kIoFailed;
    // A successful read of zero bytes is the end of the inner stream.
    if (count == 0) return kIoEnd;
    // The memory BIO grows as needed, so the whole chunk is handed over.
    BIO_write(m_pInput, chunk, static_cast<int>(count));
    return kIoDone;
}

void TlsStream::PostReadable() {
    // At most one closure is queued, however many reads ask for one.
    if (m_bReadPosted) return;
    m_bReadPosted = true;
    m_poster.RunAsync([this] {
        m_bReadPosted = false;
        // The state is checked when the closure runs, because the stream may have closed
        // meanwhile.
        if (m_nState == kEstablished) NotifyReadable();
    });
}

// ---- application data ----

int TlsStream::Read(char* buffer, size_t capacity, size_t& count) {
    count = 0;
    if (m_nState != kEstablished) {
        // Keeps any error already stored instead of overwriting it.
        if (GetError() == 0) SetError(ENOTCONN);
        return kFailed;
    }
    for (;;) {
        ERR_clear_error();
        // SSL_read takes an int, so the capacity is capped at INT_MAX.
        int n = SSL_read(m_pSsl, buffer, static_cast<int>(std::min<size_t>(capacity, INT_MAX)));
        if (n > 0) {
            count = static_cast<size_t>(n);
            // A post-handshake message may have asked for an answer; a
            // failure to send it shows at the next write.
            FlushOutput();
            // More plaintext may remain inside OpenSSL, which would raise no event from below.
            PostReadable();
            return kOk;
        }
        int error = SSL_get_error(m_pSsl, n);
        if (error == SSL_ERROR_ZERO_RETURN) return kOk;  // the server's close_notify: end of stream
        if (error != SSL_ERROR_WANT_READ) {
            LogOpenSslErrors("read");
            SetError(kErrorSslProtocolError);
            return kFailed;
        }
        switch (PullInput()) {
        // New ciphertext came in. SSL_read is tried again, since one record may need several
        // pulls.
        case kIoDone: continue;
        case kIoBlocked: return kWouldBlock;
        case kIoEnd:
            // Closed without close_notify: the data may have been cut short.
            SetError(kErrorConnectionClosed);
            return kFailed;
        case kIoFailed:
            SetError(kErrorReceiveDataFailed);
            return kFailed;
        }
    }
}

int TlsStream::Write(const char* data, size_t length, size_t& count) {
    count = 0;
    if (m_nState != kEstablished) {
        if (GetError() == 0) SetError(ENOTCONN);
        return kFailed;
    }
    // Ciphertext from earlier writes goes out first. While any is left, no new plaintext is taken,
    // and m_bWriteWaiting asks OnStreamWritable to report when it is gone.
    switch (FlushOutput()) {
    case kIoDone: break;
    case kIoBlocked: m_bWriteWaiting = true; return kWouldBlock;
    default: SetError(kErrorSendDataFailed); return kFailed;
    }
    // A zero length only flushes what is pending.
    if (length == 0) return kOk;
    ERR_clear_error();
    // At most kWriteChunk bytes per call. With 200000 bytes, count comes back as 65536 and the
    // caller passes the rest again.
    int n = SSL_write(m_pSsl, data, static_cast<int>(std::min(length, kWriteChunk)));
    if (n <= 0) {
        LogOpenSslErrors("write");
        SetError(kErrorSslEncryptMessageFailed);
        return kFailed;
    }
    count = static_cast<size_t>(n);
    // Taken: what the stream below cannot take yet waits in m_strOutgoing.
    if (FlushOutput() == kIoFailed) {
        SetError(kErrorSendDataFailed);
        return kFailed;
    }
    return kOk;
}

void TlsStream::Close() {
    if (m_nState == kEstablished) {
        // close_notify, sent if the stream below takes it now.
        ERR_clear_error();
        // The result is not checked here; what matters is the close_notify written into the output
        // BIO.
        SSL_shutdown(m_pSsl);
        FlushOutput();
    }
    // A stream that never connected stays kIdle.
    if (m_nState != kIdle && m_nState != kClosed) SetState(kClosed);
    // The inner stream is closed in every state, including before Connect.
    m_pInner->Close();
}

// ---- events from below ----

void TlsStream::OnStreamConnected(Stream*) {
    // A connected event in any other state, such as after Close, is ignored.
    if (m_nState != kConnecting) return;
    SetState(kHandshaking);
    Handshake();
}

void TlsStream::OnStreamReadable(Stream*) {
    if (m_nState == kHandshaking) {
        Handshake();
    } else if (m_nState == kEstablished) {
        // Ciphertext stays in the inner stream until the owner's Read pulls it.
        NotifyReadable();
    }
}

void TlsStream::OnStreamWritable(Stream*) {
    // During the handshake this only sends the pending flight; the next step waits for a readable
    // event.
    if (m_nState != kHandshaking && m_nState != kEstablished) return;
    Io flushed = FlushOutput();
    if (flushed == kIoFailed) return Fail(kErrorSendDataFailed);
    // The owner hears writable only after a Write returned kWouldBlock and everything pending has
    // gone out.
    if (flushed == kIoBlocked || m_nState != kEstablished || !m_bWriteWaiting) return;
    m_bWriteWaiting = false;
    NotifyWritable();
}

void TlsStream::OnStreamError(Stream*, int32_t code) {
    // In kIdle or kClosed the error is dropped, so nothing is reported again after Fail or Close.
    if (m_nState == kConnecting || m_nState == kHandshaking || m_nState == kEstablished) Fail(code);
}

}  // namespace quarvel
