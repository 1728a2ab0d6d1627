#include "support/http_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace pellago::test {

int ConnectLoopback(uint16_t port, int seconds) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // These time-outs bound each single recv or send, not the whole exchange.
    timeval timeout{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

HttpAnswer HttpExchange(uint16_t port, const std::string& request, int seconds) {
    HttpAnswer answer;
    int fd = ConnectLoopback(port, seconds);
    if (fd < 0) return answer;
    size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may answer early and stop reading
        sent += static_cast<size_t>(n);
    }
    std::string in;
    char buffer[65536];
    for (;;) {
        // Only the exact spelling "Content-Length: " stops reading early. With Content-Length: 5,
        // reading ends once five bytes follow the blank line; otherwise it goes on until close,
        // error or time-out.
        size_t headEnd = in.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            std::string_view head(in.data(), headEnd);
            size_t at = head.find("Content-Length: ");
            if (at != std::string_view::npos) {
                size_t length = std::strtoull(in.c_str() + at + 16, nullptr, 10);
                if (in.size() >= headEnd + 4 + length) break;
            }
        }
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        in.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t headEnd = in.find("\r\n\r\n");
    // A reply not starting with "HTTP/1.1 ", or lacking a complete head, leaves status 0. The
    // status is read from offset 9, so "HTTP/1.1 404 Not Found" gives 404.
    if (!in.starts_with("HTTP/1.1 ") || headEnd == std::string::npos) return answer;
    answer.m_nStatus = std::atoi(in.c_str() + 9);
    answer.m_strHead = in.substr(0, headEnd);
    answer.m_strBody = in.substr(headEnd + 4);
    return answer;
}

std::string PostJsonRpc(uint16_t port, const std::string& body) {
    // Connection: close lets the server end the exchange even when its answer has no
    // Content-Length.
    std::string request = "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    return HttpExchange(port, request).m_strBody;
}

}  // namespace pellago::test
