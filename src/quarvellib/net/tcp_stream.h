#pragma once
#include <memory>
#include <vector>

#include "core/network_thread.h"
#include "net/endpoint.h"
#include "net/socket.h"
#include "net/stream.h"

namespace quarvel {

// A TCP connection on the engine thread. A host name is resolved on the
// lookup threads first; the connect then tries each address in turn until
// one answers ("localhost" may give ::1 first to an IPv4-only server).
class TcpStream : public Stream, private SocketEventHandler {
public:
    TcpStream(NetworkThread* thread, const Endpoint& endpoint);
    // Tries each address in turn, as after a lookup that gave them.
    TcpStream(NetworkThread* thread, std::vector<Endpoint> addresses);
    // A connection accepted by a listener: already connected, attached to
    // the loop at once (Connect is not called).
    TcpStream(NetworkThread* thread, Socket& accepted, const Endpoint& remote);
    ~TcpStream() override;

    int Connect() override;
    int Read(char* buffer, size_t capacity, size_t& count) override;
    int Write(const char* data, size_t length, size_t& count) override;
    void Close() override;
    bool CanSplice() const override { return m_socket.IsOpen(); }
    int Splice(int pipeFd, size_t capacity, size_t& count) override;

    const Endpoint& Remote() const { return m_endpoint; }

private:
    template <typename Receive>
    int Received(size_t& count, Receive receive);
    int32_t ConnectTo(const Endpoint& address);
    // Connects to the next address not tried yet; the last error when none is left.
    int32_t ConnectNext(int32_t lastError);
    void OnResolved(int32_t error, const std::vector<Endpoint>& addresses);

    void OnConnected() override;
    void OnReadable() override;
    void OnWritable() override;
    void OnError(int32_t code) override;

    NetworkThread* m_pThread;
    Endpoint m_endpoint;
    Socket m_socket;
    std::unique_ptr<ReplyTarget> m_pReply;
    std::vector<Endpoint> m_addresses;  // resolved, in the resolver's order
    size_t m_nNextAddress = 0;
    bool m_bConnected = false;
};

}  // namespace quarvel
