/*
 * Acts as a BitTorrent peer on its own thread. It binds a chosen loopback address, connects to the
 * client and sends its handshake. After the client's 68-byte handshake, it sends a bitfield of
 * every piece and an unchoke. Each request goes to the Answer callback, and any block it returns
 * goes back as a piece message. The counters are atomics the test reads while the thread runs.
 */
#include "support/hostile_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "support/metadata_peer.h"

namespace pellago::test {

namespace {

// Loops because send may take only part of the buffer; MSG_NOSIGNAL makes a closed socket give
// false instead of SIGPIPE.
bool SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Big-endian read of four bytes from at, which the caller must have: 00 00 00 0D gives 13.
uint32_t Read32(const std::string& bytes, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

}  // namespace

HostilePeer::HostilePeer(uint32_t localAddress, uint16_t port, std::string infoHash, int64_t pieces, Answer answer)
    : m_nLocalAddress(localAddress),
      m_nPort(port),
      m_strInfoHash(std::move(infoHash)),
      m_nPieces(pieces),
      m_answer(std::move(answer)) {}

HostilePeer::~HostilePeer() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
}

void HostilePeer::Start() {
    m_thread = std::thread([this] { Serve(); });
}

int HostilePeer::Connect() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    // Reads wake every second, to send keep-alives and to see the test end.
    timeval timeout{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(m_nLocalAddress);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(m_nPort);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        close(fd);
        return -1;
    }
    // The peer id is "-HP0001-" plus up to 12 digits taken from this object's address, padded with
    // 'h' to 20 bytes.
    std::string id = "-HP0001-" + std::to_string(reinterpret_cast<uintptr_t>(this) % 1000000000000ULL);
    id.resize(20, 'h');
    if (!SendAll(fd, BtHandshake(m_strInfoHash, id, false))) {
        close(fd);
        return -1;
    }
    return fd;
}

bool HostilePeer::Reconnect() {
    int fd = Connect();
    if (fd < 0) return false;
    std::string reply;
    char buffer[256];
    // Up to ten reads, each bounded by the one-second receive time-out, so about ten seconds for a
    // full 68-byte handshake; a close or a real error ends it sooner.
    for (int waited = 0; reply.size() < 68 && waited < 10; ++waited) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
        if (n > 0) reply.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return reply.size() >= 68;
}

void HostilePeer::Serve() {
    int fd = Connect();
    if (fd < 0) {
        m_bEnded = true;
        return;
    }
    // One bit per piece, high bit first, with the last byte's spare bits cleared: for 10 pieces,
    // the bytes are 0xff 0xc0.
    std::string bits(static_cast<size_t>((m_nPieces + 7) / 8), '\xff');
    if (m_nPieces % 8) bits.back() = static_cast<char>(0xff << (8 - m_nPieces % 8));
    bool ok = true;
    auto lastSend = std::chrono::steady_clock::now();
    std::string input;
    bool handshaken = false;
    char buffer[65536];
    while (ok && !m_bStop) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // The one-second time-out gives EAGAIN and just loops again, so the stop flag and the
        // keep-alive are checked every second.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        if (n > 0) input.append(buffer, static_cast<size_t>(n));
        if (!handshaken && input.size() >= 68) {
            // Its pieces once the client has answered: everything comes in order.
            input.erase(0, 68);
            handshaken = true;
            ok = SendAll(fd, BtMessage(5, bits) + BtMessage(1));
        }
        while (ok && handshaken && input.size() >= 4) {
            uint32_t length = Read32(input, 0);
            if (length > (1u << 20)) {
                ok = false;
                break;
            }
            if (input.size() < 4 + length) break;
            std::string body = input.substr(4, length);
            input.erase(0, 4 + length);
            // A 13-byte body is an id byte followed by index, begin and length, four bytes each;
            // id 8 is a cancel and id 6 is a request.
            if (length == 13 && body[0] == 8) ++m_nCancels;
            if (length != 13 || body[0] != 6) continue;  // only requests are answered
            ++m_nRequests;
            uint32_t index = Read32(body, 1), begin = Read32(body, 5), size = Read32(body, 9);
            std::optional<std::string> block = m_answer(index, begin, size);
            if (!block) continue;
            if (!SendAll(fd, BtMessage(7, body.substr(1, 8) + *block))) {
                ok = false;
                break;
            }
            lastSend = std::chrono::steady_clock::now();
            ++m_nAnswered;
        }
        // A zero length prefix is a keep-alive, sent after 20 seconds in which this side sent
        // nothing.
        if (ok && std::chrono::steady_clock::now() - lastSend > std::chrono::seconds(20)) {
            ok = SendAll(fd, std::string(4, '\0'));
            lastSend = std::chrono::steady_clock::now();
        }
    }
    close(fd);
    m_bEnded = true;
}

}  // namespace pellago::test
