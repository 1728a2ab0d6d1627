/*
 * Serves HTTP and WebSocket clients on one non-blocking port from a single poll loop. Listen opens
 * the socket. Each Poll call marks quiet connections dead, lets Read append arriving bytes and
 * hand them to Serve (HTTP) or ServeFrames (WebSocket), and has Write send what those queued in
 * the connection's output buffer. A connection moves from Serve to ServeFrames once, on an
 * upgrade, and never back. Refused or finished connections are answered, half-closed and drained,
 * and dead ones are closed at the end of Poll; Broadcast queues frames for open WebSocket clients
 * between polls.
 */
#include "rpc/rpc_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "rpc/http_request.h"
#include "rpc/rpc_methods.h"
#include "rpc/websocket_frame.h"

namespace pellago::rpc {
namespace {

// Statuses outside this list still get a well-formed status line with the generic word, e.g. 500
// becomes "HTTP/1.1 500 Error".
const char* Reason(int status) {
    switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    default: return "Error";
    }
}

// Content-Length tells a keep-alive client where this answer ends. With keepAlive false the answer
// also carries Connection: close, which matches the drain that Serve starts.
std::string Response(int status, const std::string& body, const char* type = "application/json-rpc",
                     bool keepAlive = true) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    out += "Content-Type: " + std::string(type) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    if (!keepAlive) out += "Connection: close\r\n";
    out += "\r\n";
    return out + body;
}

// The client key gets the handshake's fixed string appended, is hashed with SHA-1 and is then
// Base64-encoded. The 20-byte digest becomes 28 characters plus a NUL, well inside the 64-byte
// buffer, and n excludes the NUL.
std::string WebSocketAccept(const std::string& key) {
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

}  // namespace

// m_in holds bytes not yet parsed and m_out bytes not yet sent. m_bDraining stops parsing after a
// final answer, m_bCloseAfterWrite asks Write to half-close once m_out is empty, and m_bDead marks
// the connection for closing at the end of Poll.
struct RpcServer::Connection {
    int m_nFd = -1;
    std::string m_in;
    std::string m_out;
    bool m_bWebSocket = false;
    bool m_bCloseAfterWrite = false;
    bool m_bDraining = false;  // answered and closing: what still arrives is dropped
    size_t m_nDropped = 0;
    bool m_bDead = false;
    std::string m_strMessage;  // a WebSocket message being put together from fragments
    bool m_bInMessage = false;
    // Set at accept and on every readable event; Poll compares it with now to time out quiet
    // clients.
    std::chrono::steady_clock::time_point m_lastActive = std::chrono::steady_clock::now();
};

RpcServer::RpcServer(RpcMethods& methods, RpcServerOptions options) : m_methods(methods), m_options(options) {}

// Sockets are closed directly, and output still queued is not sent.
RpcServer::~RpcServer() {
    for (auto& connection : m_connections) ::close(connection->m_nFd);
    if (m_nListenFd >= 0) ::close(m_nListenFd);
}

bool RpcServer::Listen(std::string& error) {
    // Remote listening without a secret is refused before any socket exists, so m_nListenFd stays
    // -1.
    if (m_options.m_bAllowRemote && !m_methods.HasSecret()) {
        error = "a secret is required to accept other computers";
        return false;
    }
    m_nListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_nListenFd < 0) return error = std::strerror(errno), false;
    // SO_REUSEADDR lets a restart bind the port again while earlier connections linger in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(m_nListenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_options.m_nPort);
    address.sin_addr.s_addr = htonl(m_options.m_bAllowRemote ? INADDR_ANY : INADDR_LOOPBACK);
    if (::bind(m_nListenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_nListenFd, 16) != 0) {
        error = std::strerror(errno);
        ::close(m_nListenFd);
        m_nListenFd = -1;
        return false;
    }
    // Reading back the bound port means a requested port of 0 reports the one the system chose,
    // and HostAllowed compares against it.
    socklen_t length = sizeof address;
    ::getsockname(m_nListenFd, reinterpret_cast<sockaddr*>(&address), &length);
    m_nPort = ntohs(address.sin_port);
    return true;
}

// A page elsewhere that resolves its own name to 127.0.0.1 reaches us with
// its name in Host: only our own names pass, unless other computers are
// allowed (and a secret is then required).
bool RpcServer::HostAllowed(const std::string& host) const {
    if (m_options.m_bAllowRemote) return true;
    std::string port = ":" + std::to_string(m_nPort);
    for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
        if (host == name || host == name + port) return true;
    return false;
}

// Browsers send Origin on cross-site requests: our own page and browser
// add-ons may call, another site may not.
bool RpcServer::OriginAllowed(const std::string& origin, const std::string& host) const {
    if (origin == "http://" + host) return true;
    for (const char* scheme : {"chrome-extension://", "moz-extension://", "safari-web-extension://"})
        if (origin.starts_with(scheme)) return true;
    return false;
}

// Empties the accept queue until accept4 fails, which on this non-blocking socket is EAGAIN once
// nothing is pending.
void RpcServer::Accept() {
    for (;;) {
        int fd = ::accept4(m_nListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        // Past the cap a new client is closed at once rather than left in the backlog, and the
        // loop goes on emptying the queue.
        if (m_connections.size() >= kMaxConnections) {
            ::close(fd);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto connection = std::make_unique<Connection>();
        connection->m_nFd = fd;
        m_connections.push_back(std::move(connection));
    }
}

void RpcServer::Poll(int timeoutMs) {
    // fds[0] is the listener and fds[i + 1] is m_connections[i]. The mapping holds because
    // connections are added (Accept) and removed (erase_if) only after the per-connection loop.
    std::vector<pollfd> fds;
    fds.push_back({m_nListenFd, POLLIN, 0});
    for (auto& connection : m_connections) {
        short events = POLLIN;
        if (!connection->m_out.empty()) events |= POLLOUT;
        fds.push_back({connection->m_nFd, events, 0});
    }
    int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    // Clients that went quiet: a closing one after a short while, an HTTP
    // one after a longer; a WebSocket stays as long as it is open.
    auto now = std::chrono::steady_clock::now();
    for (auto& connection : m_connections) {
        auto quiet = now - connection->m_lastActive;
        if ((connection->m_bDraining && quiet > std::chrono::seconds(10)) ||
            (!connection->m_bWebSocket && quiet > std::chrono::seconds(120)))
            connection->m_bDead = true;
    }
    // On a timeout (0) or a poll error (-1) no revents are trusted, so nothing is read or written
    // this round.
    size_t count = ready <= 0 ? 0 : m_connections.size();
    for (size_t i = 0; i < count; ++i) {
        Connection& connection = *m_connections[i];
        short revents = fds[i + 1].revents;
        // POLLHUP and POLLERR also go to Read, whose recv then returns 0 or an error and marks the
        // connection dead.
        if (revents & (POLLIN | POLLHUP | POLLERR)) {
            connection.m_lastActive = std::chrono::steady_clock::now();
            Read(connection);
        }
        // Output just queued by Read, or left over from an earlier partial send, is tried now
        // rather than waiting for a POLLOUT.
        if (!connection.m_bDead && !connection.m_out.empty()) Write(connection);
    }
    // New clients are appended after the loop so the fds mapping stays intact; they are first
    // polled on the next call.
    if (ready > 0 && (fds[0].revents & POLLIN)) Accept();
    // Read, Serve and Write only mark a connection dead, so the vector is never changed while they
    // run.
    std::erase_if(m_connections, [](const auto& connection) {
        if (!connection->m_bDead) return false;
        ::close(connection->m_nFd);
        return true;
    });
}

void RpcServer::Read(Connection& connection) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(connection.m_nFd, buffer, sizeof buffer, 0);
        // n == 0 is an orderly close. Any error other than EAGAIN or EINTR kills the connection,
        // and both of those end the read loop at the break below.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            connection.m_bDead = true;
            return;
        }
        if (n < 0) break;
        if (connection.m_bDraining) {
            // Dropped, but not for ever: a client that keeps sending after
            // its answer is cut off.
            connection.m_nDropped += static_cast<size_t>(n);
            // Draining tolerates about one maximal request's worth of bytes, e.g. the rest of a
            // body that was still arriving when its 413 answer was queued.
            if (connection.m_nDropped > kMaxBodyBytes + kMaxHeadBytes) {
                connection.m_bDead = true;
                return;
            }
            continue;
        }
        connection.m_in.append(buffer, static_cast<size_t>(n));
        // Bounded by the parser: a head past its limit or a body past the
        // stated length never accumulates.
        if (connection.m_bWebSocket) ServeFrames(connection);
        else Serve(connection);
        // Once a final answer is queued, later bytes are left in the kernel; on the next poll they
        // reach the drain branch.
        if (connection.m_bDead || connection.m_bDraining) break;
    }
}

// Answers as many pipelined requests as m_in holds, in order, until it needs more bytes, the
// connection drains or it becomes a WebSocket.
void RpcServer::Serve(Connection& connection) {
    while (!connection.m_bDraining && !connection.m_bWebSocket) {
        HttpRequest request;
        HttpParse result = ParseHttpRequest(connection.m_in, request);
        if (result == HttpParse::kNeedMore) return;
        // Every refusal answers with Connection: close, discards the unparsed input and drains, so
        // no later request on this connection is served.
        auto refuse = [&](int status, const char* message) {
            connection.m_out += Response(status, std::string("{\"error\":\"") + message + "\"}", "application/json", false);
            connection.m_bCloseAfterWrite = true;
            connection.m_bDraining = true;
            connection.m_in.clear();
        };
        if (result != HttpParse::kDone) return refuse(HttpStatusFor(result), "bad request");
        // The consumed bytes are erased before the checks so that a pipelined next request starts
        // at offset 0.
        connection.m_in.erase(0, request.m_nConsumed);
        if (!HostAllowed(request.m_strHost)) return refuse(403, "host not allowed");
        if (request.m_bHasOrigin && !OriginAllowed(request.m_strOrigin, request.m_strHost))
            return refuse(403, "origin not allowed");

        // The query string is ignored for routing, so /jsonrpc?x=1 is treated as /jsonrpc.
        std::string path = request.m_strTarget.substr(0, request.m_strTarget.find('?'));
        if (path == "/jsonrpc" && request.m_strMethod == "GET" && request.m_strUpgrade == "websocket") {
            if (request.m_strWebSocketKey.empty() || request.m_strWebSocketVersion != "13")
                return refuse(400, "bad websocket handshake");
            connection.m_out += "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Accept: " + WebSocketAccept(request.m_strWebSocketKey) + "\r\n\r\n";
            // The flag is set before ServeFrames so that bytes pipelined behind the handshake are
            // parsed as frames; it also ends the while loop.
            connection.m_bWebSocket = true;
            ServeFrames(connection);
            return;
        }
        if (path == "/jsonrpc" && request.m_strMethod == "POST") {
            // A JSON-RPC answer is sent with status 200, whatever it contains.
            connection.m_out += Response(200, m_methods.HandleText(request.m_strBody), "application/json-rpc", request.m_bKeepAlive);
        } else if (request.m_strMethod == "OPTIONS") {
            // Add-ons ask before posting JSON; the Origin passed the check.
            std::string out = "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: " +
                              (request.m_bHasOrigin ? request.m_strOrigin : std::string("null")) +
                              "\r\nAccess-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
                              "Access-Control-Allow-Headers: Content-Type\r\nAccess-Control-Max-Age: 600\r\n"
                              "Content-Length: 0\r\n\r\n";
            connection.m_out += out;
        } else if (request.m_strMethod == "GET") {
            const char* type = nullptr;
            // WebPageFor sets type only on a match, so type is read only when page is non-null.
            const char* page = WebPageFor(path, &type);
            if (page == nullptr) connection.m_out += Response(404, "{}", "application/json", request.m_bKeepAlive);
            else connection.m_out += Response(200, page, type, request.m_bKeepAlive);
        } else {
            connection.m_out += Response(405, "{}", "application/json", request.m_bKeepAlive);
        }
        if (!request.m_bKeepAlive) {
            connection.m_bCloseAfterWrite = true;
            connection.m_bDraining = true;
        }
        // The check runs for each pipelined request, so a client that sends many without reading
        // is cut once its unsent answers pass kMaxPendingOutput.
        if (connection.m_out.size() > kMaxPendingOutput) connection.m_bDead = true;
    }
}

// RFC 6455 frames from a client: masked, final or continued, bounded.
void RpcServer::ServeFrames(Connection& connection) {
    // A failure sends a close frame with the given code, half-closes after it and drops further
    // input. A client's own close (opcode 8) takes the same path with 1000.
    auto fail = [&](uint16_t code) {
        connection.m_out += CloseFrame(code);
        connection.m_bCloseAfterWrite = true;
        connection.m_bDraining = true;
        connection.m_in.clear();
    };
    while (!connection.m_bDraining) {
        ClientFrame frame;
        // The limit counts what the message already holds.
        FrameParse result = ParseClientFrame(connection.m_in, kMaxWebSocketMessage - connection.m_strMessage.size(), frame);
        if (result == FrameParse::kNeedMore) return;
        if (result == FrameParse::kProtocolError) return fail(1002);
        // 1009 is decided from the header alone, so an oversized frame is refused before its
        // payload arrives.
        if (result == FrameParse::kTooBig) return fail(1009);
        connection.m_in.erase(0, frame.m_nConsumed);
        unsigned opcode = frame.m_nOpcode;
        bool fin = frame.m_bFin;
        const std::string& payload = frame.m_strPayload;
        // Control frames may arrive between fragments without touching m_strMessage. A ping is
        // answered by a pong with the same payload; pongs and other control opcodes are ignored.
        if (opcode >= 0x8) {
            if (opcode == 0x8) return fail(1000);
            if (opcode == 0x9) connection.m_out += ServerFrame(0xA, payload);
            continue;
        }
        bool continuation = opcode == 0x0;
        // A continuation is valid only inside a message, and a text or binary frame only outside
        // one; any other data opcode also fails with 1002.
        if ((opcode != 0x0 && opcode != 0x1 && opcode != 0x2) || continuation != connection.m_bInMessage)
            return fail(1002);
        connection.m_strMessage += payload;
        connection.m_bInMessage = !fin;
        if (!fin) continue;
        std::string message;
        // The swap empties m_strMessage, so the size limit for the next message starts again from
        // the full kMaxWebSocketMessage.
        message.swap(connection.m_strMessage);
        std::string answer = m_methods.HandleText(message);
        // Text and binary messages both go to HandleText, and an empty answer sends no frame.
        if (!answer.empty()) connection.m_out += ServerFrame(0x1, answer);
        if (connection.m_out.size() > kMaxPendingOutput) {
            connection.m_bDead = true;
            return;
        }
    }
}

void RpcServer::Write(Connection& connection) {
    while (!connection.m_out.empty()) {
        // MSG_NOSIGNAL makes a write to a reset peer return EPIPE instead of raising SIGPIPE, and
        // that error marks the connection dead.
        ssize_t n = ::send(connection.m_nFd, connection.m_out.data(), connection.m_out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) connection.m_bDead = true;
            return;
        }
        // After a partial send the unsent tail stays in m_out for the next POLLOUT.
        connection.m_out.erase(0, static_cast<size_t>(n));
    }
    // Half-close, then drop what the client still sends until it closes:
    // an early answer (413) is then read rather than lost to a reset.
    if (connection.m_bCloseAfterWrite) {
        ::shutdown(connection.m_nFd, SHUT_WR);
        // The flag is cleared so that shutdown runs once; m_bDraining keeps the socket open until
        // the client closes or the 10-second drain timeout in Poll.
        connection.m_bCloseAfterWrite = false;
    }
}

// Runs between polls. Frames are queued and written at once, and a client whose backlog passes
// kMaxPendingOutput is marked dead for the next Poll to close. Draining clients get nothing after
// their close frame.
void RpcServer::Broadcast(const std::vector<std::string>& messages) {
    for (auto& connection : m_connections) {
        if (!connection->m_bWebSocket || connection->m_bDraining) continue;
        for (const std::string& message : messages) connection->m_out += ServerFrame(0x1, message);
        if (connection->m_out.size() > kMaxPendingOutput) connection->m_bDead = true;
        else Write(*connection);
    }
}

}  // namespace pellago::rpc
