/*
 * Tests the client side of proxy handshakes: a byte-level parser for the SOCKS5 connect reply,
 * SOCKS4, SOCKS5 and HTTP CONNECT handshakes against ScriptedServer proxies that answer with fixed
 * bytes, and whole tunnels through a dante server to a small scripted origin. Each handshake case
 * builds a stream with Through and drives it with StreamRun. It then checks the result code, every
 * byte the proxy received, whether the stream reported connected, and which bytes the owner read
 * after that. The dante tests skip themselves when the daemon or a throwaway system user cannot be
 * set up.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error_codes.h"
#include "net/network_settings.h"
#include "net/socks5_stream.h"
#include "quarvellib/net/stream_harness.h"
#include "support/dante_server.h"
#include "support/scripted_server.h"
#include "support/system_user.h"

using namespace quarvel;
using namespace pellago::test;

namespace {

// Builds a string from integer byte values so that protocol messages containing zero bytes can be
// written inline; each value is narrowed to a char, e.g. {5, 0, 80} gives three bytes.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// Renders bytes as lowercase hex pairs, each followed by a space, so a failed comparison shows
// which byte differs; e.g. bytes 5 and 255 give "05 ff ".
std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        // Taking each byte as unsigned char keeps values above 127 from going negative before the
        // shift; the high nibble is written first, then the low one.
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

StreamRun::Factory Through(int32_t type, uint16_t proxyPort, const std::string& host, uint16_t port,
                           const std::string& user = "", const std::string& password = "") {
    return [=](NetworkThread* thread) {
        ProxySettings proxy;
        proxy.m_nType = type;
        proxy.m_strHost = "127.0.0.1";
        proxy.m_nPort = proxyPort;
        proxy.m_strUser = user;
        proxy.m_strPassword = password;
        return NetworkSettings::Instance().CreateStream(thread, Endpoint(host, port), false, &proxy);
    };
}

// ---- SOCKS5 connect reply, from its bytes ----

TEST(Socks5ReplyTest, LengthFollowsTheAddressType) {
    // A reply naming a domain: version 5, success, reserved, type 3, name length 9, the 9 name
    // bytes and a two-byte port, so 5 + 9 + 2 = 16 bytes.
    const std::string name9 = Bytes({5, 0, 0, 3, 9}) + "proxy.dom" + Bytes({0, 80});
    struct Case {
        const char* what;
        std::string bytes;
        size_t limit;
        Socks5ReplyStatus::Kind kind;
        size_t length;
        int32_t error;
    } cases[] = {
        {"nothing yet", "", 1024, Socks5ReplyStatus::kNeedMore, 5, 0},
        {"four bytes", Bytes({5, 0, 0, 1}), 1024, Socks5ReplyStatus::kNeedMore, 5, 0},
        {"IPv4 head", Bytes({5, 0, 0, 1, 127}), 1024, Socks5ReplyStatus::kNeedMore, 10, 0},
        {"IPv4 whole", Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80}), 1024, Socks5ReplyStatus::kComplete, 10, 0},
        {"name of 9, one short", name9.substr(0, 15), 1024, Socks5ReplyStatus::kNeedMore, 16, 0},
        {"name of 9 and tunnel bytes", name9 + "GET", 1024, Socks5ReplyStatus::kComplete, 16, 0},
        {"empty name: shorter than an IPv4 reply", Bytes({5, 0, 0, 3, 0, 0, 80}), 1024,
         Socks5ReplyStatus::kComplete, 7, 0},
        {"IPv6 head", Bytes({5, 0, 0, 4, 0}), 1024, Socks5ReplyStatus::kNeedMore, 22, 0},
        {"IPv6 whole", Bytes({5, 0, 0, 4}) + std::string(18, '\0'), 1024, Socks5ReplyStatus::kComplete, 22, 0},
        {"refused", Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), 1024, Socks5ReplyStatus::kComplete, 10,
         kErrorSocks5ConnectCmdFailed},
        {"address type 0", Bytes({5, 0, 0, 0, 0}), 1024, Socks5ReplyStatus::kFailed, 0,
         kErrorSocks5InvalidConnectRespAddressType},
        {"address type 2", Bytes({5, 0, 0, 2, 0}), 1024, Socks5ReplyStatus::kFailed, 0,
         kErrorSocks5InvalidConnectRespAddressType},
        {"name longer than the buffer", Bytes({5, 0, 0, 3, 255}), 100, Socks5ReplyStatus::kFailed, 262,
         kErrorBufferOverflow},
    };
    // The expected lengths follow the address type. Before the type byte is known, 5 bytes are
    // asked for. IPv4 needs 4 + 4 + 2 = 10, IPv6 needs 4 + 16 + 2 = 22, and a name needs 5 +
    // length + 2, so an empty name is 7. A name of 255 needs 262 bytes, which is past the limit of
    // 100, so that case fails with a buffer overflow. Bytes after a complete reply, such as "GET",
    // are not counted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Socks5ReplyStatus status = ReadSocks5ConnectReply(c.bytes, c.limit);
        EXPECT_EQ(status.m_nKind, c.kind);
        // For failed replies only the kind and error are checked, not the length, even where a
        // case lists one.
        if (c.kind != Socks5ReplyStatus::kFailed) {
            EXPECT_EQ(status.m_nLength, c.length);
        }
        EXPECT_EQ(status.m_nError, c.error);
    }
}

// ---- proxies that answer by hand ----

using Script = std::function<void(ScriptedServer::Connection&)>;

// One exchange with a scripted proxy. An expectResult of 0 means the stream should report
// connected and deliver expectTunnel.
struct HandshakeCase {
    const char* what;
    int32_t type;
    std::string host;
    uint16_t port;
    std::string user;
    std::string password;
    Script script;
    std::string expectSent;  // every byte the proxy received
    int32_t expectResult;
    std::string expectTunnel;  // bytes the owner read after "connected"
};

// Receives the client's bytes step by step as `lengths` says, answering each step.
Script Dialogue(std::vector<std::pair<size_t, std::string>> steps) {
    // For each step, waits for exactly `length` client bytes and then sends the answer. A short
    // read or a failed send ends the script, which closes the connection; the "cut short" and
    // "closes after the greeting" cases rely on this. The lengths must match what the client
    // sends, or the script falls out of step.
    return [steps](ScriptedServer::Connection& c) {
        for (const auto& [length, answer] : steps) {
            if (c.Receive(length).size() != length) return;
            if (!c.Send(answer)) return;
        }
    };
}

TEST(ProxyHandshakeTest, ScriptedProxies) {
    // A SOCKS4 reply is 8 bytes: a zero, status 90 (granted), then six unused bytes.
    const std::string granted4 = Bytes({0, 90, 0, 0, 0, 0, 0, 0});
    // Version 5 and two methods, 0 (no login) and 2 (user and password). Both are offered even
    // when no user is set, as the cases without a login expect.
    const std::string socks5Greeting = Bytes({5, 2, 0, 2});
    // Version 5, connect, reserved, type 3 and a 13-byte name, then port 8080 as 0x1f 0x90 (31 *
    // 256 + 144), 20 bytes in all.
    const std::string connectNamed = Bytes({5, 1, 0, 3, 13}) + "files.example" + Bytes({0x1f, 0x90});
    const std::string connectNumeric = Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80});
    const std::string boundName9 = Bytes({5, 0, 0, 3, 9}) + "proxy.dom" + Bytes({0, 80});

    // The step lengths are the exact request sizes. SOCKS4 with a name is 8 header bytes + "bob"
    // and a zero (4) + "files.example" and a zero (14) = 26. With an address and no user it is 8 +
    // 1 = 9. A SOCKS5 login is 1 + 1 + 3 + 1 + 6 = 12 for "secret" and 11 for "wrong". SOCKS4
    // never sends the password.
    std::vector<HandshakeCase> cases = {
        {"SOCKS4 with a host name sends 0.0.0.1, the user id and the name", kProxySocks4, "files.example", 8080,
         "bob", "ignored", Dialogue({{26, granted4 + "hello"}}),
         Bytes({4, 1, 0x1f, 0x90, 0, 0, 0, 1}) + "bob" + Bytes({0}) + "files.example" + Bytes({0}), 0, "hello"},
        {"SOCKS4 with an address", kProxySocks4, "10.1.2.3", 80, "", "", Dialogue({{9, granted4}}),
         Bytes({4, 1, 0, 80, 10, 1, 2, 3, 0}), 0, ""},
        {"SOCKS4 rejected (91)", kProxySocks4, "10.1.2.3", 80, "", "",
         Dialogue({{9, Bytes({0, 91, 0, 0, 0, 0, 0, 0})}}), Bytes({4, 1, 0, 80, 10, 1, 2, 3, 0}),
         kErrorSocks4ServerResp91, ""},
        {"SOCKS4 no identd (92)", kProxySocks4, "10.1.2.3", 80, "", "",
         Dialogue({{9, Bytes({0, 92, 0, 0, 0, 0, 0, 0})}}), Bytes({4, 1, 0, 80, 10, 1, 2, 3, 0}),
         kErrorSocks4ServerResp92, ""},
        {"SOCKS4 identd mismatch (93)", kProxySocks4, "10.1.2.3", 80, "", "",
         Dialogue({{9, Bytes({0, 93, 0, 0, 0, 0, 0, 0})}}), Bytes({4, 1, 0, 80, 10, 1, 2, 3, 0}),
         kErrorSocks4ServerResp93, ""},
        {"SOCKS4 unknown status", kProxySocks4, "10.1.2.3", 80, "", "",
         Dialogue({{9, Bytes({0, 0x5f, 0, 0, 0, 0, 0, 0})}}), Bytes({4, 1, 0, 80, 10, 1, 2, 3, 0}),
         kErrorSocks4ServerRespUnknown, ""},
        {"SOCKS4 reply cut short", kProxySocks4, "10.1.2.3", 80, "", "", Dialogue({{9, Bytes({0, 90, 0, 0})}}),
         Bytes({4, 1, 0, 80, 10, 1, 2, 3, 0}), kErrorSocks4RecvConnectRespFailed, ""},

        {"SOCKS5 method 0xFF", kProxySocks5, "10.1.2.3", 80, "", "", Dialogue({{4, Bytes({5, 0xff})}}),
         socks5Greeting, kErrorSocks5UnsupportedMethod, ""},
        {"SOCKS5 login and a name; a bound name of 9 is 16 bytes", kProxySocks5, "files.example", 8080, "bob",
         "secret",
         Dialogue({{4, Bytes({5, 2})}, {12, Bytes({1, 0})}, {connectNamed.size(), boundName9 + "hello"}}),
         socks5Greeting + Bytes({1, 3}) + "bob" + Bytes({6}) + "secret" + connectNamed, 0, "hello"},
        {"SOCKS5 wrong login", kProxySocks5, "10.1.2.3", 80, "bob", "wrong",
         Dialogue({{4, Bytes({5, 2})}, {11, Bytes({1, 1})}}),
         socks5Greeting + Bytes({1, 3}) + "bob" + Bytes({5}) + "wrong", kErrorSocks5AuthFailed, ""},
        {"SOCKS5 without login, connect refused", kProxySocks5, "10.1.2.3", 80, "", "",
         Dialogue({{4, Bytes({5, 0})}, {10, Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}}),
         socks5Greeting + connectNumeric, kErrorSocks5ConnectCmdFailed, ""},
        {"SOCKS5 bound address of an unknown type", kProxySocks5, "10.1.2.3", 80, "", "",
         Dialogue({{4, Bytes({5, 0})}, {10, Bytes({5, 0, 0, 7, 0, 0, 0, 0, 0, 0})}}),
         socks5Greeting + connectNumeric, kErrorSocks5InvalidConnectRespAddressType, ""},
        {"SOCKS5 IPv6 bound address and tunnel bytes", kProxySocks5, "10.1.2.3", 80, "", "",
         Dialogue({{4, Bytes({5, 0})}, {10, Bytes({5, 0, 0, 4}) + std::string(18, '\x01') + "hello"}}),
         socks5Greeting + connectNumeric, 0, "hello"},
        {"SOCKS5 proxy closes after the greeting", kProxySocks5, "10.1.2.3", 80, "", "", Dialogue({{4, ""}}),
         socks5Greeting, kErrorSocks5RecvMethodSelectRespFailed, ""},
    };

    // Each case gets a fresh scripted proxy, so the request it records comes only from that case's
    // stream.
    for (const HandshakeCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer proxy(c.script, true);
        StreamRun run;
        EXPECT_EQ(run.Run(Through(c.type, proxy.Port(), c.host, c.port, c.user, c.password)), c.expectResult);
        // All the bytes the client sent on its single connection are recorded as one entry.
        ASSERT_EQ(proxy.Requests().size(), 1u);
        EXPECT_EQ(Hex(proxy.Requests()[0]), Hex(c.expectSent));
        EXPECT_EQ(run.m_bConnected, c.expectResult == 0);
        // Tunnel bytes that arrive in the same packet as the proxy's reply must not be signalled
        // as readable before the connected event.
        EXPECT_FALSE(run.m_bReadableBeforeConnected);
        EXPECT_EQ(run.m_strReceived, c.expectTunnel);
    }
}

TEST(ProxyHandshakeTest, HttpConnect) {
    const std::string plain =
        "CONNECT files.example:8443 HTTP/1.1\r\nHost: files.example:8443\r\nAccept: */*\r\n"
        "Proxy-Connection: Keep-Alive\r\nContent-length: 0\r\n\r\n";
    const std::string withLogin =
        "CONNECT files.example:8443 HTTP/1.1\r\nHost: files.example:8443\r\n"
        "Proxy-Authorization: Basic Ym9iOnNlY3JldA==\r\nAccept: */*\r\n"
        "Proxy-Connection: Keep-Alive\r\nContent-length: 0\r\n\r\n";
    // The "head without an end" case sends 1100 bytes after the status line and never a blank
    // line, so the client must give up on the head's size.
    struct Case {
        const char* what;
        std::string user, password, reply;
        std::string expectSent;
        int32_t expectResult;
        std::string expectTunnel;
    } cases[] = {
        {"no login: no Proxy-Authorization; tunnel bytes in the reply's packet", "", "",
         "HTTP/1.1 200 Connection established\r\nProxy-Agent: x\r\n\r\nhello", plain, 0, "hello"},
        {"login; bare LF line ends", "bob", "secret", "HTTP/1.0 200 OK\n\nhello", withLogin, 0, "hello"},
        // The proxy's own refusal (4xx) is final; a gateway error may not be.
        {"407", "bob", "secret", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
         withLogin, kErrorProxyServerRejected, ""},
        {"502", "", "", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", plain,
         kErrorHttpsConnectCmdFailed, ""},
        {"not HTTP", "", "", "SSH-2.0-OpenSSH\r\n\r\n", plain, kErrorInvalidHttpsResponse, ""},
        {"header line without a colon", "", "", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", plain,
         kErrorInvalidHttpsResponse, ""},
        {"closed inside the head", "", "", "HTTP/1.1 200 OK\r\n", plain, kErrorHttpsRecvConnectRespFailed, ""},
        {"head without an end", "", "", "HTTP/1.1 200 OK\r\n" + std::string(1100, 'x'), plain,
         kErrorHttpsRecvConnectRespFailed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string reply = c.reply;
        // The script ignores the request and sends the whole reply at once. The reply is captured
        // by value because the script runs on the server's side.
        ScriptedServer proxy([reply](ScriptedServer::Connection& conn) {
            conn.Send(reply);
            conn.SleepMs(200);  // the head without an end must fail on its size, not on the close
        });
        StreamRun run;
        EXPECT_EQ(run.Run(Through(kProxyHttpConnect, proxy.Port(), "files.example", 8443, c.user, c.password)),
                  c.expectResult);
        ASSERT_EQ(proxy.Requests().size(), 1u);
        // Compared as text because the request is ASCII; header order and line ends must match
        // exactly.
        EXPECT_EQ(proxy.Requests()[0], c.expectSent);
        EXPECT_EQ(run.m_strReceived, c.expectTunnel);
    }
}

// ---- dante ----

// A tiny origin behind the proxy: answers any request with a fixed reply.
constexpr const char kOriginReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nfrom origin";

class Origin {
public:
    // Sends kOriginReply on each connection, so a tunnel that works is seen as exactly that reply
    // coming back.
    Origin() : m_server([](ScriptedServer::Connection& c) { c.Send(kOriginReply); }) {}
    uint16_t Port() const { return m_server.Port(); }
    ScriptedServer m_server;
};

// The request written through each tunnel; the origin must record it unchanged, which shows the
// proxy passed it along byte for byte.
const char kRequest[] = "GET /file HTTP/1.1\r\nHost: origin\r\n\r\n";

// SOCKS4a is checked against a scripted proxy above: dante does not speak it.
TEST(DanteProxyTest, TunnelsWithoutLogin) {
    DanteServer dante;
    if (!dante.Ok()) GTEST_SKIP() << "danted did not start";
    Origin origin;
    struct Case {
        const char* what;
        int32_t type;
        std::string host;
    } cases[] = {
        {"SOCKS4", kProxySocks4, "127.0.0.1"},
        {"SOCKS5", kProxySocks5, "127.0.0.1"},
        {"SOCKS5 with a host name", kProxySocks5, "localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamRun run;
        // dante's log is printed only when the result is not 0.
        EXPECT_EQ(run.Run(Through(c.type, dante.Port(), c.host, origin.Port()), kRequest), 0) << dante.Log();
        EXPECT_EQ(run.m_strReceived, kOriginReply);
    }
    // Three cases make three tunnels, and each one must have reached the origin with exactly
    // kRequest.
    ASSERT_EQ(origin.m_server.Requests().size(), 3u);
    for (const std::string& request : origin.m_server.Requests()) EXPECT_EQ(request, kRequest);
}

TEST(DanteProxyTest, Socks5Login) {
    // dante checks logins against system accounts, so the test needs an account whose name and
    // password it knows.
    SystemUser user;
    if (!user.Ok()) GTEST_SKIP() << "no throwaway system user for dante's login check: " << user.Why();
    DanteServer dante(true);
    if (!dante.Ok()) GTEST_SKIP() << "danted did not start";
    Origin origin;

    StreamRun good;
    EXPECT_EQ(good.Run(Through(kProxySocks5, dante.Port(), "127.0.0.1", origin.Port(), user.Name(),
                               user.Password()),
                       kRequest),
              0)
        << dante.Log();
    EXPECT_EQ(good.m_strReceived, kOriginReply);

    // The wrong password is refused during the SOCKS5 login, before any connect request.
    StreamRun wrong;
    EXPECT_EQ(wrong.Run(Through(kProxySocks5, dante.Port(), "127.0.0.1", origin.Port(), user.Name(), "wrong"),
                        kRequest),
              kErrorSocks5AuthFailed);
    // Only the good login's tunnel reached the origin.
    EXPECT_EQ(origin.m_server.Connections(), 1);
}

}  // namespace
