/*
 * Tests the tracker clients at three levels: pure functions that build announce URLs and parse and
 * classify answers, HTTP and UDP trackers running against an opentracker daemon, and hand-built
 * scripted servers. TrackerRun puts one client on its own engine thread and creates and destroys
 * it there, with a FixedPort for the listen port and a Recorder for results. Recorder collects
 * peers and errors under a mutex from the engine thread and signals m_got so the test thread can
 * wait. The scripted UDP tests read the client's raw datagrams, take their transaction ids at
 * offset 12, and answer with chosen actions, ids and senders to check which answers the client
 * accepts.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bittorrent/http_tracker.h"
#include "bittorrent/tracker.h"
#include "bittorrent/udp_tracker.h"
#include "core/clock.h"
#include "core/error_codes.h"
#include "core/network_thread.h"
#include "support/daemon.h"
#include "support/opentracker.h"
#include "support/scripted_server.h"

using namespace quarvel;
using namespace pellago::test;

namespace {

// Each int becomes one char, so values 0–255 give exactly those bytes; this is used to build
// binary datagrams and compact peer entries.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// Returns the address as inet_pton writes it, in network byte order.
uint32_t Ipv4(const char* text) {
    uint32_t address = 0;
    inet_pton(AF_INET, text, &address);
    return address;
}

// With no local address given, the local address and port stay 0, as the parser leaves them when
// lpeers is missing or unusable.
TrackerPeer Peer(const char* address, uint16_t port, std::string id = "", const char* local = nullptr,
                 uint16_t localPort = 0) {
    return {Ipv4(address), port, std::move(id), local ? Ipv4(local) : 0, localPort};
}

TEST(TrackerTest, AnnounceUrlCarriesEveryParameter) {
    AnnounceInfo info;
    // Contains "%AB" as text: it must be escaped, never passed through.
    info.m_strInfoHash = std::string("\x25\x41\x42", 3) + std::string(16, 'a') + "\xff";
    info.m_strPeerId = "-QV0100-abc.def_g'h~";
    // left is 30 here, so the expected URL ends in event=started.
    info.m_nUploaded = 10;
    info.m_nDownloaded = 20;
    info.m_nLeft = 30;
    // The expected URL shows the format: the base already has a query, so parameters follow with
    // '&'. The raw 0xff byte becomes %ff in lower case. '.', '_' and the apostrophe pass unescaped
    // while '~' becomes %7e.
    EXPECT_EQ(BuildAnnounceUrl("http://t.example/announce?key=1", info, 51413, 6881, Ipv4("192.168.1.20")),
              "http://t.example/announce?key=1&info_hash=%25AB" + std::string(16, 'a') +
                  "%ff&peer_id=-QV0100-abc.def_g'h%7e&port=51413&uploaded=10&downloaded=20&left=30"
                  "&compact=1&numwant=200&lpk=36383831&lik=3139322e3136382e312e3230&event=started");
    info.m_nLeft = 0;
    // With nothing left, the event becomes completed.
    EXPECT_TRUE(BuildAnnounceUrl("http://t/a", info, 1, 1, 0).ends_with("&event=completed"));
    // Without a query in the base, the parameters start with '?'.
    EXPECT_TRUE(BuildAnnounceUrl("http://t/a", info, 1, 1, 0).starts_with("http://t/a?info_hash=%25AB"));
}

TEST(TrackerTest, AnswersGiveIntervalAndPeers) {
    const std::string a = Bytes({10, 0, 0, 1, 0x1a, 0xe1});   // 10.0.0.1:6881
    const std::string b = Bytes({10, 0, 0, 2, 0x00, 0x50});   // 10.0.0.2:80
    const std::string la = Bytes({192, 168, 0, 1, 0x1a, 0xe2});
    const std::string lb = Bytes({192, 168, 0, 2, 0x1a, 0xe3});
    struct Case {
        const char* name;
        std::string body;
        bool valid;
        int64_t intervalMs;
        std::vector<TrackerPeer> peers;
    };
    // Wraps raw bytes as a bencoded string, "length:bytes"; for a + b that gives "12:" followed by
    // 12 bytes.
    auto compact = [](const std::string& bytes) { return std::to_string(bytes.size()) + ":" + bytes; };
    // The expected intervals are in milliseconds. 1800 s and a missing interval both give 300000.
    // 60 s gives 60060 and 0 gives 30060, so short intervals are raised to 30 s and 60 ms is added
    // below the 300 s cap. A malformed peer list, such as 13 compact bytes, an out-of-range port
    // or one non-dictionary element, leaves the answer valid but with no peers. lpeers are paired
    // with peers by position only when both lists have the same length.
    const Case cases[] = {
        {"not bencode", "<html>", false, 0, {}},
        {"a list", "le", false, 0, {}},
        {"interval 1800, no peers", "d8:intervali1800e5:peers0:e", true, 300000, {}},
        {"interval 60", "d8:intervali60e5:peers0:e", true, 60060, {}},
        {"interval 0 is half a minute", "d8:intervali0e5:peers0:e", true, 30060, {}},
        {"no interval", "d5:peers0:e", true, 300000, {}},
        {"compact", "d8:intervali60e5:peers" + compact(a + b) + "e", true, 60060,
         {Peer("10.0.0.1", 6881), Peer("10.0.0.2", 80)}},
        {"compact of 13 bytes", "d5:peers13:" + a + b + "xe", true, 300000, {}},
        {"lpeers of the same length",
         "d6:lpeers" + compact(la + lb) + "5:peers" + compact(a + b) + "e", true, 300000,
         {Peer("10.0.0.1", 6881, "", "192.168.0.1", 6882), Peer("10.0.0.2", 80, "", "192.168.0.2", 6883)}},
        {"lpeers of another length", "d6:lpeers" + compact(la) + "5:peers" + compact(a + b) + "e", true, 300000,
         {Peer("10.0.0.1", 6881), Peer("10.0.0.2", 80)}},
        {"dictionary peers", "d5:peersld2:ip8:10.0.0.17:peer id20:ABCDEFGHIJKLMNOPQRST4:porti6881eeee", true, 300000,
         {Peer("10.0.0.1", 6881, "ABCDEFGHIJKLMNOPQRST")}},
        {"a name instead of an address", "d5:peersld2:ip9:evil.host7:peer id1:x4:porti1eeee", true, 300000, {}},
        {"a port out of range", "d5:peersld2:ip8:10.0.0.17:peer id1:x4:porti70000eeee", true, 300000, {}},
        {"one odd element spoils the list",
         "d5:peersld2:ip8:10.0.0.17:peer id1:x4:porti1eei5eee", true, 300000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerAnswer answer = ParseTrackerAnswer(c.body);
        EXPECT_EQ(answer.m_bValid, c.valid);
        // Interval and peers are compared only for answers expected to be valid.
        if (!c.valid) continue;
        EXPECT_EQ(answer.m_nIntervalMs, c.intervalMs);
        EXPECT_EQ(answer.m_peers, c.peers);
    }
}

TEST(TrackerTest, UdpBackOffAndAnswers) {
    // 15 s doubled per request sent, so 15 × 2^8 = 3840 is reached at sent = 8 and stays the cap
    // from then on.
    const int64_t waits[] = {15, 30, 60, 120, 240, 480, 960, 1920, 3840, 3840, 3840};
    for (int sent = 0; sent < 11; ++sent) EXPECT_EQ(UdpTracker::BackOff(sent), waits[sent]) << sent;

    // Writes action and transaction big-endian into bytes 0–3 and 4–7 and zero-fills the rest;
    // action 1 gives 00 00 00 01.
    auto datagram = [](uint32_t action, uint32_t transaction, size_t size) {
        std::string d(size, '\0');
        for (int i = 0; i < 4; ++i) {
            d[i] = static_cast<char>(action >> (24 - 8 * i));
            d[4 + i] = static_cast<char>(transaction >> (24 - 8 * i));
        }
        return d;
    };
    struct Case {
        const char* name;
        std::string datagram;
        UdpTracker::Answer answer;
    };
    // Classify is given 7 as the outstanding connect id and 9 as the announce id. A connect answer
    // must be exactly 16 bytes and an announce answer at least 20. An error with just the 8-byte
    // header is accepted, but only for the announce id; anything naming the other request's id or
    // an unknown id is ignored.
    const Case cases[] = {
        {"connect", datagram(0, 7, 16), UdpTracker::kConnectAnswer},
        {"connect of 17 bytes", datagram(0, 7, 17), UdpTracker::kIgnored},
        {"connect for another request", datagram(0, 8, 16), UdpTracker::kIgnored},
        {"announce", datagram(1, 9, 26), UdpTracker::kAnnounceAnswer},
        {"announce too short", datagram(1, 9, 19), UdpTracker::kIgnored},
        {"announce with the connect's id", datagram(1, 7, 26), UdpTracker::kIgnored},
        {"error", datagram(3, 9, 30), UdpTracker::kAnnounceError},
        {"error of the bare header", datagram(3, 9, 8), UdpTracker::kAnnounceError},
        {"error for the connect", datagram(3, 7, 30), UdpTracker::kIgnored},
        {"error for another request", datagram(3, 8, 30), UdpTracker::kIgnored},
        {"three bytes", "\0\0\0", UdpTracker::kIgnored},
    };
    for (const Case& c : cases) EXPECT_EQ(UdpTracker::Classify(c.datagram, 7, 9), c.answer) << c.name;
    // Nothing is outstanding once answered: a replayed answer does nothing.
    EXPECT_EQ(UdpTracker::Classify(datagram(0, 0, 16), 0, 0), UdpTracker::kIgnored);
}

// ---- against trackers on loopback ----

class Recorder : public TrackerOwner {
public:
    // Called on the tracker's engine thread, while Peers and Errors are read from the test thread;
    // both return copies, so the test reads them without holding the lock.
    void OnTrackerPeers(Tracker*, const std::vector<TrackerPeer>& peers) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_peers.insert(m_peers.end(), peers.begin(), peers.end());
        m_got.Set();
    }
    void OnTrackerError(Tracker*, int32_t code) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_errors.push_back(code);
        m_got.Set();
    }
    std::vector<TrackerPeer> Peers() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_peers;
    }
    std::vector<int32_t> Errors() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_errors;
    }
    // Set by each callback; the test waits on it for the first report.
    Win32Event m_got;

private:
    std::mutex m_mutex;
    std::vector<TrackerPeer> m_peers;
    std::vector<int32_t> m_errors;
};

class FixedPort : public ListenPortInfo {
public:
    explicit FixedPort(uint16_t port) : m_nPort(port) {}
    // Only the local port and the loopback address are supplied.
    uint16_t MappedPort() override { return 0; }
    uint16_t LocalPort() override { return m_nPort; }
    uint32_t LocalAddress() override { return Ipv4("127.0.0.1"); }

private:
    uint16_t m_nPort;
};

// One engine thread with a tracker client on it.
class TrackerRun {
public:
    TrackerRun(const std::string& url, const AnnounceInfo& info, uint16_t port)
        : m_info(info), m_port(port), m_control((m_thread.Start(), &m_thread)) {
        m_control.RunSync([&] {
            // The tracker keeps pointers to m_info, m_port and m_recorder. The destructor
            // therefore resets it before any of them is destroyed.
            m_pTracker = CreateTracker(&m_thread, url, &m_info, &m_port, &m_recorder);
            m_pTracker->Start();
        });
    }
    ~TrackerRun() {
        m_control.RunSync([this] { m_pTracker.reset(); });
        // The thread is stopped only after the tracker is gone from it.
        m_thread.Stop();
    }
    template <class F>
    void OnThread(F fn) {
        // fn runs with the tracker on the engine thread, and OnThread blocks until it finishes;
        // this is how tests read tracker state.
        m_control.RunSync([&] { fn(*m_pTracker); });
    }
    Recorder m_recorder;

private:
    AnnounceInfo m_info;
    FixedPort m_port;
    NetworkThread m_thread;
    ClosureTarget m_control;
    std::unique_ptr<Tracker> m_pTracker;
};

TEST(TrackerTest, OpentrackerIntroducesASeedToALeecherOverHttpAndUdp) {
    const std::string hash = "\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67";
    OpenTracker tracker({"0123456789abcdef0123456789abcdef01234567"});
    // The test is skipped when the daemon cannot be started.
    if (!tracker.Ok()) GTEST_SKIP() << "opentracker did not start";
    for (const std::string& url : {tracker.HttpUrl(), tracker.UdpUrl()}) {
        SCOPED_TRACE(url);
        // Each protocol gets its own seed port, so a peer found in the UDP round cannot be the
        // seed registered in the HTTP round.
        const uint16_t seedPort = url.starts_with("udp") ? 41001 : 41002;
        // left is 0, so this client announces as a seed.
        TrackerRun seed(url, AnnounceInfo{hash, "-QV0100-seedseedseed", 0, 0, 0}, seedPort);
        // Gives the seed's announce a 300 ms head start.
        usleep(300 * 1000);
        bool found = false;
        // Each leecher announces once; the first may come before the seed's.
        for (int i = 0; i < 20 && !found; ++i) {
            std::string id = "-QV0100-leecher" + std::to_string(10000 + i);
            // Each attempt uses a fresh peer id and port (42000 + i) and a nonzero left, and the
            // leecher is destroyed at the end of the iteration. There are up to 20 attempts.
            TrackerRun leecher(url, AnnounceInfo{hash, id, 0, 0, 1000}, static_cast<uint16_t>(42000 + i));
            // m_got fires on peers or an error; without either within 5 s, the next leecher tries.
            if (!leecher.m_recorder.m_got.WaitFor(5000)) continue;
            for (const TrackerPeer& peer : leecher.m_recorder.Peers())
                found = found || (peer.m_nPort == seedPort && peer.m_nAddress == Ipv4("127.0.0.1"));
        }
        EXPECT_TRUE(found);
        EXPECT_TRUE(seed.m_recorder.Errors().empty());
    }
}

TEST(TrackerTest, HttpTrackerThatFailsBacksOffAndReports) {
    struct Case {
        const char* name;
        // With an empty reply nothing is started, so the URL points at the free port.
        std::string reply;  // empty: nothing listens
        int32_t error;
    };
    const Case cases[] = {
        {"nothing listens", "", ECONNREFUSED},
        {"garbage", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n<html>", kErrorBtInvalidHttpTrackerResponse},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", kErrorHttpClientError4xx},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ScriptedServer> server;
        std::string url = "http://127.0.0.1:" + std::to_string(FreePort()) + "/announce";
        if (!c.reply.empty()) {
            std::string reply = c.reply;
            // reply is captured by value, so the server sends this case's text to every
            // connection.
            server = std::make_unique<ScriptedServer>([reply](ScriptedServer::Connection& conn) { conn.Send(reply); });
            url = server->Url("/announce");
        }
        AnnounceInfo info{std::string(20, 'h'), std::string(20, 'p'), 0, 0, 5};
        TrackerRun run(url, info, 6881);
        // Waits up to 20 s for the first report, which must be the single error below.
        ASSERT_TRUE(run.m_recorder.m_got.WaitFor(20000));
        EXPECT_EQ(run.m_recorder.Errors(), std::vector<int32_t>{c.error});
        run.OnThread([](Tracker& t) {
            // The cast holds because every case's URL is http.
            auto& http = static_cast<HttpTracker&>(t);
            EXPECT_EQ(http.RetryDelay(), 4000);  // the first retry waits 4 s
            // Only the first announce has been sent, and the retry is still pending.
            EXPECT_EQ(http.Announces(), 1);
        });
    }
}

// A UDP "tracker" of the test's own: answers that carry a wrong transaction
// id, or come from another address with the right one, must change nothing.
TEST(TrackerTest, UdpAnswersMustMatchTheRequestAndComeFromTheTracker) {
    // Binding to port 0 lets the kernel pick a loopback port, which getsockname reads back. The 10
    // s receive timeout makes receive return an empty string instead of blocking.
    auto bound = [](uint16_t* port) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        *port = ntohs(address.sin_port);
        timeval wait{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        return fd;
    };
    uint16_t port = 0, otherPort = 0;
    // tracker is the socket the client was told about; other plays an answer from a different
    // address.
    int tracker = bound(&port), other = bound(&otherPort);
    AnnounceInfo info{std::string(20, 'h'), std::string(20, 'p'), 0, 0, 5};
    TrackerRun run("udp://127.0.0.1:" + std::to_string(port) + "/announce", info, 6881);

    // Returns the datagram and fills from with its sender; on a timeout or error it returns an
    // empty string.
    auto receive = [&](sockaddr_in& from) {
        char buffer[256];
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(tracker, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
    };
    // The action goes into the last byte of a 4-byte big-endian field, so it must be below 256.
    auto answer = [&](int fd, const sockaddr_in& to, uint32_t action, const std::string& transaction,
                      const std::string& rest) {
        std::string d = Bytes({0, 0, 0, static_cast<int>(action)}) + transaction + rest;
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    sockaddr_in client{};
    std::string connect = receive(client);
    // A connect request is 16 bytes, with the transaction id at bytes 12–15.
    ASSERT_EQ(connect.size(), 16u);
    std::string id = connect.substr(12, 4);
    std::string wrongId = id;
    // Flipping the lowest bit of the first byte gives an id that differs from the real one.
    wrongId[0] = static_cast<char>(wrongId[0] ^ 1);
    const std::string connection = "CONNECT1";
    answer(tracker, client, 0, wrongId, connection);  // another request's id
    answer(other, client, 0, id, connection);         // the right id from elsewhere
    // Gives the client 200 ms to process both datagrams before its state is checked.
    usleep(200 * 1000);
    run.OnThread([](Tracker& t) { EXPECT_EQ(static_cast<UdpTracker&>(t).GetState(), UdpTracker::kConnecting); });
    answer(tracker, client, 0, id, connection);
    // Only the correct answer from the tracker's own address moves the client on to announcing.
    std::string announce = receive(client);
    // An announce request is 98 bytes and starts with the 8-byte connection id from the accepted
    // connect answer.
    ASSERT_EQ(announce.size(), 98u);
    EXPECT_EQ(announce.substr(0, 8), connection);
    std::string announceId = announce.substr(12, 4);
    EXPECT_NE(announceId, id);  // a fresh id for every request
    const std::string interval = Bytes({0, 0, 0x07, 0x08});  // 1800 s, taken as 300
    const std::string counts(8, '\0');
    // The impostor answers first with the right id; its peer must not show up.
    answer(other, client, 1, announceId, interval + counts + Bytes({6, 6, 6, 6, 0, 66}));
    answer(tracker, client, 1, announceId, interval + counts + Bytes({10, 0, 0, 9, 0x1a, 0xe1}));
    ASSERT_TRUE(run.m_recorder.m_got.WaitFor(10000));
    // The extra 200 ms lets any further datagram be handled before the peers are compared.
    usleep(200 * 1000);
    EXPECT_EQ(run.m_recorder.Peers(), (std::vector<TrackerPeer>{Peer("10.0.0.9", 6881)}));
    // The 1800 s interval is reported as 300, in seconds.
    run.OnThread([](Tracker& t) { EXPECT_EQ(static_cast<UdpTracker&>(t).Interval(), 300); });
    close(tracker);
    close(other);
}


// A UDP tracker of the test's own that speaks when the test says so.
class ScriptedUdpTracker {
public:
    // Bound to an ephemeral loopback port, in the same way as the bound lambda above.
    ScriptedUdpTracker() {
        m_nFd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_nFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(m_nFd, reinterpret_cast<sockaddr*>(&address), &length);
        m_nPort = ntohs(address.sin_port);
        // Generous: the client's own back-off repeats a request after 15 s.
        timeval wait{60, 0};
        setsockopt(m_nFd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~ScriptedUdpTracker() { close(m_nFd); }
    std::string Url() const { return "udp://127.0.0.1:" + std::to_string(m_nPort) + "/announce"; }
    // The next request (empty when none came); answers go to its sender.
    std::string Receive() {
        char buffer[256];
        socklen_t length = sizeof m_client;
        ssize_t n = recvfrom(m_nFd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&m_client), &length);
        return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
    }
    // Action, the request's transaction id, then the rest.
    void Answer(int action, const std::string& request, const std::string& rest) {
        // Copies the transaction id from bytes 12–15 of the request being answered.
        std::string d = Bytes({0, 0, 0, action}) + request.substr(12, 4) + rest;
        sendto(m_nFd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&m_client), sizeof m_client);
    }

private:
    int m_nFd = -1;
    uint16_t m_nPort = 0;
    sockaddr_in m_client{};
};

// Connection ids expire (BEP 15): one the tracker refuses, or one older
// than a minute, is replaced by a new connect before the next announce.
TEST(TrackerTest, UdpConnectionIdIsRenewedWhenRefusedOrAMinuteOld) {
    const std::string counts(8, '\0');
    // 0x012c, so the interval is 300 s.
    const std::string interval300 = Bytes({0, 0, 0x01, 0x2c});
    struct Case {
        const char* name;
        bool refuse;  // else: answered, then the clock moves past the interval and the id's minute
    };
    for (const Case& c : {Case{"refused", true}, Case{"a minute old", false}}) {
        SCOPED_TRACE(c.name);
        ScriptedUdpTracker tracker;
        AnnounceInfo info{std::string(20, 'h'), std::string(20, 'p'), 0, 0, 5};
        TrackerRun run(tracker.Url(), info, 6881);
        std::string connect = tracker.Receive();
        ASSERT_EQ(connect.size(), 16u);
        // The connection id is exactly 8 bytes, and the next announce must start with it.
        tracker.Answer(0, connect, "OLD-ID-1");
        std::string announce = tracker.Receive();
        ASSERT_EQ(announce.size(), 98u);
        ASSERT_EQ(announce.substr(0, 8), "OLD-ID-1");
        if (c.refuse) {
            // Action 3 is an error; the text after the header is passed as it stands.
            tracker.Answer(3, announce, "Connection ID missmatch.");
        } else {
            tracker.Answer(1, announce, interval300 + counts + Bytes({10, 0, 0, 1, 0x1a, 0xe1}));
            ASSERT_TRUE(run.m_recorder.m_got.WaitFor(60000));
            // Moves the clock 301 s ahead: past the 300 s interval, so an announce is due, and
            // past a minute since the id was issued.
            AdvanceTickCountForTest(301 * 1000);
        }
        // A connect again, never an announce with the old id.
        std::string reconnect = tracker.Receive();
        ASSERT_EQ(reconnect.size(), 16u);
        // Bytes 8–11 are the action, and 0 is connect.
        EXPECT_EQ(reconnect.substr(8, 4), Bytes({0, 0, 0, 0}));
        tracker.Answer(0, reconnect, "NEW-ID-2");
        std::string again = tracker.Receive();
        ASSERT_EQ(again.size(), 98u);
        // The new announce carries the renewed id.
        EXPECT_EQ(again.substr(0, 8), "NEW-ID-2");
        tracker.Answer(1, again, interval300 + counts + Bytes({10, 0, 0, 7, 0x1a, 0xe1}));
        // The peer comes only from the answer to the renewed announce, so finding it shows that
        // answer was accepted.
        auto hasNewPeer = [&] {
            for (const TrackerPeer& peer : run.m_recorder.Peers())
                if (peer == Peer("10.0.0.7", 6881)) return true;
            return false;
        };
        // m_got may already be set from the first answer, so the loop checks for the peer on each
        // pass, for up to 60 one-second waits, rather than trusting a single wait.
        for (int i = 0; i < 60 && !hasNewPeer(); ++i) run.m_recorder.m_got.WaitFor(1000);
        EXPECT_TRUE(hasNewPeer());
    }
}

}  // namespace
