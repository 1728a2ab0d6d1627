#pragma once
#include <memory>

#include "core/network_thread.h"
#include "net/endpoint.h"
#include "net/socket.h"
#include "net/stream.h"

namespace quarvel {

// A TCP connection on the engine thread. A host name is resolved on the
// lookup threads first; the connect then goes to the first address.
class TcpStream : public Stream, private SocketEventHandler {
public:
    TcpStream(NetworkThread* thread, const Endpoint& endpoint);
    ~TcpStream() override;

    int Connect() override;
    int Read(char* buffer, size_t capacity, size_t& count) override;
    int Write(const char* data, size_t length, size_t& count) override;
    void Close() override;

    const Endpoint& Remote() const { return m_endpoint; }

private:
    int32_t ConnectTo(const Endpoint& address);
    void OnResolved(int32_t error, const std::vector<Endpoint>& addresses);

    void OnConnected() override;
    void OnReadable() override;
    void OnWritable() override;
    void OnError(int32_t code) override;

    NetworkThread* m_pThread;
    Endpoint m_endpoint;
    Socket m_socket;
    std::unique_ptr<ReplyTarget> m_pReply;
};

}  // namespace quarvel
