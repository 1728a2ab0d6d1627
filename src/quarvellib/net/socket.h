#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "core/error_source.h"
#include "core/network_thread.h"
#include "net/endpoint.h"

namespace quarvel {

// A non-blocking socket driven by the engine thread's loop. Every failing
// operation stores errno as the last error and returns it; "would block"
// is reported as EAGAIN without being stored.
class Socket : public ErrorSource {
public:
    Socket() = default;
    ~Socket() override;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Creates the socket: non-blocking, close-on-exec, 180 s send and
    // receive time-outs, keep-alive on.
    int32_t Create(int family, int type, int protocol = 0);
    // Takes over an accepted descriptor.
    void Adopt(int fd);
    // Gives the descriptor up without closing it (after another Socket adopted it).
    void Release();
    int32_t Bind(const Endpoint& endpoint);
    int32_t Listen(int backlog);
    // Hands a pending connection to `out`; EAGAIN when none is waiting.
    int32_t Accept(Socket& out, Endpoint* peer = nullptr);
    // 0 when the connect completed or is in progress.
    int32_t Connect(const Endpoint& endpoint);
    // Bytes moved (>= 0) or -1 with the error in `error` (EAGAIN: would block).
    ssize_t Send(const void* data, size_t length, int32_t& error);
    ssize_t Receive(void* buffer, size_t capacity, int32_t& error);
    // Receive into a pipe, inside the kernel (splice): the same results,
    // EAGAIN also when the pipe is full.
    ssize_t ReceiveToPipe(int pipeFd, size_t capacity, int32_t& error);
    ssize_t SendTo(const void* data, size_t length, const Endpoint& to, int32_t& error);
    ssize_t ReceiveFrom(void* buffer, size_t capacity, Endpoint& from, int32_t& error);
    Endpoint LocalName() const;
    Endpoint PeerName() const;
    void Close();

    // Registers with the loop; reads that return data are re-reported and
    // a write that would block asks for one writable callback.
    bool Attach(NetworkThread* thread, SocketEventHandler* handler, uint32_t mask);
    void Detach();

    int Handle() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }

private:
    int32_t Fail(int32_t code);

    int m_fd = -1;
    NetworkThread* m_pThread = nullptr;
};

}  // namespace quarvel
