/*
 * Connects a TCP socket on the network thread and passes its events to the stream's owner. Connect
 * takes one of three paths: it tries an address list in order, connects to a single endpoint that
 * already has an address, or resolves a host name first, with the reply arriving in OnResolved.
 * ConnectNext walks m_addresses through m_nNextAddress. OnError resumes that walk when a connect
 * fails before OnConnected has set m_bConnected. Read, Splice and Write turn EAGAIN into
 * kWouldBlock and any other error into kFailed with the error stored.
 */
#include "net/tcp_stream.h"

#include <cerrno>

#include "core/error_codes.h"
#include "net/resolver.h"

namespace quarvel {

TcpStream::TcpStream(NetworkThread* thread, const Endpoint& endpoint) : m_pThread(thread), m_endpoint(endpoint) {}

TcpStream::TcpStream(NetworkThread* thread, std::vector<Endpoint> addresses)
    : m_pThread(thread), m_addresses(std::move(addresses)) {
    if (!m_addresses.empty()) m_endpoint = m_addresses.front();
}

TcpStream::TcpStream(NetworkThread* thread, Socket& accepted, const Endpoint& remote)
    : m_pThread(thread), m_endpoint(remote), m_bConnected(true) {
    // The descriptor is taken out of `accepted` and adopted by m_socket.
    int fd = accepted.Handle();
    accepted.Release();
    m_socket.Adopt(fd);
    // If attaching to the loop fails, the socket is closed at once, so Read, Write and CanSplice
    // then treat the stream as unusable.
    if (!m_socket.Attach(m_pThread, this, kSocketRead | kSocketWrite)) m_socket.Close();
}

TcpStream::~TcpStream() { Close(); }

int TcpStream::Connect() {
    // The lookup reply is posted through this target's channel. Creating it anew on each Connect
    // replaces any earlier one.
    m_pReply = std::make_unique<ReplyTarget>(m_pThread);
    if (!m_addresses.empty()) {
        m_nNextAddress = 0;
        int32_t error = ConnectNext(kErrorConnectServerFail);
        // A zero result only means no error yet; a later failure still arrives through OnError.
        if (error == 0) return kOk;
        SetError(error);
        return kFailed;
    }
    if (m_endpoint.HasAddress()) {
        int32_t error = ConnectTo(m_endpoint);
        if (error == 0) return kOk;
        SetError(error);
        return kFailed;
    }
    // Resolve returns at once. Connect reports kOk, and the outcome reaches the owner later,
    // through OnResolved and then the socket events.
    Resolver::Resolve(m_pReply->Channel(), m_endpoint.Host(), m_endpoint.Port(),
                      [this](int32_t error, const std::vector<Endpoint>& addresses) { OnResolved(error, addresses); });
    return kOk;
}

void TcpStream::OnResolved(int32_t error, const std::vector<Endpoint>& addresses) {
    if (error != 0) {
        NotifyError(error);
        return;
    }
    m_addresses = addresses;
    m_nNextAddress = 0;
    // An empty address list tries nothing, so ConnectNext returns kErrorConnectServerFail and the
    // owner is told.
    if (int32_t failed = ConnectNext(kErrorConnectServerFail)) NotifyError(failed);
}

int32_t TcpStream::ConnectNext(int32_t lastError) {
    while (m_nNextAddress < m_addresses.size()) {
        const Endpoint& address = m_addresses[m_nNextAddress++];
        // m_endpoint, which Remote returns, takes the address of each attempt in turn.
        m_endpoint.SetAddress(address.Address(), address.AddressLength());
        lastError = ConnectTo(m_endpoint);
        if (lastError == 0) return 0;
    }
    return lastError;
}

int32_t TcpStream::ConnectTo(const Endpoint& address) {
    int32_t error = m_socket.Create(address.Family(), SOCK_STREAM);
    // A failed Attach may leave errno at 0; EBADF is used so that a failure never returns 0.
    if (error == 0 && !m_socket.Attach(m_pThread, this, kSocketAll)) error = errno ? errno : EBADF;
    if (error == 0) error = m_socket.Connect(address);
    // Any failure closes the socket, so the next attempt creates a new one.
    if (error != 0) m_socket.Close();
    return error;
}

// One receive, into memory or into a pipe: what it moved, or why not.
template <typename Receive>
int TcpStream::Received(size_t& count, Receive receive) {
    count = 0;
    if (!m_socket.IsOpen()) return kFailed;
    int32_t error = 0;
    ssize_t n = receive(error);
    if (n >= 0) {
        count = static_cast<size_t>(n);
        return kOk;
    }
    // Nothing to take right now; the error is not stored.
    if (error == EAGAIN) return kWouldBlock;
    SetError(error);
    return kFailed;
}

int TcpStream::Read(char* buffer, size_t capacity, size_t& count) {
    return Received(count, [&](int32_t& error) { return m_socket.Receive(buffer, capacity, error); });
}

int TcpStream::Splice(int pipeFd, size_t capacity, size_t& count) {
    return Received(count, [&](int32_t& error) { return m_socket.ReceiveToPipe(pipeFd, capacity, error); });
}

int TcpStream::Write(const char* data, size_t length, size_t& count) {
    count = 0;
    if (!m_socket.IsOpen()) return kFailed;
    int32_t error = 0;
    ssize_t n = m_socket.Send(data, length, error);
    if (n >= 0) {
        count = static_cast<size_t>(n);
        return kOk;
    }
    if (error == EAGAIN) return kWouldBlock;
    SetError(error);
    return kFailed;
}

void TcpStream::Close() {
    m_socket.Close();
    m_pReply.reset();  // a lookup still running is forgotten
}

void TcpStream::OnConnected() {
    m_bConnected = true;
    NotifyConnected();
}

void TcpStream::OnReadable() { NotifyReadable(); }
void TcpStream::OnWritable() { NotifyWritable(); }

void TcpStream::OnError(int32_t code) {
    // Closed first, because ConnectNext creates a fresh socket for the next address.
    m_socket.Close();
    // A refused or unreachable address before the connect completed: the
    // next one may answer.
    if (!m_bConnected && m_nNextAddress < m_addresses.size()) {
        if (ConnectNext(code) == 0) return;
    }
    NotifyError(code);
}

}  // namespace quarvel
