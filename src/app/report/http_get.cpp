#include "report/http_get.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

namespace pellago {

namespace {

using Clock = std::chrono::steady_clock;

// Set on the socket for every send and recv, so a read that waits longer fails with an error. The
// deadline is checked only between reads, so one exchange can run up to ten seconds past it.
constexpr int kReadTimeoutSeconds = 10;
constexpr auto kExchangeLimit = std::chrono::minutes(1);
// A head longer than this is no answer of a web server we talk to.
constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kPiece = 4096;

// Owns a socket and closes it when destroyed; it can be moved so Connect can return it, but not
// move-assigned.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_nFd(fd) {}
    Descriptor(Descriptor&& other) noexcept : m_nFd(std::exchange(other.m_nFd, -1)) {}
    ~Descriptor() {
        if (m_nFd >= 0) ::close(m_nFd);
    }
    Descriptor& operator=(Descriptor&&) = delete;
    int Get() const { return m_nFd; }

private:
    int m_nFd;
};

// ASCII only and independent of locale, so header names and the scheme compare the same
// everywhere.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// Host drops the brackets of an IPv6 literal, while the Host field keeps the authority exactly as
// written, port included; port "80" and path "/" apply when the URL gives none.
struct Target {
    std::string m_strHost;       // without brackets
    std::string m_strHostField;  // as the Host header says it
    std::string m_strPort = "80";
    std::string m_strPath = "/";
};

// Up to five digits at most 65535, so "65536" and "123456" fail while "08080" passes as 8080.
bool IsPort(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return std::atoi(std::string(text).c_str()) <= 65535;
}

std::optional<Target> ParseTarget(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (url.size() < kScheme.size()) return std::nullopt;
    if (!EqualsIgnoringCase(url.substr(0, kScheme.size()), kScheme)) return std::nullopt;
    // Nothing that could end the request line or start another header.
    for (char c : url)
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) == 0x7f) return std::nullopt;
    url.remove_prefix(kScheme.size());
    url = url.substr(0, url.find('#'));
    size_t slash = url.find_first_of("/?");
    std::string_view authority = url.substr(0, slash);
    Target target;
    // A query right after the authority gets a leading "/" so the request line still has a path.
    if (slash != std::string_view::npos) {
        target.m_strPath = url.substr(slash);
        if (url[slash] == '?') target.m_strPath.insert(0, "/");
    }
    // An authority with user information is refused.
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    target.m_strHost = host;
    target.m_strHostField = std::string(authority);
    if (!port.empty()) {
        if (!IsPort(port)) return std::nullopt;
        target.m_strPort = port;
    }
    return target;
}

// Tries each address getaddrinfo returns, in order, and keeps the first that connects; each failed
// socket is closed as its Descriptor leaves the loop. Failure returns a Descriptor of -1.
Descriptor Connect(const Target& target) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(target.m_strHost.c_str(), target.m_strPort.c_str(), &hints, &found) != 0) return Descriptor();
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        Descriptor fd(::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol));
        if (fd.Get() < 0) continue;
        timeval wait{kReadTimeoutSeconds, 0};
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        if (::connect(fd.Get(), at->ai_addr, at->ai_addrlen) == 0) return fd;
    }
    return Descriptor();
}

// Loops over partial sends and retries on EINTR. MSG_NOSIGNAL turns a closed peer into an error
// instead of SIGPIPE, and a send of zero bytes counts as failure.
bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}


// Also strips a trailing CR, because head lines are split on "\n" alone.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

struct Head {
    int m_nStatus = 0;
    std::optional<size_t> m_nLength;
    bool m_bTransferCoded = false;
    bool m_bValid = false;
};

// The status line must read "HTTP/x.y NNN": "HTTP/1.1 200 OK" gives 200, while "HTTP/2 200" fails
// because position 8 is not a space. Lines without a colon are skipped, and any Transfer-Encoding
// value sets the flag.
Head ParseHead(std::string_view text) {
    Head head;
    size_t end = text.find('\n');
    std::string_view status = Trim(text.substr(0, end));
    if (!status.starts_with("HTTP/") || status.size() < 12 || status[8] != ' ') return head;
    for (size_t i = 9; i < 12; ++i)
        if (status[i] < '0' || status[i] > '9') return head;
    head.m_nStatus = std::atoi(std::string(status.substr(9, 3)).c_str());
    while (end != std::string_view::npos) {
        text.remove_prefix(end + 1);
        end = text.find('\n');
        std::string_view line = text.substr(0, end);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon), value = Trim(line.substr(colon + 1));
        if (EqualsIgnoringCase(name, "Transfer-Encoding")) head.m_bTransferCoded = true;
        if (!EqualsIgnoringCase(name, "Content-Length")) continue;
        // At most 18 digits, so the value fits in a 64-bit size_t. A repeated Content-Length must
        // match the first or the whole head is invalid.
        if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string_view::npos)
            return head;
        size_t length = std::strtoull(std::string(value).c_str(), nullptr, 10);
        if (head.m_nLength && *head.m_nLength != length) return head;
        head.m_nLength = length;
    }
    head.m_bValid = true;
    return head;
}

}  // namespace

// received is reset to zero, then counts every byte read, head included, even when the fetch
// fails; a null pointer is allowed.
std::optional<std::string> HttpGetBounded(const std::string& url, size_t maxBody, size_t* received) {
    size_t ignored = 0;
    size_t& count = received != nullptr ? *received : ignored;
    count = 0;
    std::optional<Target> target = ParseTarget(url);
    if (!target) return std::nullopt;
    const Clock::time_point deadline = Clock::now() + kExchangeLimit;
    Descriptor fd = Connect(*target);
    if (fd.Get() < 0) return std::nullopt;
    const std::string request = "GET " + target->m_strPath + " HTTP/1.0\r\nHost: " + target->m_strHostField +
                                "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    if (!SendAll(fd.Get(), request)) return std::nullopt;

    std::string data;  // the head, then the body
    size_t bodyStart = std::string::npos;
    Head head;
    char piece[kPiece];
    for (;;) {
        if (Clock::now() > deadline) return std::nullopt;
        ssize_t n = ::recv(fd.Get(), piece, sizeof piece, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;  // a time-out included
        count += static_cast<size_t>(n);
        data.append(piece, static_cast<size_t>(n));
        if (bodyStart == std::string::npos) {
            size_t end = data.find("\r\n\r\n");
            size_t skip = 4;
            // Whichever separator comes first ends the head. When no "\r\n\r\n" exists, end is
            // npos and any bare "\n\n" wins; skip then holds that separator's length.
            if (size_t bare = data.find("\n\n"); bare != std::string::npos && bare < end) {
                end = bare;
                skip = 2;
            }
            if (end == std::string::npos) {
                // Before the head is complete, a close or more than kMaxHead bytes fails; the
                // count includes any body bytes that arrived in the same read.
                if (n == 0 || data.size() > kMaxHead) return std::nullopt;
                continue;
            }
            head = ParseHead(std::string_view(data).substr(0, end));
            // An HTTP/1.0 request gets no chunks; a server that sends them anyway is not understood.
            if (!head.m_bValid || head.m_nStatus != 200 || head.m_bTransferCoded) return std::nullopt;
            if (head.m_nLength && *head.m_nLength > maxBody) return std::nullopt;  // said at once: nothing read
            bodyStart = end + skip;
        }
        size_t body = data.size() - bodyStart;
        // This bound also holds when no length was declared.
        if (body > maxBody) return std::nullopt;
        // Returns as soon as the declared length is reached, without waiting for the close, and
        // drops any bytes beyond it.
        if (head.m_nLength && body >= *head.m_nLength) return data.substr(bodyStart, *head.m_nLength);
        // On a close, a declared length not yet reached fails; without a length, everything up to
        // the close is the body.
        if (n == 0) {
            if (head.m_nLength) return std::nullopt;  // cut short
            return data.substr(bodyStart);
        }
    }
}

}  // namespace pellago
