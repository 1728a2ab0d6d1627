// The connection manager's bookkeeping and web-seed naming, without a network.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bittorrent/peer_connection_manager.h"
#include "bittorrent/torrent_metainfo.h"
#include "bittorrent/web_seed.h"
#include "core/bencode.h"

using namespace quarvel;

namespace {

// A connection that only counts as connecting, or that is established at
// once (a peer that answers).
class FakeConnection : public TorrentConnection {
public:
    explicit FakeConnection(bool answers = false) : m_bAnswers(answers) {}
    int32_t State() const override { return m_nState; }
    void Connect() override { m_nState = m_bAnswers ? kEstablished : kConnecting; }
    int64_t Downloaded() const override { return 0; }
    int64_t GetDownloadRate() override { return 0; }
    void CloseForGood(int32_t) override { m_nState = kClosed; }
    int32_t PickerKind() const override { return kPickerPeer; }
    const std::vector<ByteRange>& OutstandingRequests() const override { return m_none; }
    bool PickerHasPiece(int64_t) const override { return false; }
    std::vector<int64_t> SuggestedPieces() const override { return {}; }
    bool m_bAnswers;
    int32_t m_nState = kIdle;
    std::vector<ByteRange> m_none;
};

class Host : public PeerConnectionManagerHost {
public:
    std::unique_ptr<TorrentConnection> CreateConnection(SourceRecord&) override {
        ++m_nCreated;
        return std::make_unique<FakeConnection>(m_bPeersAnswer);
    }
    std::unique_ptr<TorrentConnection> CreateIncomingConnection(PeerInfo&, std::unique_ptr<Stream>,
                                                                const PeerHandshake&) override {
        return std::make_unique<FakeConnection>();
    }
    bool AcceptsIncoming() const override { return true; }
    const std::string& LocalPeerId() const override { return m_strId; }
    bool m_bPeersAnswer = false;
    int m_nCreated = 0;
    std::string m_strId = std::string(20, 'L');
};

std::unique_ptr<PeerInfo> Peer(uint32_t address, uint16_t port) {
    auto peer = std::make_unique<PeerInfo>();
    peer->m_vecAddresses.push_back({address, port});
    return peer;
}

// Peers that answer at once: dialled at most kMaxConnectsPerSecond a
// second, whatever the number of cycles in that second, until
// kMaxConnections are established.
TEST(ConnectionManagerTest, ThreeHundredCandidatesStartAtTheDiallingRate) {
    Host host;
    host.m_bPeersAnswer = true;
    PeerConnectionManager manager(&host);
    for (uint16_t i = 0; i < 300; ++i) EXPECT_EQ(manager.AddCandidate(Peer(0x0a000001, 1000 + i)), i);
    EXPECT_EQ(manager.AddCandidate(Peer(0x0a000001, 1000)), -1);  // same key
    const int32_t rate = PeerConnectionManager::kMaxConnectsPerSecond;
    const size_t max = PeerConnectionManager::kMaxConnections;
    EXPECT_EQ(manager.ConnectCycleAt(5000), rate);
    EXPECT_EQ(manager.ConnectCycleAt(5999), 0) << "the same second";
    int64_t now = 6000;
    for (; manager.EstablishedCount() < max; now += 1000) ASSERT_EQ(manager.ConnectCycleAt(now), rate);
    EXPECT_EQ(now, 5000 + static_cast<int64_t>(max) / rate * 1000);
    EXPECT_EQ(manager.ConnectCycleAt(now), 0) << "the maximum is established";
    EXPECT_EQ(manager.ActiveCount(), max);
    EXPECT_EQ(manager.CandidateCount(), 300u - max);
    // A peer already connected comes back from an announce: dropped.
    EXPECT_EQ(manager.AddCandidate(Peer(0x0a000001, 1000)), -1);
}

TEST(ConnectionManagerTest, BansByAddressForCandidatesAndIncomingPeers) {
    Host host;
    PeerConnectionManager manager(&host);
    ASSERT_GE(manager.AddCandidate(Peer(0x7f000002, 6881)), 0);
    manager.ConnectCycle();
    manager.Ban(0x7f000002, 1);
    EXPECT_TRUE(manager.IsBanned(0x7f000002));
    // The same address on any port, as a candidate or coming to us.
    EXPECT_EQ(manager.AddCandidate(Peer(0x7f000002, 7000)), -1);
    auto incoming = Peer(0x7f000002, 51000);
    incoming->m_strText = std::string(20, 'R');
    EXPECT_FALSE(manager.Accept(std::move(incoming), nullptr, PeerHandshake{}));
    // Another address is still welcome.
    auto other = Peer(0x7f000003, 51000);
    other->m_strText = std::string(20, 'S');
    EXPECT_TRUE(manager.Accept(std::move(other), nullptr, PeerHandshake{}));
    // The banned source is swept on the next cycle.
    manager.ConnectCycle();
    EXPECT_EQ(manager.ActiveCount(), 1u);
}

TEST(ConnectionManagerTest, IncomingPeerWithOurOwnIdOrAnActiveIdIsRefused) {
    Host host;
    PeerConnectionManager manager(&host);
    auto self = Peer(0x7f000001, 50000);
    self->m_strText = host.m_strId;
    EXPECT_FALSE(manager.Accept(std::move(self), nullptr, PeerHandshake{}));
    auto first = Peer(0x7f000001, 50001);
    first->m_strText = std::string(20, 'A');
    EXPECT_TRUE(manager.Accept(std::move(first), nullptr, PeerHandshake{}));
    auto again = Peer(0x7f000001, 50002);
    again->m_strText = std::string(20, 'A');
    EXPECT_FALSE(manager.Accept(std::move(again), nullptr, PeerHandshake{}));
}

// Peers from trackers and peer exchange all arrive as candidates: none
// that cannot be a peer, and never our own listener (a tracker lists us
// among the peers). Loopback stays: local peers live there.
TEST(ConnectionManagerTest, CandidatesThatCannotBePeersOrAreUsAreDropped) {
    constexpr uint16_t kOurPort = 6881;
    struct Case {
        const char* what;
        uint32_t address;
        uint16_t port;
        bool kept;
    };
    std::vector<Case> cases = {
        {"a public peer", 0x5db8d822, 6881, true},
        {"a loopback peer on another port", 0x7f000001, 6882, true},
        {"a LAN peer on our port", 0x0a000002, kOurPort, true},
        {"broadcast", 0xffffffff, 6881, false},
        {"multicast", 0xe0000001, 6881, false},
        {"reserved 240/4", 0xf0000001, 6881, false},
        {"0.0.0.0", 0x00000000, 6881, false},
        {"inside 0/8", 0x00010203, 6881, false},
        {"port 0", 0x5db8d822, 0, false},
        {"ourselves on loopback", 0x7f000001, kOurPort, false},
        {"ourselves on another loopback address", 0x7f000002, kOurPort, false},
        {"ourselves on our interface", 0xc0a80105, kOurPort, false},
    };
    Host host;
    PeerConnectionManager manager(&host);
    manager.SetOwnEndpointTest([](uint32_t address, uint16_t port) {
        return port == kOurPort && (address >> 24 == 127 || address == 0xc0a80105);
    });
    for (const Case& c : cases) EXPECT_EQ(manager.AddCandidate(Peer(c.address, c.port)) >= 0, c.kept) << c.what;
    // A peer with a usable second address ("lpeers") keeps that one.
    auto twoAddresses = Peer(0x7f000001, kOurPort);
    twoAddresses->m_vecAddresses.push_back({0x0a000003, 7000});
    EXPECT_GE(manager.AddCandidate(std::move(twoAddresses)), 0);
    EXPECT_EQ(manager.ConnectCycleAt(0), 4);
    std::vector<PeerAddress> dialled;
    manager.ForEachActiveSource([&](SourceRecord& source) {
        for (const PeerAddress& address : static_cast<PeerInfo&>(source).m_vecAddresses) dialled.push_back(address);
    });
    EXPECT_EQ(dialled, (std::vector<PeerAddress>{
                           {0x5db8d822, 6881}, {0x7f000001, 6882}, {0x0a000002, kOurPort}, {0x0a000003, 7000}}));
}

TorrentMetainfo Torrent(bool multi) {
    std::string info = multi ? "d5:filesld6:lengthi10e4:pathl1:a4:b #ceed6:lengthi5e4:pathl5:c%20d"
                               "eed6:lengthi0e4:pathl1:eeee4:name4:Root12:piece lengthi16384e6:pieces20:"
                             : "d6:lengthi15e4:name4:file12:piece lengthi16384e6:pieces20:";
    std::string text = "d4:info" + info + std::string(20, 'h') + "ee";
    TorrentMetainfo metainfo;
    EXPECT_TRUE(metainfo.ParseMetainfo(text)) << text;
    return metainfo;
}

TEST(WebSeedTest, TypesAndUrls) {
    TorrentMetainfo single = Torrent(false);
    struct {
        const char* url;
        int32_t type;
    } types[] = {{"http://h/f", kSourceHttpSeed},
                 {"HTTPS://h/f", kSourceHttpsSeed},
                 {"ftp://h/f", kSourceFtpSeed},
                 {"httpu://h/f", kSourceHttpuSeed},
                 {"gopher://h/f", kSourceNone}};
    for (const auto& t : types) {
        WebSeedSource seed(t.url, single);
        EXPECT_EQ(seed.m_nType, t.type) << t.url;
        EXPECT_EQ(seed.FileUrl(0), t.url);
        EXPECT_EQ(seed.AddressText().size(), 20u);
    }
    TorrentMetainfo multi = Torrent(true);
    for (const std::string base : {"http://h/base", "http://h/base/"}) {
        WebSeedSource seed(base, multi);
        EXPECT_EQ(seed.m_nType, kSourceMultiFileSeed);
        ASSERT_EQ(seed.Files().size(), 3u);
        // Each component encoded on its own. Below a base ending in "/" the
        // torrent's folder comes first, until the server is found not to
        // have it; below another base the files lie straight.
        bool named = base.back() == '/';
        EXPECT_EQ(seed.UsesNameFolder(), named);
        if (named) {
            EXPECT_EQ(seed.FileUrl(0), "http://h/base/Root/a/b%20%23c");
            EXPECT_TRUE(seed.FallBackToPlainLayout());
        }
        EXPECT_FALSE(seed.FallBackToPlainLayout());
        EXPECT_EQ(seed.FileUrl(0), "http://h/base/a/b%20%23c");
        EXPECT_EQ(seed.FileUrl(1), "http://h/base/c%2520d");
        // An offset at a file's end belongs to the next file with bytes.
        EXPECT_EQ(seed.FileAt(9), 0u);
        EXPECT_EQ(seed.FileAt(10), 1u);
        EXPECT_EQ(seed.FileAt(14), 1u);
    }
}

// Candidates that never answer (a tracker's or a peer exchange's list of
// silent addresses): at most kMaxHalfOpen connections are pending at once,
// however many seconds of dialling pass. One waiting to dial again still
// counts; one that ends or is established makes room.
TEST(ConnectionManagerTest, SilentCandidatesHoldAtMostTheHalfOpenCap) {
    Host host;
    PeerConnectionManager manager(&host);
    // Web seeds that are down stay connecting too, and take no peer's place.
    TorrentMetainfo torrent = Torrent(false);
    constexpr int kSeeds = 4;
    for (int i = 0; i < kSeeds; ++i)
        ASSERT_GE(manager.AddCandidate(std::make_unique<WebSeedSource>("http://h" + std::to_string(i) + "/f", torrent)), 0);
    for (uint16_t i = 0; i < 300; ++i) ASSERT_GE(manager.AddCandidate(Peer(0x0a000001, 1000 + i)), 0);
    const size_t cap = PeerConnectionManager::kMaxHalfOpen;
    int64_t now = 0;
    for (; now < 60000; now += 1000) {
        manager.ConnectCycleAt(now);
        ASSERT_LE(manager.HalfOpenCount(), cap) << now;
    }
    EXPECT_EQ(manager.HalfOpenCount(), cap);
    EXPECT_EQ(host.m_nCreated, static_cast<int>(cap) + kSeeds);
    std::vector<FakeConnection*> pending;
    std::vector<SourceRecord*> sources;
    manager.ForEachActiveSource([&](SourceRecord& source) {
        if (source.m_nType != kSourcePeer) return;
        sources.push_back(&source);
        pending.push_back(static_cast<FakeConnection*>(source.m_vecConnections.front().get()));
    });
    ASSERT_EQ(pending.size(), cap);
    // Timed out with a retry to come: still pending.
    for (size_t i = 0; i < 8; ++i) pending[i]->m_nState = TorrentConnection::kWaitingToReconnect;
    EXPECT_EQ(manager.ConnectCycleAt(now), 0);
    now += 1000;
    // Three give up for good, two are established: five dials.
    for (size_t i = 8; i < 11; ++i) {
        pending[i]->CloseForGood(1);
        sources[i]->m_bUsable = false;
    }
    for (size_t i = 11; i < 13; ++i) pending[i]->m_nState = TorrentConnection::kEstablished;
    EXPECT_EQ(manager.ConnectCycleAt(now), 5);
    EXPECT_EQ(manager.HalfOpenCount(), cap);
}

}  // namespace
