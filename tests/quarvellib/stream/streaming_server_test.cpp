// The streaming server against a scripted client over real loopback
// sockets, serving an in-memory source whose bytes "arrive" when the test
// says so.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream/request_head.h"
#include "stream/streaming_server.h"

using namespace quarvel;
using namespace std::chrono_literals;

namespace {

// Serves m_strContent, but only its first m_nAvailable bytes; reads past that return -1.
// MakeAvailable raises the count, bumps a generation under the mutex and wakes WaitChange, which
// is how a waiting server learns that more bytes can be read. Open accepts a single target and
// hands out increasing handles. m_nOpen and m_nClosed let the tests check that every Open was
// matched by a Close.
class MemorySource : public HttpDataSource {
public:
    // All of the content is available until a test says otherwise.
    explicit MemorySource(std::string content) : m_strContent(std::move(content)), m_nAvailable(m_strContent.size()) {}

    uint64_t Open(const std::string& target, uint64_t) override {
        // Any other target gets handle 0, which the server treats as nothing to serve.
        if (target != "/file.mp4?fi=0") return 0;
        ++m_nOpen;
        return ++m_nNext;
    }
    int64_t GetSize(uint64_t) override { return static_cast<int64_t>(m_strContent.size()); }
    int32_t Read(uint64_t, int64_t offset, void* buffer, int32_t capacity) override {
        int64_t available = m_nAvailable.load();
        // -1 once the offset reaches the available bytes: with 3 available, offset 3 gives -1.
        if (offset >= available) return -1;
        // With 3 bytes available, offset 1 and capacity 64, this copies 2 bytes.
        int64_t n = std::min<int64_t>(capacity, available - offset);
        std::memcpy(buffer, m_strContent.data() + offset, static_cast<size_t>(n));
        return static_cast<int32_t>(n);
    }
    std::string GetETag(uint64_t) override { return "tag-0"; }
    void Close(uint64_t) override { ++m_nClosed; }
    uint64_t ChangeCount() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nGeneration;
    }
    void WaitChange(uint64_t seen, int32_t timeoutMs) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate returns at once if the generation has already moved past `seen`, and it
        // also guards against spurious wake-ups.
        m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_nGeneration != seen; });
    }
    void MakeAvailable(int64_t bytes) {
        // The count is stored before the generation is bumped, so a reader woken by the change
        // sees the new count.
        m_nAvailable = bytes;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_nGeneration;
        }
        m_changed.notify_all();
    }

    std::string m_strContent;
    std::atomic<int64_t> m_nAvailable;
    std::atomic<int> m_nOpen{0};
    std::atomic<int> m_nClosed{0};

private:
    std::atomic<uint64_t> m_nNext{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_nGeneration = 0;
};

int Connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // A failed connect is recorded as a test failure, but the descriptor is still returned, so the
    // test goes on.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    return fd;
}

void SendText(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;  // the server may close on a head it refuses
        done += static_cast<size_t>(n);
    }
}

// Reads until the server closes (or `limit` bytes, or 60 s).
std::string ReadAll(int fd, size_t limit = SIZE_MAX) {
    std::string data;
    char buffer[65536];
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (data.size() < limit && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        // Polls in 1-second slices so the 60 s deadline keeps being checked. A limit of 0 skips
        // the loop and returns an empty string without reading.
        if (::poll(&entry, 1, 1000) <= 0) continue;
        // Never asks for more than the limit leaves, so ReadAll(fd, 1) returns at most one byte.
        ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), limit - data.size()), 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}

std::string Get(const std::string& extra, const std::string& method = "GET", const std::string& target = "/file.mp4?fi=0") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n" + extra + "\r\n";
}

std::string HeaderOf(const std::string& response, const std::string& name) {
    // The search starts at a CR LF, so only a header line can match, never the status line.
    size_t at = response.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    // Skips the leading CR LF and the ": " after the name, 4 bytes in all.
    at += name.size() + 4;
    return response.substr(at, response.find("\r\n", at) - at);
}

std::string BodyOf(const std::string& response) {
    size_t at = response.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : response.substr(at + 4);
}

class StreamingServerTest : public ::testing::Test {
protected:
    // Each test process starts from its own port: pid 12345 gives 40000 + 2345 * 4 = 49380. Start
    // returns 0 on failure, and the ASSERT stops the test.
    void SetUp() override { ASSERT_NE(m_nPort = m_server.Start(40000 + (::getpid() % 5000) * 4), 0); }

    // One request per connection, read until the server closes it, so an empty answer means the
    // connection was closed without a single byte.
    std::string Exchange(const std::string& request) {
        int fd = Connect(m_nPort);
        SendText(fd, request);
        std::string response = ReadAll(fd);
        ::close(fd);
        return response;
    }
    // Waits (generously) until the server has let every connection go.
    bool NoConnectionLeft() {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Both conditions must hold: the server counts no connection, and every Open on the
            // source was matched by a Close.
            if (m_server.Connections() == 0 && m_source.m_nOpen == m_source.m_nClosed) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Declared before the server, so the server gets an already built source and is destroyed
    // before it.
    MemorySource m_source{"0123456789"};
    StreamingServer m_server{&m_source};
    uint16_t m_nPort = 0;
};

TEST_F(StreamingServerTest, StatusRangeAndLengthOfEachAnswer) {
    struct Case {
        const char* m_szRange;  // null: no Range header
        const char* m_szStatus;
        const char* m_szContentRange;
        const char* m_szBody;
    } cases[] = {
        {nullptr, "HTTP/1.1 200 OK", "", "0123456789"},
        {"bytes=4-", "HTTP/1.1 206 Partial Content", "bytes 4-9/10", "456789"},
        {"bytes=2-5", "HTTP/1.1 206 Partial Content", "bytes 2-5/10", "2345"},
        {"bytes=0-0", "HTTP/1.1 206 Partial Content", "bytes 0-0/10", "0"},
        {"bytes=5-1000", "HTTP/1.1 206 Partial Content", "bytes 5-9/10", "56789"},
        {"bytes=-3", "HTTP/1.1 206 Partial Content", "bytes 7-9/10", "789"},
        {"bytes=10-", "HTTP/1.1 416 Range Not Satisfiable", "bytes */10", ""},
        {"bytes=0-1,4-5", "HTTP/1.1 200 OK", "", "0123456789"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_szRange ? c.m_szRange : "(none)");
        std::string response = Exchange(Get(c.m_szRange ? std::string("Range: ") + c.m_szRange + "\r\n" : ""));
        EXPECT_EQ(response.substr(0, response.find("\r\n")), c.m_szStatus);
        EXPECT_EQ(HeaderOf(response, "Content-Range"), c.m_szContentRange);
        // Content-Length must match the body, including the empty body of the 416 answer.
        EXPECT_EQ(HeaderOf(response, "Content-Length"), std::to_string(std::string(c.m_szBody).size()));
        EXPECT_EQ(BodyOf(response), c.m_szBody);
        if (std::string(c.m_szStatus).find("416") == std::string::npos) {
            // The source's tag comes back in quotes.
            EXPECT_EQ(HeaderOf(response, "ETag"), "\"tag-0\"");
            EXPECT_EQ(HeaderOf(response, "Accept-Ranges"), "bytes");
        }
    }
    // HEAD for bytes=2- of 10 bytes announces 8 bytes but sends no body.
    std::string head = Exchange(Get("Range: bytes=2-\r\n", "HEAD"));
    EXPECT_EQ(HeaderOf(head, "Content-Length"), "8");
    EXPECT_EQ(BodyOf(head), "");
    EXPECT_TRUE(NoConnectionLeft());
}

TEST_F(StreamingServerTest, RequestsItWillNotServeAreClosedWithoutAWord) {
    std::string longHead = "GET /file.mp4?fi=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    while (longHead.size() < 5000) longHead += "X-Pad: " + std::string(900, 'p') + "\r\n";
    const std::string requests[] = {
        Get("", "GET", "/other.mp4?fi=0"),        // the source opens nothing
        Get("", "POST"),
        "GET /file.mp4?fi=0 HTTP/1.1\r\nHost: attacker.example:50000\r\n\r\n",  // not a loopback name
        "GET /file.mp4?fi=0 HTTP/1.1\r\n\r\n",    // no Host at all
        longHead + "\r\n",                          // a head of 4096 bytes and more
        longHead,                                   // ... that never ends
        "NONSENSE\r\n\r\n",
    };
    for (const std::string& request : requests) {
        SCOPED_TRACE(request.substr(0, 60));
        // Each refused request reads back as an empty string.
        EXPECT_EQ(Exchange(request), "");
    }
    // Odd but acceptable heads are served: bare CR line ends, a long line.
    EXPECT_EQ(BodyOf(Exchange("GET /file.mp4?fi=0 HTTP/1.1\rHost: localhost\rX: " + std::string(3000, 'a') + "\r\n\r\n")),
              "0123456789");
    // Only the odd but acceptable request counts as served.
    EXPECT_EQ(m_server.Served(), 1);
    EXPECT_TRUE(NoConnectionLeft());
}

TEST_F(StreamingServerTest, OnlyAHostOfThisServerIsServed) {
    const std::string port = std::to_string(m_nPort);
    const std::string other = std::to_string(m_nPort + 1);
    const std::pair<std::string, bool> cases[] = {
        {"127.0.0.1:" + port, true},
        {"localhost:" + port, true},
        {"LOCALHOST:" + port, true},
        {"LocalHost", true},
        {"127.0.0.1", true},
        {"[::1]:" + port, true},
        {"[::1]", true},
        {"localhost:1@evil.example", false},
        {"localhost:" + port + "@evil.example", false},
        {"127.0.0.1:" + other, false},
        {"localhost:", false},
        {"localhost:+" + port, false},
        {"localhost:99999999999999999999", false},
        {"localhost.:" + port, false},
        {"localhost.evil.example", false},
        {"127.0.0.1.evil.example:" + port, false},
        {"evil.example:" + port, false},
        {"[::1]evil.example", false},
        {"[::2]:" + port, false},
        {"", false},
    };
    int served = 0;
    for (const auto& [host, serve] : cases) {
        SCOPED_TRACE("Host: " + host);
        // The host rule is checked directly and again through a real request to the running
        // server.
        EXPECT_EQ(IsLoopbackHost(host, m_nPort), serve);
        std::string response = Exchange("GET /file.mp4?fi=0 HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        EXPECT_EQ(BodyOf(response), serve ? "0123456789" : "");
        if (!serve) continue;
        ++served;
        // The Server header carries the build's PELLAGO_VERSION.
        EXPECT_EQ(HeaderOf(response, "Server"), "Pellago/" + std::string(PELLAGO_VERSION));
    }
    // Two Host headers: which one counts is anyone's guess, so none does.
    EXPECT_EQ(Exchange("GET /file.mp4?fi=0 HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n"), "");
    EXPECT_EQ(m_server.Served(), served);
    EXPECT_TRUE(NoConnectionLeft());
}

TEST_F(StreamingServerTest, IdleConnectionsGiveWayToThePlayer) {
    // Far more connections than there are places, none sending a word.
    std::vector<int> idle;
    // The 200 connections stay open and silent while the real request is made, and that request
    // must still get its body.
    for (int i = 0; i < 200; ++i) idle.push_back(Connect(m_nPort));
    EXPECT_EQ(BodyOf(Exchange(Get(""))), "0123456789");
    for (int fd : idle) ::close(fd);
    EXPECT_TRUE(NoConnectionLeft());
}

TEST_F(StreamingServerTest, TheBodyWaitsForBytesStillOnTheirWayAndGoesOn) {
    m_source.MakeAvailable(3);
    int fd = Connect(m_nPort);
    SendText(fd, Get(""));
    // A limit of 0 returns nothing, so the loop then reads one byte at a time until it has the
    // head and three body bytes. It never reads further, because the server has nothing more to
    // send yet.
    std::string response = ReadAll(fd, 0);
    // Head and the three bytes there are; then the server waits.
    while (response.find("\r\n\r\n") == std::string::npos || BodyOf(response).size() < 3) {
        std::string more = ReadAll(fd, 1);
        // An empty read means the server closed the connection or 60 s passed.
        ASSERT_FALSE(more.empty());
        response += more;
    }
    EXPECT_EQ(BodyOf(response), "012");
    // Wakes the server waiting for more data; it sends the other seven bytes and closes.
    m_source.MakeAvailable(10);
    response += ReadAll(fd);
    ::close(fd);
    EXPECT_EQ(BodyOf(response), "0123456789");
    EXPECT_TRUE(NoConnectionLeft());
}

TEST_F(StreamingServerTest, AClientThatLeavesMidBodyLeavesNothingBehind) {
    // Waiting for bytes that never come.
    m_source.MakeAvailable(5);
    int fd = Connect(m_nPort);
    SendText(fd, Get(""));
    std::string response;
    while (BodyOf(response).size() < 5) {
        std::string more = ReadAll(fd, 1);
        ASSERT_FALSE(more.empty());
        response += more;
    }
    ::close(fd);
    EXPECT_TRUE(NoConnectionLeft());

    // Blocked in a send to a client that stopped reading, then left.
    m_source.m_strContent.assign(64 * 1024 * 1024, 'x');
    m_source.MakeAvailable(static_cast<int64_t>(m_source.m_strContent.size()));
    fd = Connect(m_nPort);
    SendText(fd, Get(""));
    ReadAll(fd, 100000);
    ::close(fd);
    EXPECT_TRUE(NoConnectionLeft());
}

TEST_F(StreamingServerTest, ASlowReaderGetsEveryByte) {
    std::string content(512 * 1024, '\0');
    // A varying byte pattern, so a lost or repeated chunk shows up in the comparison.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
    m_source.m_strContent = content;
    m_source.MakeAvailable(static_cast<int64_t>(content.size()));
    int fd = Connect(m_nPort);
    int small = 16384;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    SendText(fd, Get("Range: bytes=100-\r\n"));
    std::string response;
    char buffer[3000];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 60000) <= 0) break;
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        response.append(buffer, static_cast<size_t>(n));
        // Pauses roughly each time the total crosses a multiple of 100000 bytes, since one read
        // adds at most 3000.
        if (response.size() % 100000 < 3000) std::this_thread::sleep_for(5ms);  // now and then, a pause
    }
    ::close(fd);
    EXPECT_EQ(BodyOf(response), content.substr(100));
    EXPECT_TRUE(NoConnectionLeft());
}

TEST_F(StreamingServerTest, StopEndsConnectionsThatWaitForData) {
    // With nothing available, each connection gets only its head and then waits for data.
    m_source.MakeAvailable(0);
    int fds[3];
    for (int& fd : fds) {
        fd = Connect(m_nPort);
        SendText(fd, Get(""));
    }
    // Each has its head (nothing else can come).
    for (int fd : fds) EXPECT_NE(ReadAll(fd, 20).find("HTTP/1.1 200"), std::string::npos);
    m_server.Stop();
    // Once Stop returns, no connection may be left and every opened source handle must have been
    // closed.
    EXPECT_EQ(m_server.Connections(), 0u);
    EXPECT_EQ(m_source.m_nOpen.load(), m_source.m_nClosed.load());
    for (int fd : fds) ::close(fd);
}

TEST_F(StreamingServerTest, ATakenPortMovesToAFollowingOne) {
    MemorySource other("x");
    StreamingServer second(&other);
    // The fixture's server already holds that port, so Start returns a later one within
    // kPortTries.
    uint16_t port = second.Start(m_nPort);
    EXPECT_GT(port, m_nPort);
    EXPECT_LT(port, m_nPort + StreamingServer::kPortTries);
    int fd = Connect(port);
    SendText(fd, Get(""));
    EXPECT_EQ(BodyOf(ReadAll(fd)), "x");
    ::close(fd);
}

TEST_F(StreamingServerTest, ItListensOnLoopbackOnly) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    int fd = Connect(m_nPort);
    ASSERT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
    ::close(fd);
    // Another loopback address of 127/8 is not listened on.
    int other = ::socket(AF_INET, SOCK_STREAM, 0);
    address.sin_addr.s_addr = htonl(0x7f000002);
    address.sin_port = htons(m_nPort);
    EXPECT_NE(::connect(other, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(other);
}

}  // namespace
