/*
 * Wraps one non-blocking socket descriptor and ties it to a NetworkThread's event loop. Failed
 * socket, bind, listen, accept, connect and transfer calls record errno with SetError, except for
 * EAGAIN (and EINTR on splice). An EAGAIN on a send asks the thread to watch for writability.
 * Successful receives and accepts mark the descriptor readable, so the loop comes back while more
 * may be waiting. Detach, Release and Close all unregister the descriptor; Release gives it up
 * without closing it.
 */
#include "net/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>

namespace quarvel {

Socket::~Socket() { Close(); }

int32_t Socket::Fail(int32_t code) {
    SetError(code);
    return code;
}

int32_t Socket::Create(int family, int type, int protocol) {
    Close();
    // Non-blocking and close-on-exec are set when the socket is created, so the descriptor is
    // never blocking or inheritable even briefly.
    m_fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (m_fd < 0) return Fail(errno);
    timeval timeout{180, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    int on = 1;
    setsockopt(m_fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    return 0;
}

void Socket::Adopt(int fd) {
    Close();
    m_fd = fd;
}

void Socket::Release() {
    // Unregisters the descriptor but leaves it open; whoever took it now owns it.
    Detach();
    m_fd = -1;
}

int32_t Socket::Bind(const Endpoint& endpoint) {
    int on = 1;
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(m_fd, endpoint.Address(), endpoint.AddressLength()) != 0) return Fail(errno);
    return 0;
}

int32_t Socket::Listen(int backlog) {
    if (listen(m_fd, backlog) != 0) return Fail(errno);
    return 0;
}

int32_t Socket::Accept(Socket& out, Endpoint* peer) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int fd = accept4(m_fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        int32_t code = errno;
        // EAGAIN means no connection is pending; it is returned without being recorded as the
        // socket's error.
        return code == EAGAIN ? code : Fail(code);
    }
    if (m_pThread) m_pThread->MarkReadable(m_fd);  // more may be pending
    out.Adopt(fd);
    if (peer) *peer = Endpoint(reinterpret_cast<sockaddr*>(&address), length);
    return 0;
}

int32_t Socket::Connect(const Endpoint& endpoint) {
    if (connect(m_fd, endpoint.Address(), endpoint.AddressLength()) == 0) return 0;
    // EINPROGRESS is the usual answer of a non-blocking connect; the outcome is known only once
    // the socket becomes writable.
    if (errno == EINPROGRESS) return 0;
    return Fail(errno);
}

ssize_t Socket::Send(const void* data, size_t length, int32_t& error) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE signal.
    ssize_t n = send(m_fd, data, length, MSG_NOSIGNAL);
    if (n >= 0) return n;
    error = errno;
    if (error == EAGAIN) {
        if (m_pThread) m_pThread->WantWrite(m_fd);
    } else {
        SetError(error);
    }
    return -1;
}

ssize_t Socket::Receive(void* buffer, size_t capacity, int32_t& error) {
    ssize_t n = recv(m_fd, buffer, capacity, 0);
    if (n > 0) {
        if (m_pThread) m_pThread->MarkReadable(m_fd);
        return n;
    }
    // Zero means the peer closed its side; error is left untouched.
    if (n == 0) return 0;
    error = errno;
    if (error != EAGAIN) SetError(error);
    return -1;
}

ssize_t Socket::ReceiveToPipe(int pipeFd, size_t capacity, int32_t& error) {
    ssize_t n = splice(m_fd, nullptr, pipeFd, nullptr, capacity, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
        if (m_pThread) m_pThread->MarkReadable(m_fd);
        return n;
    }
    if (n == 0) return 0;
    error = errno;
    if (error == EINTR) {
        // Nothing moved yet: the loop comes back for it.
        if (m_pThread) m_pThread->MarkReadable(m_fd);
        // Reported to the caller as EAGAIN, so an interrupted splice is not recorded as a failure.
        error = EAGAIN;
    }
    if (error != EAGAIN) SetError(error);
    return -1;
}

ssize_t Socket::SendTo(const void* data, size_t length, const Endpoint& to, int32_t& error) {
    ssize_t n = sendto(m_fd, data, length, MSG_NOSIGNAL, to.Address(), to.AddressLength());
    if (n >= 0) return n;
    error = errno;
    if (error == EAGAIN) {
        if (m_pThread) m_pThread->WantWrite(m_fd);
    } else {
        SetError(error);
    }
    return -1;
}

ssize_t Socket::ReceiveFrom(void* buffer, size_t capacity, Endpoint& from, int32_t& error) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ssize_t n = recvfrom(m_fd, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&address), &length);
    // Zero counts as success here, because a datagram may be empty.
    if (n >= 0) {
        if (m_pThread) m_pThread->MarkReadable(m_fd);
        from = Endpoint(reinterpret_cast<sockaddr*>(&address), length);
        return n;
    }
    error = errno;
    if (error != EAGAIN) SetError(error);
    return -1;
}

Endpoint Socket::LocalName() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // A failed lookup returns a default Endpoint, with no error recorded.
    if (getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    return Endpoint(reinterpret_cast<sockaddr*>(&address), length);
}

Endpoint Socket::PeerName() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    return Endpoint(reinterpret_cast<sockaddr*>(&address), length);
}

bool Socket::Attach(NetworkThread* thread, SocketEventHandler* handler, uint32_t mask) {
    // The thread is kept even when Register fails, so Detach still tries to unregister the
    // descriptor.
    m_pThread = thread;
    return thread->Register(m_fd, handler, mask);
}

void Socket::Detach() {
    if (m_pThread && m_fd >= 0) m_pThread->Unregister(m_fd);
    m_pThread = nullptr;
}

void Socket::Close() {
    if (m_fd < 0) return;
    // Unregistered before close, so the thread never watches a descriptor number that the system
    // may hand out again.
    Detach();
    close(m_fd);
    m_fd = -1;
}

}  // namespace quarvel
