/*
 * Adapts a uTP socket to the engine's Stream interface: it maps socket error codes to engine codes
 * and passes socket callbacks on to the owner through Report. Report delivers at once unless the
 * callback arrives inside the stream's own Read or Write; then Defer collects it as a bit in
 * m_nDeferred and posts one closure per batch to the endpoint's loop. The closure holds a weak
 * reference to m_pLife, so it does nothing if the stream is destroyed before it runs. Close hands
 * the socket back to the endpoint, while DetachSocket is how the endpoint takes it away.
 */
#include "utp/utp_stream.h"

#include "core/debug_log.h"
#include "core/error_codes.h"
#include "utp/utp_endpoint.h"

namespace quarvel {

UtpStream::UtpStream(std::weak_ptr<UtpEndpoint> endpoint, const Endpoint& remote)
    : m_pEndpoint(std::move(endpoint)), m_remote(remote) {}

// The accepted socket is already connected, so only the listener needs wiring for events to reach
// this stream.
UtpStream::UtpStream(std::weak_ptr<UtpEndpoint> endpoint, UtpSocket* socket, const Endpoint& remote)
    : m_pEndpoint(std::move(endpoint)), m_pSocket(socket), m_remote(remote), m_bConnected(true) {
    m_pSocket->SetListener(this);
}

// Close clears the listener before releasing the socket, so the socket cannot call back into a
// destroyed stream.
UtpStream::~UtpStream() { Close(); }

// While connecting, a reset or unreachable report means the peer refused, and anything else counts
// as a timeout. For example, kUtpErrorIdleTimeout maps to kErrorConnectTimeout during connect but
// to kErrorReceiveDataTimeout afterwards.
int32_t UtpStream::EngineError(int32_t utpError, bool connecting) {
    if (connecting)
        return utpError == kUtpErrorReset || utpError == kUtpErrorUnreachable ? kErrorConnectServerFail
                                                                               : kErrorConnectTimeout;
    switch (utpError) {
    case kUtpErrorReset: return kErrorConnectionReset;
    case kUtpErrorIdleTimeout: return kErrorReceiveDataTimeout;
    case kUtpErrorRetransmitLimit:
    case kUtpErrorWindowClosed: return kErrorSendDataTimeout;
    default: return kErrorConnectionClosed;
    }
}

int UtpStream::Connect() {
    // Refuses a second Connect, and refuses Connect on an accepted stream, without touching the
    // socket it already has.
    if (m_pSocket || m_bConnected) return SetError(kErrorConnectServerFail), kFailed;
    auto endpoint = m_pEndpoint.lock();
    if (!endpoint) return SetError(kErrorConnectServerFail), kFailed;
    int32_t error = 0;
    m_pSocket = endpoint->Open(this, m_remote, error);
    if (!m_pSocket) {
        SetError(kErrorConnectServerFail);
        return kFailed;
    }
    m_pSocket->SetListener(this);
    return kOk;
}

int UtpStream::Read(char* buffer, size_t capacity, size_t& count) {
    count = 0;
    if (!m_pSocket) {
        if (GetError() == 0) SetError(kErrorConnectionClosed);
        return kFailed;
    }
    // While this flag is set, Report defers any event the socket raises inside the call.
    m_bInCall = true;
    int32_t result = m_pSocket->Read(reinterpret_cast<uint8_t*>(buffer), capacity);
    m_bInCall = false;
    if (result == kUtpWouldBlock) return kWouldBlock;
    if (result < 0) {
        SetError(EngineError(result, false));
        return kFailed;
    }
    count = static_cast<size_t>(result);
    // A result of 0 is the end of the stream. Only a read that took bytes queues a recheck, so a
    // reader that stops at its budget hears readable again on the next turn.
    if (result > 0) RecheckReadable();
    return kOk;
}

int UtpStream::Write(const char* data, size_t length, size_t& count) {
    count = 0;
    if (!m_pSocket) {
        if (GetError() == 0) SetError(kErrorConnectionClosed);
        return kFailed;
    }
    // Zero bytes succeed with count 0 and never reach the socket.
    if (length == 0) return kOk;
    m_bInCall = true;
    int32_t result = m_pSocket->Write(reinterpret_cast<const uint8_t*>(data), length);
    m_bInCall = false;
    if (result == kUtpWouldBlock) return kWouldBlock;
    if (result < 0) {
        SetError(EngineError(result, false));
        return kFailed;
    }
    count = static_cast<size_t>(result);
    return kOk;
}

void UtpStream::Close() {
    if (!m_pSocket) return;
    DebugLog("uTP stream to %s:%u closed", m_remote.AddressText().c_str(), static_cast<unsigned>(m_remote.Port()));
    // The pointer and listener are cleared before Release, so nothing done during the release
    // reaches this stream, and a second Close returns early.
    UtpSocket* socket = m_pSocket;
    m_pSocket = nullptr;
    socket->SetListener(nullptr);
    if (auto endpoint = m_pEndpoint.lock()) endpoint->Release(socket);
}

// Unlike Close, this does not release the socket. The error depends on whether the handshake
// finished.
void UtpStream::DetachSocket() {
    if (!m_pSocket) return;
    m_pSocket->SetListener(nullptr);
    m_pSocket = nullptr;
    // Heard on the next turn: the endpoint is in the middle of its own work.
    Defer(kErrorEvent, m_bConnected ? kErrorConnectionClosed : kErrorConnectServerFail);
}

void UtpStream::RecheckReadable() { Defer(kRecheckEvent); }

void UtpStream::Report(uint8_t event, int32_t code) {
    // kRecheckEvent never reaches Report; DeliverDeferred handles it itself.
    if (m_bInCall) return Defer(event, code);
    switch (event) {
    case kConnectedEvent: return NotifyConnected();
    case kReadableEvent: return NotifyReadable();
    case kWritableEvent: return NotifyWritable();
    default: return NotifyError(code);
    }
}

void UtpStream::Defer(uint8_t event, int32_t code) {
    // Flags are OR-ed, so repeats merge into one delivery, and only the latest error code is kept.
    m_nDeferred |= event;
    if (event == kErrorEvent) m_nDeferredError = code;
    if (m_bDeferPosted) return;
    auto endpoint = m_pEndpoint.lock();
    // Without an endpoint, the flag stays set but nothing is posted, and m_bDeferPosted stays
    // false.
    if (!endpoint) return;
    m_bDeferPosted = true;
    auto life = std::weak_ptr<char>(m_pLife);
    endpoint->Defer([this, life] {
        if (!life.expired()) DeliverDeferred();
    });
}

void UtpStream::DeliverDeferred() {
    // Cleared first, so an event deferred during this delivery posts a fresh closure.
    m_bDeferPosted = false;
    // One at a time, in the order a socket reports them; any may end us.
    auto life = std::weak_ptr<char>(m_pLife);
    // A pending readable makes the recheck needless.
    if (m_nDeferred & kReadableEvent) m_nDeferred &= ~kRecheckEvent;
    for (uint8_t event : {kConnectedEvent, kErrorEvent, kReadableEvent, kRecheckEvent, kWritableEvent}) {
        if (life.expired()) return;
        if (!(m_nDeferred & event)) continue;
        // Each flag is cleared before it is reported, so a Defer made during the notification arms
        // it again for the next turn.
        m_nDeferred &= ~event;
        if (event != kRecheckEvent)
            Report(event, m_nDeferredError);
        else if (m_pSocket && (m_pSocket->Readable() > 0 || m_pSocket->State() == UtpState::kFinReceived))
            NotifyReadable();
    }
}

void UtpStream::OnUtpConnected(UtpSocket&) {
    // Set before Report, so later errors use the connected mapping and DetachSocket reports
    // kErrorConnectionClosed.
    m_bConnected = true;
    Report(kConnectedEvent);
}

void UtpStream::OnUtpReadable(UtpSocket&) { Report(kReadableEvent); }

void UtpStream::OnUtpWritable(UtpSocket&) { Report(kWritableEvent); }

// For example, a reset before the handshake completes becomes kErrorConnectServerFail.
void UtpStream::OnUtpError(UtpSocket&, int32_t code) { Report(kErrorEvent, EngineError(code, !m_bConnected)); }

}  // namespace quarvel
