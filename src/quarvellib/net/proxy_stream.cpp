/*
 * Runs a proxy handshake over an inner stream to the proxy, then passes reads and writes straight
 * through to it. Connect starts the inner connection. Its connected event calls the subclass's
 * OnProxyConnected, which queues a request with SendToProxy and a reply length with ExpectReply.
 * Pump then writes and reads until the proxy would block. Each complete reply goes to OnReply,
 * which queues more or calls Succeed or Fail; only Succeed sets the open phase and tells the owner
 * it is connected.
 */
#include "net/proxy_stream.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quarvel {

ProxyStream::ProxyStream(std::unique_ptr<Stream> proxy, const Endpoint& target, std::string user,
                         std::string password)
    : m_pProxy(std::move(proxy)), m_target(target), m_strUser(std::move(user)), m_strPassword(std::move(password)) {
    // Events of the proxy connection come back to this object's StreamOwner handlers.
    m_pProxy->SetOwner(this);
}

ProxyStream::~ProxyStream() = default;

int ProxyStream::Connect() {
    m_nPhase = kHandshake;
    if (m_pProxy->Connect() != kOk) {
        m_nPhase = kDone;
        SetError(m_pProxy->GetError());
        return kFailed;
    }
    return kOk;
}

int ProxyStream::Read(char* buffer, size_t capacity, size_t& count) {
    count = 0;
    // Before the handshake succeeds, and after it ends or the stream closes, the caller gets
    // ENOTCONN.
    if (m_nPhase != kOpen) {
        SetError(ENOTCONN);
        return kFailed;
    }
    int result = m_pProxy->Read(buffer, capacity, count);
    if (result == kFailed) SetError(m_pProxy->GetError());
    return result;
}

int ProxyStream::Write(const char* data, size_t length, size_t& count) {
    count = 0;
    if (m_nPhase != kOpen) {
        SetError(ENOTCONN);
        return kFailed;
    }
    int result = m_pProxy->Write(data, length, count);
    if (result == kFailed) SetError(m_pProxy->GetError());
    return result;
}

void ProxyStream::Close() {
    m_nPhase = kDone;
    m_pProxy->Close();
}

bool ProxyStream::TargetIpv4(uint8_t out[4]) const {
    if (!m_target.HasAddress() || m_target.Family() != AF_INET) return false;
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(m_target.Address());
    // sin_addr already holds the address in network byte order, so its bytes are copied as they
    // are.
    std::memcpy(out, &v4->sin_addr, 4);
    return true;
}

void ProxyStream::SendToProxy(std::string bytes, int32_t error) {
    m_strOutgoing = std::move(bytes);
    m_nOutgoingSent = 0;
    m_nSendError = error;
}

void ProxyStream::ExpectReply(size_t total, int32_t error) {
    // The length counts from the start of the reply, not from what is already held: with 2 bytes
    // read, ExpectReply(10) reads 8 more unless ClearReply ran first. It is capped at the
    // 1024-byte buffer.
    m_nReplyWanted = std::min(total, kReplyBuffer);
    m_nReceiveError = error;
}

void ProxyStream::Succeed() {
    m_nPhase = kOpen;
    NotifyConnected();
}

void ProxyStream::Fail(int32_t code) {
    m_nPhase = kDone;
    NotifyError(code);
}

void ProxyStream::Pump() {
    auto alive = m_life.Watch();
    while (m_nPhase == kHandshake) {
        if (m_nOutgoingSent < m_strOutgoing.size()) {
            size_t count = 0;
            int result = m_pProxy->Write(m_strOutgoing.data() + m_nOutgoingSent,
                                         m_strOutgoing.size() - m_nOutgoingSent, count);
            if (result == kWouldBlock) return;
            // A write that moves no bytes ends the handshake, like a failed write.
            if (result != kOk || count == 0) return Fail(m_nSendError);
            m_nOutgoingSent += count;
            continue;
        }
        if (m_nReplyLength < m_nReplyWanted) {
            size_t count = 0;
            // Never past the bytes asked for: what follows belongs to the
            // next reply or to the tunnel.
            int result = m_pProxy->Read(m_reply + m_nReplyLength, m_nReplyWanted - m_nReplyLength, count);
            if (result == kWouldBlock) return;
            // A read of zero bytes ends the handshake, like a failed read.
            if (result != kOk || count == 0) return Fail(m_nReceiveError);
            m_nReplyLength += count;
            continue;
        }
        if (m_nReplyWanted == 0) return;
        // Cleared before the handler runs, so if the handler asks for no more bytes, the next pass
        // of the loop stops at the check above.
        m_nReplyWanted = 0;
        OnReply();
        // What the handler calls may lead the owner to destroy this object; if so, no member may
        // be touched.
        if (alive.expired()) return;
    }
}

void ProxyStream::OnStreamConnected(Stream*) {
    if (m_nPhase != kHandshake) return;
    OnProxyConnected();
    Pump();
}

void ProxyStream::OnStreamReadable(Stream*) {
    if (m_nPhase == kHandshake) {
        Pump();
    } else if (m_nPhase == kOpen) {
        NotifyReadable();
    }
}

void ProxyStream::OnStreamWritable(Stream*) {
    if (m_nPhase == kHandshake) {
        Pump();
    } else if (m_nPhase == kOpen) {
        NotifyWritable();
    }
}

void ProxyStream::OnStreamError(Stream*, int32_t code) {
    // Errors of the connection to the proxy itself pass through unchanged.
    if (m_nPhase == kHandshake || m_nPhase == kOpen) Fail(code);
}

}  // namespace quarvel
