/*
 * Serves HttpDataSource content over HTTP/1.1 on a loopback port, with byte ranges. Start binds
 * the listener and starts AcceptLoop, which polls the listener and an eventfd and gives each
 * accepted socket its own thread running Serve for exactly one request. A finishing thread marks
 * its Connection done and writes the eventfd; the acceptor then joins that thread and closes its
 * descriptor. m_mutex guards the connection list, Start and Stop. The waiting loops poll with
 * kCheckMs so they see m_bRunning fall.
 */
#include "stream/streaming_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "stream/request_head.h"
#include "url/http_message.h"

namespace quarvel {

namespace {

using Clock = std::chrono::steady_clock;

// Negative once the deadline has passed.
int64_t MsUntil(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// For size 1000 and range 500..999 this gives 206 with "Content-Range: bytes 500-999/1000" and
// Content-Length 500. A 416 names only the size and has an empty body.
std::string ResponseHead(const RangeAnswer& answer, int64_t size, const std::string& tag) {
    std::string head;
    if (answer.m_nStatus == 416) {
        head = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
               "\r\nContent-Length: 0\r\n";
    } else {
        if (answer.m_nStatus == 206) {
            head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(answer.m_nFirst) + "-" +
                   std::to_string(answer.m_nLast) + "/" + std::to_string(size) + "\r\n";
        } else {
            head = "HTTP/1.1 200 OK\r\n";
        }
        head += "Content-Length: " + std::to_string(answer.Length()) + "\r\n";
    }
    // Every answer ends the connection, matching one request per connection.
    head += "Accept-Ranges: bytes\r\nConnection: close\r\n";
    head += "Server: Pellago/" PELLAGO_VERSION "\r\n";
    if (!tag.empty()) head += "ETag: \"" + tag + "\"\r\n";
    head += "\r\n";
    return head;
}

}  // namespace

StreamingServer::StreamingServer(HttpDataSource* source) : m_pSource(source) {}

StreamingServer::~StreamingServer() { Stop(); }

uint16_t StreamingServer::Start(uint16_t port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second Start returns the port already bound.
    if (m_bRunning) return m_nPort;
    int fd = -1;
    uint16_t bound = 0;
    for (int32_t i = 0; i < kPortTries && fd < 0; ++i) {
        uint32_t candidate = static_cast<uint32_t>(port) + static_cast<uint32_t>(i);
        // Port 0 lets the kernel choose, so one try is enough; ports above 65535 are never tried.
        if (candidate > 65535 || (port == 0 && i > 0)) break;
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Failing to create a socket ends the search at once, unlike a busy port.
        if (fd < 0) return 0;
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Bound to loopback only, so other machines cannot connect.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(candidate));
        // A busy port moves on to the next one. Asking for 8080 while it is taken binds 8081 when
        // kPortTries allows a second try.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            fd = -1;
            continue;
        }
        socklen_t length = sizeof(address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        bound = ntohs(address.sin_port);
    }
    if (fd < 0) return 0;
    // Written to wake AcceptLoop's poll, both on Stop and whenever a connection thread ends.
    m_nWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_nWakeFd < 0) {
        ::close(fd);
        return 0;
    }
    m_nListenFd = fd;
    m_nPort = bound;
    m_bRunning = true;
    // Started last, once the descriptors and flag it reads are set.
    m_acceptor = std::thread([this] { AcceptLoop(); });
    return bound;
}

void StreamingServer::Stop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_bRunning) return;
    m_bRunning = false;
    // Waking first makes the acceptor's poll return and see m_bRunning false. The lock is then
    // released, since the acceptor needs it before it can exit.
    WakeAcceptor();
    lock.unlock();
    m_acceptor.join();  // it takes the lock to file and join connections
    lock.lock();
    // Sends and waits notice this at once; a Read in progress finishes first.
    for (auto& connection : m_listConnections) ::shutdown(connection->m_nFd, SHUT_RDWR);
    // Joins every thread, finished or not, and closes their sockets.
    JoinFinished(true);
    ::close(m_nListenFd);
    ::close(m_nWakeFd);
    m_nListenFd = m_nWakeFd = -1;
    m_nPort = 0;
}

size_t StreamingServer::Connections() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_listConnections.size();
}

void StreamingServer::WakeAcceptor() {
    uint64_t one = 1;
    // The eventfd counter adds writes up, so several wakes before one read cost a single pass.
    [[maybe_unused]] ssize_t n = ::write(m_nWakeFd, &one, sizeof(one));
}

void StreamingServer::AcceptLoop() {
    while (m_bRunning) {
        pollfd fds[2] = {{m_nListenFd, POLLIN, 0}, {m_nWakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents != 0) {
            uint64_t count;
            // One read resets the counter to zero, so the next poll blocks again.
            [[maybe_unused]] ssize_t n = ::read(m_nWakeFd, &count, sizeof(count));
            std::lock_guard<std::mutex> lock(m_mutex);
            JoinFinished(false);
        }
        if (!m_bRunning) break;
        // A wake alone accepts nothing.
        if ((fds[0].revents & POLLIN) == 0) continue;
        int fd = ::accept4(m_nListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // A failed accept, such as from a client that already left, is skipped.
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Finished connections are cleared first so they do not count against the limit.
        JoinFinished(false);
        if (!MakeRoom()) {
            ::close(fd);  // more requests at once than a player ever makes
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->m_nFd = fd;
        // The raw pointer stays valid for the thread, because the entry leaves the list only in
        // JoinFinished, after the join.
        Connection* raw = connection.get();
        m_listConnections.push_back(std::move(connection));
        // m_thread is assigned while m_mutex is held, and JoinFinished runs only under that lock,
        // so no join reaches a connection before its thread is set.
        raw->m_thread = std::thread([this, raw] {
            Serve(*raw);
            // Marked done before the wake, so the acceptor's JoinFinished finds it.
            raw->m_bDone = true;
            WakeAcceptor();
        });
    }
}

// The caller holds m_mutex. With all false, only threads that have left Serve are joined; with all
// true, every thread is waited for.
void StreamingServer::JoinFinished(bool all) {
    for (auto it = m_listConnections.begin(); it != m_listConnections.end();) {
        Connection& connection = **it;
        if (!all && !connection.m_bDone) {
            ++it;
            continue;
        }
        connection.m_thread.join();
        // Closed only after the join: a descriptor number the thread still
        // used could otherwise be reused by another socket meanwhile.
        ::close(connection.m_nFd);
        it = m_listConnections.erase(it);
    }
}

bool StreamingServer::MakeRoom() {
    // Dropped connections end at once, but a flood could outrun them.
    if (m_listConnections.size() >= 2 * kMaxConnections) return false;
    size_t taken = 0;
    for (auto& connection : m_listConnections)
        if (connection->m_nState.load() != Connection::kDropped && !connection->m_bDone) ++taken;
    if (taken < kMaxConnections) return true;
    // The oldest first: the newest is most likely a player about to ask.
    for (auto& connection : m_listConnections) {
        int reading = Connection::kReadingHead;
        // The exchange succeeds only for a connection still reading its head. Serve makes the
        // opposite exchange to kServing, so only one side wins, and a connection already serving
        // is never dropped.
        if (connection->m_bDone || !connection->m_nState.compare_exchange_strong(reading, Connection::kDropped))
            continue;
        ::shutdown(connection->m_nFd, SHUT_RDWR);  // its head read ends now
        return true;
    }
    // Every live connection is already serving, so the new one is refused.
    return false;
}

bool StreamingServer::ClientGone(int fd) {
    // A zero time-out only looks. POLLRDHUP reports a peer that shut its sending side; the other
    // flags are reported without being asked for.
    pollfd entry{fd, POLLRDHUP, 0};
    // No event, or a failed poll, counts as the client still being there.
    if (::poll(&entry, 1, 0) <= 0) return false;
    return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool StreamingServer::SendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        // Checked each round, so Stop ends a stalled send within one poll.
        if (!m_bRunning) return false;
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. The send itself never blocks;
        // waiting happens in the poll below.
        ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data += sent;
            length -= static_cast<size_t>(sent);
            continue;
        }
        // A zero result or a would-block error waits for room.
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        // A paused player stops reading for as long as it likes; one that
        // went away is noticed here.
        pollfd entry{fd, POLLOUT | POLLRDHUP, 0};
        int ready = ::poll(&entry, 1, kCheckMs);
        // A time-out without events goes round again, with no limit on how long a player may
        // pause.
        if (ready > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return false;
    }
    return true;
}

bool StreamingServer::ReadHead(int fd, std::string& head) {
    RequestHeadReader reader;
    // One deadline for the whole head, however slowly the bytes trickle in.
    auto deadline = Clock::now() + std::chrono::milliseconds(kHeadTimeoutMs);
    char buffer[512];
    while (m_bRunning) {
        int64_t left = MsUntil(deadline);
        if (left <= 0) return false;
        pollfd entry{fd, POLLIN, 0};
        // Each wait lasts at most kCheckMs, so a Stop is seen.
        int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left, kCheckMs)));
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        // One request per connection: what follows the head is never used,
        // so peeking and taking only the head's bytes keeps nothing back.
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_PEEK);
        // The client closed before finishing the head.
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        size_t used = 0;
        RequestHeadReader::Status status = reader.Feed(std::string_view(buffer, static_cast<size_t>(n)), used);
        // Takes exactly the bytes the reader used. Peeking 512 with the head ending at byte 300
        // removes 300 and leaves 212 in the socket.
        [[maybe_unused]] ssize_t taken = ::recv(fd, buffer, used, 0);
        if (status == RequestHeadReader::kOverflow) return false;
        if (status == RequestHeadReader::kDone) {
            head = reader.Head();
            return true;
        }
    }
    return false;
}

void StreamingServer::Serve(Connection& connection) {
    int fd = connection.m_nFd;
    std::string text;
    // Each early return sends nothing; the acceptor closes the socket after joining this thread.
    if (!ReadHead(fd, text)) return;
    int reading = Connection::kReadingHead;
    // Fails only if MakeRoom dropped this connection while its head was being read.
    if (!connection.m_nState.compare_exchange_strong(reading, Connection::kServing)) return;  // dropped
    HttpRequestHead request;
    if (!request.Parse(text)) return;
    bool head = request.m_strMethod == "HEAD";
    // Methods other than GET and HEAD get no answer.
    if (!head && request.m_strMethod != "GET") return;
    // Exactly one Host (RFC 9112 section 3.2), and it names this server.
    if (request.m_mapHeaders.count("Host") != 1 || !IsLoopbackHost(request.Header("Host"), m_nPort.load())) return;
    ByteRangeSpec range = request.Has("Range") ? ParseRangeHeader(request.Header("Range")) : ByteRangeSpec();

    // A from-to range opens at its first byte; no range opens at 0.
    uint64_t start = range.m_nKind == ByteRangeSpec::kFromTo ? static_cast<uint64_t>(range.m_nFirst) : 0;
    if (range.m_nKind == ByteRangeSpec::kSuffix) {
        // The last N bytes: the size says where they start.
        uint64_t probe = m_pSource->Open(request.m_strTarget, UINT64_MAX);
        if (probe == 0) return;
        int64_t size = m_pSource->GetSize(probe);
        m_pSource->Close(probe);
        if (size < 0) return;
        start = static_cast<uint64_t>(ResolveRange(range, size).m_nFirst);
    }
    uint64_t handle = m_pSource->Open(request.m_strTarget, start);
    if (handle == 0) return;
    int64_t size = m_pSource->GetSize(handle);
    // Resolved against the size reported by the handle actually opened.
    RangeAnswer answer = ResolveRange(range, size);
    std::string response = ResponseHead(answer, size, m_pSource->GetETag(handle));
    // A negative size sends nothing at all.
    bool sent = size >= 0 && SendAll(fd, response.data(), response.size());
    // Counted once the head is out, HEAD and 416 answers included.
    if (sent) ++m_nServed;
    if (sent && !head && answer.m_nStatus != 416) {
        std::vector<char> buffer(kChunk);
        int64_t offset = answer.m_nFirst;
        while (m_bRunning && offset <= answer.m_nLast) {
            // Read before Read, so bytes that arrive between a -1 and WaitChange move the count
            // and the wait returns at once.
            uint64_t seen = m_pSource->ChangeCount();
            // At most kChunk, and never past m_nLast.
            int32_t want = static_cast<int32_t>(std::min<int64_t>(answer.m_nLast - offset + 1, kChunk));
            int32_t n = m_pSource->Read(handle, offset, buffer.data(), want);
            if (n > 0) {
                if (!SendAll(fd, buffer.data(), static_cast<size_t>(n))) break;
                offset += n;
            } else if (n == -1) {
                // Not downloaded yet: wait for the next bytes to reach any
                // stream, and look after the client meanwhile.
                m_pSource->WaitChange(seen, kCheckMs);
                // Checked after each wait, so a player that left while data was missing frees the
                // thread.
                if (ClientGone(fd)) break;
            } else {
                // 0 or any other negative result ends the response.
                break;
            }
        }
    }
    // Every path that opened a handle reaches this close.
    m_pSource->Close(handle);
}

}  // namespace quarvel
