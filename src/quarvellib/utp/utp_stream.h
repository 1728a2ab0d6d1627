#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/endpoint.h"
#include "net/stream.h"
#include "utp/utp_socket.h"

namespace quarvel {

class UtpEndpoint;

// One uTP connection as a quarvel::Stream, so the peer wire runs over it as
// over TCP. Made by the endpoint for an accepted connection, or by its user
// for an outgoing one (Connect). Like a TCP socket it reports readable again
// on the loop's next turn while it holds unread bytes, so a reader that
// stops at a budget is called back for the rest. Engine thread.
class UtpStream : public Stream, private UtpSocketListener {
public:
    // Outgoing, to an IPv4 address; Connect starts it.
    UtpStream(std::weak_ptr<UtpEndpoint> endpoint, const Endpoint& remote);
    // Accepted: the endpoint's connected socket.
    UtpStream(std::weak_ptr<UtpEndpoint> endpoint, UtpSocket* socket, const Endpoint& remote);
    ~UtpStream() override;
    UtpStream(const UtpStream&) = delete;
    UtpStream& operator=(const UtpStream&) = delete;

    int Connect() override;
    int Read(char* buffer, size_t capacity, size_t& count) override;
    int Write(const char* data, size_t length, size_t& count) override;
    void Close() override;

    const Endpoint& Remote() const { return m_remote; }
    bool IsConnected() const { return m_bConnected; }
    // The endpoint destroys the socket (it closed): the stream fails.
    void DetachSocket();
    // Engine error code for a uTP socket error; `connecting` while no
    // answer to our SYN came yet.
    static int32_t EngineError(int32_t utpError, bool connecting);

private:
    void OnUtpConnected(UtpSocket& socket) override;
    void OnUtpReadable(UtpSocket& socket) override;
    void OnUtpWritable(UtpSocket& socket) override;
    void OnUtpError(UtpSocket& socket, int32_t code) override;
    // Reports readable on the next turn when bytes or the end are left
    // after a read.
    void RecheckReadable();
    // The socket reports events from inside our own Read and Write too; the
    // owner hears them on the next turn, never inside the call it made
    // (a reader that is told of bytes from inside its read would read
    // again, and may destroy us under the outer call).
    void Report(uint8_t event, int32_t code = 0);
    // The event reaches the owner on the loop's next turn.
    void Defer(uint8_t event, int32_t code = 0);
    void DeliverDeferred();
    // kRecheckEvent: readable, if bytes or the end are still there then.
    enum : uint8_t { kConnectedEvent = 1, kReadableEvent = 2, kWritableEvent = 4, kErrorEvent = 8, kRecheckEvent = 16 };

    std::weak_ptr<UtpEndpoint> m_pEndpoint;
    UtpSocket* m_pSocket = nullptr;
    Endpoint m_remote;
    bool m_bConnected = false;
    bool m_bInCall = false;
    uint8_t m_nDeferred = 0;
    int32_t m_nDeferredError = 0;
    bool m_bDeferPosted = false;
    std::shared_ptr<char> m_pLife = std::make_shared<char>();
};

}  // namespace quarvel
