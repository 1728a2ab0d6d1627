#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/life_token.h"
#include "net/endpoint.h"
#include "net/stream.h"

namespace quarvel {

// What the three proxy handshakes share: a stream to the proxy, requests
// written whole, replies read to a length the handshake names, and after
// the handshake a plain pass-through. The owner hears "connected" only
// once the handshake has succeeded.
class ProxyStream : public Stream, private StreamOwner {
public:
    static constexpr size_t kReplyBuffer = 1024;

    ProxyStream(std::unique_ptr<Stream> proxy, const Endpoint& target, std::string user, std::string password);
    ~ProxyStream() override;

    int Connect() override;
    int Read(char* buffer, size_t capacity, size_t& count) override;
    int Write(const char* data, size_t length, size_t& count) override;
    void Close() override;

    bool Established() const { return m_nPhase == kOpen; }

protected:
    // The connection to the proxy is up: queue the first request.
    virtual void OnProxyConnected() = 0;
    // The reply holds the bytes last asked for. The handler queues the
    // next request, asks for more bytes, or ends the handshake.
    virtual void OnReply() = 0;

    // Queued for the proxy; a failed write ends the handshake with `error`.
    void SendToProxy(std::string bytes, int32_t error);
    // Reads until the current reply holds `total` bytes; a failed read or
    // a close before that ends the handshake with `error`.
    void ExpectReply(size_t total, int32_t error);
    std::string_view Reply() const { return std::string_view(m_reply, m_nReplyLength); }
    // Starts the next reply at the front of the buffer.
    void ClearReply() { m_nReplyLength = 0; }
    // Each of these ends the handshake and must be the handler's last act.
    void Succeed();
    void Fail(int32_t code);

    const Endpoint& Target() const { return m_target; }
    const std::string& User() const { return m_strUser; }
    const std::string& Password() const { return m_strPassword; }
    // The target's IPv4 address in network order, when it is one.
    bool TargetIpv4(uint8_t out[4]) const;

private:
    enum Phase { kIdle, kHandshake, kOpen, kDone };

    // Writes what is queued, then reads what is expected, until the proxy
    // would block or the handshake ends.
    void Pump();

    void OnStreamConnected(Stream*) override;
    void OnStreamReadable(Stream*) override;
    void OnStreamWritable(Stream*) override;
    void OnStreamError(Stream*, int32_t code) override;

    std::unique_ptr<Stream> m_pProxy;
    Endpoint m_target;
    std::string m_strUser;
    std::string m_strPassword;
    Phase m_nPhase = kIdle;
    std::string m_strOutgoing;
    size_t m_nOutgoingSent = 0;
    int32_t m_nSendError = 0;
    char m_reply[kReplyBuffer];
    size_t m_nReplyLength = 0;
    size_t m_nReplyWanted = 0;
    int32_t m_nReceiveError = 0;
    LifeToken m_life;
};

}  // namespace quarvel
