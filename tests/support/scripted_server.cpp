/*
 * Listens on loopback with an accept thread that hands each connection to a worker thread of its
 * own. A worker either reads the request head before running the script or, in raw mode, leaves
 * all reading to the script through Receive. Recorded requests sit in m_requests under m_mutex,
 * one entry per connection. The stop flag set by the destructor ends the accept loop, head
 * reading, Receive, SendWhileRunning and SleepMs within one short poll or sleep.
 */
#include "support/scripted_server.h"

#include "support/daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace pellago::test {

// Loops because send may write only part of the buffer. MSG_NOSIGNAL makes a write to a closed
// peer return an error instead of raising SIGPIPE.
bool ScriptedServer::Connection::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

// Each round checks the stop flag and waits at most 20 ms for room, so a peer that stopped reading
// cannot stall a worker the destructor joins. An EAGAIN from the non-blocking send just retries.
bool ScriptedServer::Connection::SendWhileRunning(std::string_view bytes) {
    while (!bytes.empty()) {
        if (Stopping()) return false;
        pollfd entry{m_fd, POLLOUT, 0};
        if (poll(&entry, 1, 20) <= 0) continue;
        ssize_t n = send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

// Sleeps in 10 ms steps, so ms is rounded up to a multiple of 10, and returns early once the
// server stops.
void ScriptedServer::Connection::SleepMs(int ms) {
    for (int slept = 0; slept < ms && !Stopping(); slept += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string ScriptedServer::Connection::Receive(size_t count) {
    std::string out;
    char buffer[4096];
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (out.size() < count && !Stopping() && std::chrono::steady_clock::now() < end) {
        pollfd entry{m_fd, POLLIN, 0};
        if (poll(&entry, 1, 20) <= 0) continue;
        // Never asks for more than the bytes still wanted, so later bytes stay in the socket for
        // the next Receive.
        ssize_t n = recv(m_fd, buffer, std::min(sizeof buffer, count - out.size()), 0);
        if (n <= 0) break;
        out.append(buffer, n);
    }
    m_strRequest += out;
    // The slot Serve reserved is refreshed after every Receive, so Requests() shows what has
    // arrived so far.
    if (m_pServer->m_bRaw) {
        std::lock_guard<std::mutex> guard(m_pServer->m_mutex);
        m_pServer->m_requests[m_nSlot] = m_strRequest;
    }
    return out;
}

ScriptedServer::ScriptedServer(Script script, bool raw) : m_script(std::move(script)), m_bRaw(raw) {
    m_listener = ListenOnLoopback(&m_nPort);
    m_acceptor = std::thread([this] { AcceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
    m_bStop = true;
    // Once the acceptor has been joined no worker can be added, so the swapped-out list is final.
    m_acceptor.join();
    close(m_listener);
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        workers.swap(m_workers);
    }
    for (auto& worker : workers) worker.join();
}

std::string ScriptedServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_nPort) + path;
}

std::vector<std::string> ScriptedServer::Requests() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_requests;
}

void ScriptedServer::AcceptLoop() {
    while (!m_bStop) {
        pollfd entry{m_listener, POLLIN, 0};
        if (poll(&entry, 1, 20) <= 0) continue;
        int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int index = m_nConnections++;
        std::lock_guard<std::mutex> guard(m_mutex);
        m_workers.emplace_back([this, fd, index] { Serve(fd, index); });
    }
}

void ScriptedServer::Serve(int fd, int index) {
    Connection connection;
    connection.m_fd = fd;
    connection.m_nIndex = index;
    connection.m_pServer = this;
    if (m_bRaw) {
        {
            // Filled as the script receives, so it is complete as soon as
            // the client has had its answer.
            std::lock_guard<std::mutex> guard(m_mutex);
            connection.m_nSlot = m_requests.size();
            m_requests.emplace_back();
        }
        m_script(connection);
        // Half-closing first lets the client see end of stream after the script's last bytes.
        shutdown(fd, SHUT_WR);
        close(fd);
        return;
    }
    char buffer[4096];
    // Read the request head (and a short body, if any arrives with it).
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Stops at the blank line that ends the head, after 5 s, on stop, or when the peer closes.
    // Body bytes that came in the same reads are kept.
    while (connection.m_strRequest.find("\r\n\r\n") == std::string::npos && !m_bStop &&
           std::chrono::steady_clock::now() < end) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 20) <= 0) continue;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        connection.m_strRequest.append(buffer, n);
    }
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_requests.push_back(connection.m_strRequest);
    }
    m_script(connection);
    shutdown(fd, SHUT_WR);
    close(fd);
}

}  // namespace pellago::test
