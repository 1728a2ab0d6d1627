/*
 * Tests the SOCKS5 UDP association: Wrap and Unwrap of the header that each relayed datagram
 * carries, the UDP ASSOCIATE handshake against scripted proxies, the refusal of other proxy types,
 * and real relaying through dante. AssociationRun owns a NetworkThread and one
 * Socks5UdpAssociation. It creates, queries and destroys the association on that thread through
 * RunSync, and it stores the codes passed to the callback under a mutex, where the test thread
 * waits for them. The first report is the handshake's result; a second comes only when a ready
 * association later ends. UdpSocket is a plain blocking socket on the test thread that plays the
 * client socket or a remote responder.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error_codes.h"
#include "core/network_thread.h"
#include "net/network_settings.h"
#include "net/socks5_udp_association.h"
#include "support/daemon.h"
#include "support/dante_server.h"
#include "support/scripted_server.h"
#include "support/system_user.h"

using namespace quarvel;
using namespace pellago::test;

namespace {

constexpr int kWaitMs = 60000;  // for events only; nothing here is timed

// Builds a string from integer byte values so that headers with zero bytes can be written inline.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// Hex pairs separated by spaces, so a mismatch in a header shows the byte that differs.
std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

std::string Text(const Endpoint& endpoint) {
    if (!endpoint.HasAddress()) return "(none)";
    return endpoint.AddressText() + " " + std::to_string(endpoint.Port());
}

ProxySettings Socks5(uint16_t port, const std::string& user = "", const std::string& password = "") {
    ProxySettings proxy;
    proxy.m_nType = kProxySocks5;
    proxy.m_strHost = "127.0.0.1";
    proxy.m_nPort = port;
    proxy.m_strUser = user;
    proxy.m_strPassword = password;
    return proxy;
}

// One association on an engine thread of its own. The test thread waits
// for its reports and asks the association questions through the thread
// while it lives.
class AssociationRun {
public:
    // The comma operator starts the thread before m_control is built from its pointer. This
    // depends on m_thread being declared before m_control, because members are initialised in
    // declaration order.
    AssociationRun() : m_control((m_thread.Start(), &m_thread)) {}
    // The association is destroyed on its own thread and before that thread stops, because it
    // lives on the thread.
    ~AssociationRun() {
        m_control.RunSync([this] { m_pAssociation.reset(); });
        m_thread.Stop();
    }

    // What Start returned.
    int32_t Start(const ProxySettings& proxy, const Endpoint& local,
                  int64_t timeoutMs = Socks5UdpAssociation::kDefaultHandshakeTimeoutMs) {
        int32_t started = -1;
        m_control.RunSync([&] {
            // The callback runs on the engine thread; the lock and the notify let Report, on the
            // test thread, see each code in order.
            m_pAssociation = std::make_unique<Socks5UdpAssociation>(&m_thread, proxy, local, [this](int32_t code) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_reports.push_back(code);
                m_changed.notify_all();
                // A failed association is dropped from its own callback, as
                // its users do; one that ended is kept to be asked about.
                if (m_reports.size() == 1 && code != 0) m_pAssociation.reset();
            });
            // The timeout is set before Start so that the handshake uses it; the "never answers"
            // case gives 300 ms.
            m_pAssociation->SetHandshakeTimeout(timeoutMs);
            started = m_pAssociation->Start();
        });
        return started;
    }

    // The n-th report (from 1), or -1 when it never came.
    int32_t Report(size_t n) {
        // Waits up to kWaitMs for at least n reports, so Report(2) also waits for a second report
        // after the first has come.
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return m_reports.size() >= n; }))
            return -1;
        return m_reports[n - 1];
    }
    size_t Reports() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports.size();
    }

    Endpoint Relay() {
        Endpoint relay;
        // Gives an empty Endpoint once a failed association has been dropped, and IsFromRelay is
        // then false; the failure cases rely on this.
        m_control.RunSync([&] { relay = m_pAssociation ? m_pAssociation->Relay() : Endpoint(); });
        return relay;
    }
    bool IsFromRelay(const Endpoint& from) {
        bool yes = false;
        m_control.RunSync([&] { yes = m_pAssociation && m_pAssociation->IsFromRelay(from); });
        return yes;
    }

private:
    NetworkThread m_thread;
    ClosureTarget m_control;
    // Touched only on m_thread; m_mutex guards m_reports, not this.
    std::unique_ptr<Socks5UdpAssociation> m_pAssociation;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int32_t> m_reports;
};

// A blocking UDP socket on 127.0.0.1 in the test thread; a receive gives
// up after a generous while so that a lost datagram fails the test.
class UdpSocket {
public:
    UdpSocket() {
        // Port 0 from the zeroed address lets the system pick a port; getsockname reads back the
        // chosen one into m_address.
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Receives give up after kWaitMs / 1000 = 60 seconds, so a lost datagram fails the test
        // instead of hanging it.
        timeval wait{kWaitMs / 1000, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        socklen_t length = sizeof address;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_address = Endpoint(reinterpret_cast<sockaddr*>(&address), length);
    }
    ~UdpSocket() { close(m_fd); }
    const Endpoint& Address() const { return m_address; }
    bool SendTo(const Endpoint& to, const std::string& bytes) {
        // True only when the whole datagram was sent in one call.
        return sendto(m_fd, bytes.data(), bytes.size(), 0, to.Address(), to.AddressLength()) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Empty `from` when nothing came.
    std::string ReceiveFrom(Endpoint& from) {
        char buffer[2048];
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        ssize_t n = recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&address), &length);
        // A receive timeout or error lands here, with an empty `from` and payload.
        if (n < 0) {
            from = Endpoint();
            return {};
        }
        from = Endpoint(reinterpret_cast<sockaddr*>(&address), length);
        return std::string(buffer, static_cast<size_t>(n));
    }

private:
    int m_fd = -1;
    Endpoint m_address;
};

// ---- datagrams: the header the relay reads and writes ----

TEST(Socks5UdpDatagramTest, WrapWritesTheDestination) {
    // Each header is two reserved zero bytes, a zero fragment byte, the address type, the address
    // and a big-endian port. 6881 is 0x1a 0xe1 (26 * 256 + 225) and 443 is 0x01 0xbb. A name is
    // type 3 with a one-byte length, 14 for "router.example", so a 256-byte name cannot be written
    // and gives an empty result, as does an endpoint with neither an address nor a name.
    struct Case {
        const char* what;
        std::string wrapped;
        std::string expect;
    } cases[] = {
        {"IPv4", Socks5UdpAssociation::Wrap(Endpoint("10.1.2.3", 6881), "d1:ad"),
         Bytes({0, 0, 0, 1, 10, 1, 2, 3, 0x1a, 0xe1}) + "d1:ad"},
        {"IPv4 in host order", Socks5UdpAssociation::Wrap(0x0A010203, 6881, "d1:ad"),
         Bytes({0, 0, 0, 1, 10, 1, 2, 3, 0x1a, 0xe1}) + "d1:ad"},
        {"IPv4-mapped IPv6 goes as IPv4", Socks5UdpAssociation::Wrap(Endpoint("::ffff:10.1.2.3", 80), ""),
         Bytes({0, 0, 0, 1, 10, 1, 2, 3, 0, 80})},
        {"IPv6", Socks5UdpAssociation::Wrap(Endpoint("2001:db8::7", 443), "x"),
         Bytes({0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 1, 0xbb}) + "x"},
        {"a name, for the proxy to look up", Socks5UdpAssociation::Wrap(Endpoint("router.example", 6881), "q"),
         Bytes({0, 0, 0, 3, 14}) + "router.example" + Bytes({0x1a, 0xe1}) + "q"},
        {"a name too long to write", Socks5UdpAssociation::Wrap(Endpoint(std::string(256, 'a'), 1), "q"), ""},
        {"no address and no name", Socks5UdpAssociation::Wrap(Endpoint(), "q"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Hex(c.wrapped), Hex(c.expect));
    }
}

// Only unfragmented datagrams with an IPv4 (type 1) or IPv6 (type 4) source are accepted, and only
// when they are at least 10 or 22 bytes long. The two reserved bytes are skipped unread. A nonzero
// fragment byte, a named source and any other type are refused, and so is every cut below those
// lengths.
TEST(Socks5UdpDatagramTest, UnwrapTakesOnlyWholeAddressedDatagrams) {
    const std::string ipv4 = Bytes({0, 0, 0, 1, 127, 0, 0, 1, 0x1a, 0xe1});
    const std::string ipv6 = Bytes({0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 1, 0xbb});
    struct Case {
        const char* what;
        std::string datagram;
        bool ok;
        std::string from;
        std::string payload;
    } cases[] = {
        {"IPv4 and a payload", ipv4 + "d1:rd", true, "127.0.0.1 6881", "d1:rd"},
        {"IPv6 and a payload", ipv6 + "pong", true, "2001:db8::7 443", "pong"},
        {"empty payload", ipv4, true, "127.0.0.1 6881", ""},
        {"reserved bytes are not looked at", Bytes({0xff, 0xff}) + ipv4.substr(2) + "x", true, "127.0.0.1 6881", "x"},
        {"a fragment", Bytes({0, 0, 1}) + ipv4.substr(3) + "x", false, "", ""},
        {"the last fragment", Bytes({0, 0, 0x81}) + ipv4.substr(3) + "x", false, "", ""},
        {"address type 0", Bytes({0, 0, 0, 0, 127, 0, 0, 1, 0, 80, 'x'}), false, "", ""},
        {"address type 2", Bytes({0, 0, 0, 2, 127, 0, 0, 1, 0, 80, 'x'}), false, "", ""},
        {"address type 5", Bytes({0, 0, 0, 5, 127, 0, 0, 1, 0, 80, 'x'}), false, "", ""},
        {"a named source", Bytes({0, 0, 0, 3, 4}) + "peer" + Bytes({0, 80}) + "x", false, "", ""},
        {"nothing", "", false, "", ""},
        {"three bytes", Bytes({0, 0, 0}), false, "", ""},
        {"type only", Bytes({0, 0, 0, 1}), false, "", ""},
        {"IPv4 without its port's last byte", ipv4.substr(0, 9), false, "", ""},
        {"IPv6 cut inside the address", ipv6.substr(0, 12), false, "", ""},
        {"IPv6 without its port", ipv6.substr(0, 20), false, "", ""},
        {"name type cut before its length", Bytes({0, 0, 0, 3}), false, "", ""},
        {"name longer than the datagram", Bytes({0, 0, 0, 3, 200}) + "peer", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Endpoint from;
        // Set to a marker value; on failure the payload is not checked.
        std::string_view payload = "untouched";
        ASSERT_EQ(Socks5UdpAssociation::Unwrap(c.datagram, from, payload), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(Text(from), c.from);
        EXPECT_EQ(payload, c.payload);
        // The payload is the datagram's tail, not a copy.
        EXPECT_EQ(payload.data() + payload.size(), c.datagram.data() + c.datagram.size());
    }
}

// ---- the handshake, against proxies that answer by hand ----

using Script = std::function<void(ScriptedServer::Connection&)>;

// Receives the client's bytes step by step, answering each step; then
// keeps the control connection open until the test ends, or closes it at
// once with `close`.
Script Dialogue(std::vector<std::pair<size_t, std::string>> steps, bool close = false) {
    // The control connection holds the association, so after the steps the script keeps it open
    // unless `close` asks it to return, which closes it at once.
    return [steps, close](ScriptedServer::Connection& c) {
        for (const auto& [length, answer] : steps) {
            if (c.Receive(length).size() != length) return;
            if (!c.Send(answer)) return;
        }
        if (!close) c.SleepMs(24 * 3600 * 1000);  // returns when the server stops
    };
}

TEST(Socks5UdpAssociationTest, ScriptedProxies) {
    const std::string greeting = Bytes({5, 2, 0, 2});
    // A UDP ASSOCIATE request: version 5, command 3, reserved, type 1, then the local socket's
    // address and port.
    const std::string fromLoopback = Bytes({5, 3, 0, 1, 127, 0, 0, 1, 0x1a, 0xe1});  // 127.0.0.1:6881
    const std::string fromAnywhere = Bytes({5, 3, 0, 1, 0, 0, 0, 0, 0x1a, 0xe1});    // 0.0.0.0:6881
    const std::string relay9 = Bytes({5, 0, 0, 1, 127, 0, 0, 9, 0x30, 0x39});       // 127.0.0.9:12345
    const std::string noAuth = Bytes({5, 0});
    const Endpoint loopback("127.0.0.1", 6881);
    // Kept apart from the -1 that Report returns when its wait runs out.
    constexpr int32_t kNone = -2;  // no second report

    struct Case {
        const char* what;
        std::string user, password;
        Endpoint local;
        Script script;  // empty: nothing listens
        int64_t timeoutMs;
        std::string expectSent;
        int32_t expectFirst;
        std::string expectRelay;
        int32_t expectSecond;
    };
    std::vector<Case> cases = {
        {"our address as given; the relay as named", "", "", loopback,
         Dialogue({{4, noAuth}, {10, relay9}}), 60000, greeting + fromLoopback, 0, "127.0.0.9 12345", kNone},
        {"login; a socket on every address is sent as zeros; relay 0.0.0.0 is the proxy's own address", "bob",
         "secret", Endpoint("0.0.0.0", 6881),
         Dialogue({{4, Bytes({5, 2})}, {12, Bytes({1, 0})}, {10, Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0x30, 0x39})}}),
         60000, greeting + Bytes({1, 3}) + "bob" + Bytes({6}) + "secret" + fromAnywhere, 0, "127.0.0.1 12345",
         kNone},
        {"an IPv6 socket gets the IPv4 relay mapped", "", "", Endpoint("::", 6881),
         Dialogue({{4, noAuth}, {10, relay9}}), 60000, greeting + fromAnywhere, 0, "::ffff:127.0.0.9 12345", kNone},
        {"ready, then the proxy closes the control connection", "", "", loopback,
         Dialogue({{4, noAuth}, {10, relay9}}, true), 60000, greeting + fromLoopback, 0, "127.0.0.9 12345",
         kErrorConnectionClosed},
        {"command not supported (7)", "", "", loopback,
         Dialogue({{4, noAuth}, {10, Bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})}}), 60000, greeting + fromLoopback,
         kErrorProxyUnsupportedMethod, "", kNone},
        {"general failure (1)", "", "", loopback,
         Dialogue({{4, noAuth}, {10, Bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})}}), 60000, greeting + fromLoopback,
         kErrorSocks5ConnectCmdFailed, "", kNone},
        {"relay named by a host name: looking it up would go around the proxy", "", "", loopback,
         Dialogue({{4, noAuth}, {10, Bytes({5, 0, 0, 3, 5}) + "relay" + Bytes({0x30, 0x39})}}), 60000,
         greeting + fromLoopback, kErrorProxyUnsupportedAddressType, "", kNone},
        {"IPv6 relay for an IPv4 socket", "", "", loopback,
         Dialogue({{4, noAuth}, {10, Bytes({5, 0, 0, 4}) + std::string(15, '\0') + Bytes({1, 0x30, 0x39})}}), 60000,
         greeting + fromLoopback, kErrorProxyUnsupportedAddressType, "", kNone},
        {"relay on port 0", "", "", loopback, Dialogue({{4, noAuth}, {10, Bytes({5, 0, 0, 1, 127, 0, 0, 9, 0, 0})}}),
         60000, greeting + fromLoopback, kErrorInvalidServerResponse, "", kNone},
        {"unknown address type", "", "", loopback,
         Dialogue({{4, noAuth}, {10, Bytes({5, 0, 0, 9, 0, 0, 0, 0, 0, 0})}}), 60000, greeting + fromLoopback,
         kErrorSocks5InvalidConnectRespAddressType, "", kNone},
        {"closed inside the reply", "", "", loopback, Dialogue({{4, noAuth}, {10, Bytes({5, 0, 0, 1, 127})}}, true),
         60000, greeting + fromLoopback, kErrorSocks5RecvConnectRespFailed, "", kNone},
        {"a proxy that never answers", "", "", loopback, Dialogue({{4, ""}}), 300, greeting,
         kErrorReceiveDataTimeout, "", kNone},
        {"nothing listens", "", "", loopback, nullptr, 60000, "", kErrorConnectProxyServerFailed, "", kNone},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<ScriptedServer> proxy;
        if (c.script) proxy = std::make_unique<ScriptedServer>(c.script, true);
        AssociationRun run;
        ASSERT_EQ(run.Start(Socks5(proxy ? proxy->Port() : FreePort(), c.user, c.password), c.local, c.timeoutMs),
                  0);
        EXPECT_EQ(run.Report(1), c.expectFirst);
        if (c.expectFirst == 0) {
            EXPECT_EQ(Text(run.Relay()), c.expectRelay);
        }
        // Only the row where the proxy closes after a success has a second report, the end of the
        // association.
        if (c.expectSecond != kNone) {
            EXPECT_EQ(run.Report(2), c.expectSecond);
            EXPECT_FALSE(run.IsFromRelay(run.Relay()));  // the relay is gone
        } else {
            // A proxy that keeps the connection keeps the association; a failure is reported once.
            EXPECT_EQ(run.Reports(), 1u);
            // A failed association was dropped in its callback, so IsFromRelay is false; a ready
            // one recognises its own relay.
            EXPECT_EQ(run.IsFromRelay(run.Relay()), c.expectFirst == 0);
        }
        if (proxy) {
            // The "nothing listens" row has no proxy; every other row's proxy must have seen one
            // connection carrying exactly the expected bytes.
            ASSERT_EQ(proxy->Requests().size(), 1u);
            EXPECT_EQ(Hex(proxy->Requests()[0]), Hex(c.expectSent));
        }
    }
}

TEST(Socks5UdpAssociationTest, OnlySocks5CanRelay) {
    // Every type other than SOCKS5, including an unknown 99, is refused by Start itself, with no
    // report to the callback.
    const int32_t types[] = {kProxyNone, kProxySocks4, kProxyHttp, kProxyHttpConnect, 99};
    for (int32_t type : types) {
        SCOPED_TRACE(type);
        ProxySettings proxy = Socks5(1080);
        proxy.m_nType = type;
        AssociationRun run;
        EXPECT_EQ(run.Start(proxy, Endpoint("127.0.0.1", 6881)), kErrorNotSupportedProtocol);
        EXPECT_EQ(run.Reports(), 0u);
    }
}

// ---- dante ----

TEST(DanteUdpTest, DatagramsGoThroughTheRelay) {
    // Created once for all rows; only the login rows need it.
    SystemUser user;
    struct Case {
        const char* what;
        bool login;
        std::string password;  // for the login rows: empty is the user's own
        int32_t expect;
    } cases[] = {
        {"no login", false, "", 0},
        {"login", true, "", 0},
        {"wrong password", true, "wrong", kErrorSocks5AuthFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // GTEST_SKIP returns from the whole test, so the rows after it are skipped too; the row
        // without a login comes first and still runs.
        if (c.login && !user.Ok()) GTEST_SKIP() << "no throwaway system user for dante's login check: " << user.Why();
        DanteServer dante(c.login, DanteServer::kRelayUdp);
        if (!dante.Ok()) GTEST_SKIP() << "danted did not start";
        UdpSocket client;
        UdpSocket responder;
        AssociationRun run;
        // An empty password in a row means the user's real one; "wrong" is used as it is.
        std::string password = c.password.empty() ? user.Password() : c.password;
        ProxySettings proxy = c.login ? Socks5(dante.Port(), user.Name(), password) : Socks5(dante.Port());
        // The client socket's address is what the association tells dante to expect datagrams
        // from.
        ASSERT_EQ(run.Start(proxy, client.Address()), 0);
        ASSERT_EQ(run.Report(1), c.expect) << dante.Log();
        if (c.expect != 0) continue;

        // Out: the relay takes the header off and sends from an address of its own.
        Endpoint relay = run.Relay();
        // The client wraps the payload with the responder's address and sends it to the relay,
        // which must deliver the bare "ping".
        ASSERT_TRUE(client.SendTo(relay, Socks5UdpAssociation::Wrap(responder.Address(), "ping")));
        Endpoint relayOut;
        // relayOut is the address dante sent from; the responder answers there so that dante can
        // relay the answer back.
        ASSERT_EQ(responder.ReceiveFrom(relayOut), "ping") << dante.Log();

        // Back: the relay names the responder.
        ASSERT_TRUE(responder.SendTo(relayOut, "pong"));
        Endpoint from;
        std::string datagram = client.ReceiveFrom(from);
        // The answer must come from the address the association took as its relay.
        EXPECT_TRUE(run.IsFromRelay(from)) << Text(from) << " relay " << Text(relay);
        Endpoint source;
        std::string_view payload;
        ASSERT_TRUE(Socks5UdpAssociation::Unwrap(datagram, source, payload)) << Hex(datagram);
        EXPECT_EQ(Text(source), Text(responder.Address()));
        EXPECT_EQ(payload, "pong");

        // Straight to the socket, around the proxy: not from the relay.
        ASSERT_TRUE(responder.SendTo(client.Address(), "around"));
        ASSERT_EQ(client.ReceiveFrom(from), "around");
        EXPECT_FALSE(run.IsFromRelay(from));
        // Still a single report: the association stays ready while dante runs.
        EXPECT_EQ(run.Reports(), 1u);
    }
}

TEST(DanteUdpTest, RefusedByRuleOrEndedWithTheProxy) {
    // One client socket serves both blocks; each block starts its own dante.
    UdpSocket client;
    {
        DanteServer dante;  // connect only
        if (!dante.Ok()) GTEST_SKIP() << "danted did not start";
        AssociationRun run;
        ASSERT_EQ(run.Start(Socks5(dante.Port()), client.Address()), 0);
        // A dante without UDP relaying refuses the associate request, which arrives as the first
        // report.
        EXPECT_EQ(run.Report(1), kErrorProxyServerRejected) << dante.Log();
    }
    {
        DanteServer dante(false, DanteServer::kRelayUdp);
        if (!dante.Ok()) GTEST_SKIP() << "danted did not start";
        AssociationRun run;
        ASSERT_EQ(run.Start(Socks5(dante.Port()), client.Address()), 0);
        ASSERT_EQ(run.Report(1), 0) << dante.Log();
        // Stopping dante closes the control connection, and the association that was ready reports
        // that as its second code.
        dante.Stop();
        EXPECT_EQ(run.Report(2), kErrorConnectionClosed);
    }
}

}  // namespace
