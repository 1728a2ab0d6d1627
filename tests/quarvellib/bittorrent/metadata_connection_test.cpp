// Metadata connections against peers written by hand, and the table a
// magnet task fills: what is sent, what closes the connection, what is
// kept.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bittorrent/extension_messages.h"
#include "bittorrent/metadata_connection.h"
#include "bittorrent/metadata_pieces.h"
#include "bittorrent/peer_id.h"
#include "core/error_codes.h"
#include "core/network_thread.h"
#include "net/endpoint.h"
#include "net/network_settings.h"
#include "support/metadata_peer.h"
#include "support/scripted_server.h"

using namespace quarvel;
using namespace pellago::test;

namespace {

// Twenty bytes the harness reports as the info hash and the scripted peers send back in their
// handshakes; a peer sending another hash is expected to be refused.
const std::string kHash(20, 'h');

// A magnet task's side of the connections: it keeps what arrives.
class MetadataHarness : public MetadataConnectionHost {
public:
    // The comma expression starts the network thread before m_control is built on it, which works
    // because m_thread is declared, and so initialised, first.
    MetadataHarness() : m_control((m_thread.Start(), &m_thread)) { m_strPeerId = GeneratePeerId(); }
    ~MetadataHarness() override {
        // Connections go before peers, since each connection holds a raw pointer to its PeerInfo;
        // both are destroyed on the engine thread, and only then is the thread stopped.
        m_control.RunSync([this] {
            m_connections.clear();
            m_peers.clear();
        });
        m_thread.Stop();
    }

    // Builds and starts a connection on the engine thread and returns its index, which also
    // indexes m_peers because both vectors grow together here.
    size_t Connect(uint16_t port) {
        size_t index = 0;
        m_control.RunSync([&] {
            auto peer = std::make_unique<PeerInfo>();
            peer->m_vecAddresses.push_back({0x7f000001, port});
            index = m_connections.size();
            m_connections.push_back(std::make_unique<MetadataConnection>(&m_thread, this, peer.get()));
            m_peers.push_back(std::move(peer));
            m_connections.back()->Connect();
        });
        return index;
    }
    template <typename F>
    auto OnEngine(F fn) {
        decltype(fn()) result{};
        m_control.RunSync([&] { result = fn(); });
        return result;
    }
    // Polls the condition on the engine thread, waiting on m_event up to 100 between checks; the
    // data and reject callbacks set the event, and false comes back once the deadline has passed.
    bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 60000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!OnEngine([&] { return condition(); })) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            m_event.WaitFor(100);
        }
        return true;
    }
    MetadataConnection& At(size_t index) { return *m_connections[index]; }

    const std::string& InfoHash() const override { return kHash; }
    const std::string& LocalPeerId() const override { return m_strPeerId; }
    std::unique_ptr<Stream> CreateTransport(const PeerInfo& peer) override {
        return NetworkSettings::Instance().CreateStream(&m_thread, Endpoint("127.0.0.1", peer.m_vecAddresses[0].m_nPort),
                                                        false);
    }
    void OnMetadataData(MetadataConnection&, int64_t piece, std::string_view bytes) override {
        // The harness keeps its own copy of the bytes, not the view it was handed.
        m_vecData.emplace_back(piece, std::string(bytes));
        m_event.Set();
    }
    void OnMetadataReject(MetadataConnection&, int64_t piece) override {
        m_vecRejects.push_back(piece);
        m_event.Set();
    }

    NetworkThread m_thread;
    ClosureTarget m_control;
    Win32Event m_event;
    std::string m_strPeerId;
    std::vector<std::unique_ptr<PeerInfo>> m_peers;
    std::vector<std::unique_ptr<MetadataConnection>> m_connections;
    std::vector<std::pair<int64_t, std::string>> m_vecData;
    std::vector<int64_t> m_vecRejects;
};

// One message from our side: its id and payload.
struct Sent {
    // -2 marks a read that came up short or failed and ends the read loops; -1 marks a zero-length
    // keep-alive; any other value is the message id.
    int id = -2;
    std::string payload;
};

// Reads one length-prefixed message: four bytes of length, then a body whose first byte is the id
// and whose rest is the payload.
Sent ReadOne(ScriptedServer::Connection& c) {
    std::string length = ReceiveExactly(c, 4);
    if (length.size() != 4) return {};
    uint32_t n = ReadUint32(length, 0);
    if (n == 0) return {-1, ""};
    std::string body = ReceiveExactly(c, n);
    if (body.size() != n) return {};
    return {static_cast<unsigned char>(body[0]), body.substr(1)};
}

// Each case scripts one peer that reads our handshake, answers with the case's handshake, a fixed
// extension handshake and the case's messages, then asks for metadata piece 5. A connection that
// survived must refuse that request with a reject for the same piece, which proves the earlier
// messages were tolerated; one that failed must close with the case's error and never answer.
TEST(MetadataConnection, HostileAndOddPeers) {
    MetadataHarness harness;
    // The peer's extension handshake: ut_metadata on id 9 and a size of 40000 bytes.
    const std::string ours = "d1:md11:ut_metadatai9ee13:metadata_sizei40000ee";
    struct Case {
        const char* what;
        std::string messages;
        int32_t error;  // 0: the connection lives on and answers
        // The defaults describe a well-behaved peer; each case overrides only what it tests.
        bool extension = true;
        std::string infoHash = kHash;
        std::string peerId = "-LT0001-abcdefghijkl";
    };
    // The two bitfield cases bound what is accepted: 40000 bytes pass, while 110000 bytes are
    // refused as invalid.
    std::vector<Case> cases = {
        {"no extension bit", "", kErrorBtInvalidMessage, false},
        {"another torrent", "", kErrorBtInfoHashNoMatch, true, std::string(20, 'w')},
        {"our own peer id", "", kErrorBtConnectMyself, true, kHash, harness.m_strPeerId},
        {"a piece message", BtMessage(7, std::string(8, '\0') + "data"), kErrorBtInvalidMessage},
        {"extension handshake that is not bencode", BtExtended(0, "junk"), kErrorBtInvalidMessage},
        {"metadata message without a piece", BtExtended(3, "d8:msg_typei2ee"), kErrorBtInvalidMessage},
        {"metadata message without a type", BtExtended(3, "d5:piecei0ee"), kErrorBtInvalidMessage},
        {"data without total_size", BtExtended(3, "d8:msg_typei1e5:piecei0eexyz"), kErrorBtInvalidMessage},
        {"a string piece", BtExtended(3, "d8:msg_typei2e5:piece1:0e"), kErrorBtInvalidMessage},
        {"unknown metadata type", BtExtended(3, "d8:msg_typei9e5:piecei0ee"), 0},
        {"bitfield, have, unknown id", BtMessage(5, "\xff") + BtMessage(4, "1234") + BtMessage(42, "?"), 0},
        {"an extension id we never gave", BtExtended(2, "d5:added7:1234567e"), 0},
        // A seed of 320,000 pieces announces them although we never ask.
        {"a large torrent's bitfield", BtMessage(5, std::string(40000, '\xff')), 0},
        {"a bitfield beyond any torrent we could fetch", BtMessage(5, std::string(110000, '\xff')),
         kErrorBtInvalidMessage},
    };
    for (const Case& c : cases) {
        std::atomic<bool> answered{false};
        std::vector<Sent> sent;
        size_t index = 0;
        {
            ScriptedServer server(
                [&](ScriptedServer::Connection& connection) {
                    std::string handshake = ReceiveExactly(connection, 68);
                    connection.Send(BtHandshake(c.infoHash, c.peerId, c.extension));
                    connection.Send(BtExtended(0, ours) + c.messages);
                    // Then something only a live connection answers: a request, refused.
                    connection.Send(BtExtended(3, "d8:msg_typei0e5:piecei5ee"));
                    // Collects every message we send until a read fails; id 20 with 9 as the first
                    // payload byte is an extension message to the peer's ut_metadata, taken here
                    // as the answer to the request.
                    for (Sent s = ReadOne(connection); s.id != -2; s = ReadOne(connection)) {
                        sent.push_back(s);
                        if (s.id == 20 && s.payload[0] == 9) {
                            answered = true;
                            break;
                        }
                    }
                },
                true);
            index = harness.Connect(server.Port());
            // Leaving this block destroys the server before sent and answered are read below.
            ASSERT_TRUE(harness.WaitFor([&] { return harness.At(index).State() == TorrentConnection::kClosed; }))
                << c.what;
        }
        int32_t error = harness.OnEngine([&] { return harness.At(index).GetError(); });
        if (c.error == 0) {
            EXPECT_TRUE(answered) << c.what;
            // A surviving connection can only end by the peer hanging up, which yields
            // kErrorConnectionClosed.
            EXPECT_EQ(error, kErrorConnectionClosed) << c.what << ": closed by the peer only";
            ASSERT_FALSE(sent.empty()) << c.what;
            // Our extension handshake comes first: extension id 0, announcing our own ut_metadata
            // id as 3.
            EXPECT_EQ(sent.front().payload, std::string(1, '\0') + "d1:md11:ut_metadatai3eee") << c.what;
            EXPECT_EQ(sent.back().payload, "\x09" "d8:msg_typei2e5:piecei5ee") << c.what << ": a reject, same piece";
        } else {
            EXPECT_EQ(error, c.error) << c.what;
            EXPECT_FALSE(answered) << c.what;
        }
        // Whatever the outcome, the peer is no longer usable once its connection has closed.
        EXPECT_FALSE(harness.OnEngine([&] { return harness.m_peers[index]->m_bUsable; })) << c.what;
    }
    // No case delivers acceptable data, so OnMetadataData must never have been called.
    EXPECT_TRUE(harness.OnEngine([&] { return harness.m_vecData.empty(); }));
}

// A peer that asks for metadata and never reads: each request is answered
// with a reject, so 32 MiB of requests would queue about as much. The queue
// stays under the hard limit (256 KiB) while reading stops (or the peer is
// closed).
TEST(MetadataConnection, PeerThatAsksAndNeverReadsIsThrottled) {
    MetadataHarness harness;
    constexpr size_t kFlood = 32 * 1024 * 1024;
    std::atomic<size_t> flooded{0};
    size_t index = 0;
    bool throttled = false;
    size_t peak = 0;
    {
        ScriptedServer server(
            [&](ScriptedServer::Connection& connection) {
                connection.Send(BtHandshake(kHash, "-LT0001-abcdefghijkl", true) +
                                BtExtended(0, "d1:md11:ut_metadatai9ee13:metadata_sizei40000ee"));
                std::string burst;
                // A burst of 4096 requests, sent again and again until 32 MiB have gone out or
                // sending fails.
                for (int i = 0; i < 4096; ++i) burst += BtExtended(3, "d8:msg_typei0e5:piecei0ee");
                while (flooded < kFlood && connection.SendWhileRunning(burst)) flooded += burst.size();
            },
            true);
        index = harness.Connect(server.Port());
        MetadataConnection& ours = harness.At(index);
        // Waits up to two minutes for reading to be throttled, the connection to close, or the
        // queue to pass the hard limit, the last being the failure the checks below catch.
        ASSERT_TRUE(harness.WaitFor(
            [&] {
                return ours.ReadThrottled() || ours.State() == TorrentConnection::kClosed ||
                       ours.PeakQueuedBytes() > MetadataConnection::kSendHardLimit;
            },
            120000));
        // Taken on the engine thread so both values come from one moment.
        harness.m_control.RunSync([&] {
            throttled = ours.ReadThrottled() || ours.State() == TorrentConnection::kClosed;
            peak = ours.PeakQueuedBytes();
        });
    }  // the flood stops with the server
    EXPECT_TRUE(throttled);
    EXPECT_LE(peak, MetadataConnection::kSendHardLimit);
    // A peer never held back would have sent the whole flood; stopping short shows our reads
    // stopped.
    EXPECT_LT(flooded.load(), kFlood) << "every request was read";
}

// With the first size of 40000 the table has three pieces, and piece 2 holds 40000 - 2 * 16384 =
// 7232 bytes, exactly what the peer sends for the first request; any later request gets a reject.
TEST(MetadataConnection, AsksAndKeepsTheFirstAnnouncedSize) {
    MetadataHarness harness;
    std::string handshake;
    std::vector<Sent> requests;
    auto server = std::make_unique<ScriptedServer>(
        [&](ScriptedServer::Connection& connection) {
            handshake = ReceiveExactly(connection, 68);
            connection.Send(BtHandshake(kHash, "-LT0001-abcdefghijkl", true));
            // A second handshake cannot move the size the first announced.
            connection.Send(BtExtended(0, "d1:md11:ut_metadatai9ee13:metadata_sizei40000ee") +
                            BtExtended(0, "d1:md11:ut_metadatai9ee13:metadata_sizei50000ee"));
            for (Sent s = ReadOne(connection); s.id != -2; s = ReadOne(connection)) {
                // Only messages to the peer's ut_metadata id 9 are kept; our handshakes and other
                // messages are skipped.
                if (s.id != 20 || s.payload[0] != 9) continue;
                requests.push_back(s);
                if (requests.size() == 1)
                    connection.Send(BtExtended(3, "d8:msg_typei1e5:piecei2e10:total_sizei40000ee" +
                                                      std::string(7232, 'm')));
                else
                    connection.Send(BtExtended(3, "d8:msg_typei2e5:piecei0ee"));
            }
        },
        true);
    size_t index = harness.Connect(server->Port());
    // The peer's ut_metadata id of 9 shows its first extension handshake has been read.
    ASSERT_TRUE(harness.WaitFor([&] { return harness.At(index).RemoteUtMetadata() == 9; }));
    // Both handshakes were read once a request round trip is done.
    harness.OnEngine([&] { return harness.At(index).RequestMetadataPiece(2), 0; });
    ASSERT_TRUE(harness.WaitFor([&] { return harness.m_vecData.size() == 1; }));
    // Under 50000, piece 2 would be a full 16384 bytes, so the 7232-byte data fits only the first
    // announced size.
    EXPECT_EQ(harness.OnEngine([&] { return harness.At(index).MetadataSize(); }), 40000);
    // -1: no piece is outstanding once its data has arrived.
    EXPECT_EQ(harness.OnEngine([&] { return harness.At(index).CurrentPiece(); }), -1);
    EXPECT_EQ(harness.OnEngine([&] { return harness.m_vecData[0].first; }), 2);
    EXPECT_EQ(harness.OnEngine([&] { return harness.m_vecData[0].second; }), std::string(7232, 'm'));
    // Asked and looked at in one turn of the engine thread: the reject may
    // be read at any moment after it.
    EXPECT_EQ(harness.OnEngine([&] {
        // The request and the look at CurrentPiece share one turn of the engine thread, so the
        // reject cannot be processed in between.
        harness.At(index).RequestMetadataPiece(0);
        return harness.At(index).CurrentPiece();
    }),
              0);
    ASSERT_TRUE(harness.WaitFor([&] { return harness.m_vecRejects.size() == 1; }));
    EXPECT_EQ(harness.OnEngine([&] { return harness.At(index).CurrentPiece(); }), -1);
    EXPECT_EQ(harness.OnEngine([&] { return harness.At(index).State(); }), TorrentConnection::kEstablished);
    // Connections are dropped on the engine thread before the server goes, so the script's reads
    // fail and its loop ends.
    harness.OnEngine([&] { return harness.m_connections.clear(), 0; });
    server.reset();  // its script is done with what it saw
    // Our handshake: the extension bit alone among the reserved bits.
    ASSERT_EQ(handshake.size(), 68u);
    // Bytes 20 to 27 of the 68-byte handshake are the reserved bytes; 0x10 in the sixth of them is
    // the extension protocol bit.
    EXPECT_EQ(handshake.substr(20, 8), std::string("\0\0\0\0\0\x10\0\0", 8));
    ASSERT_EQ(requests.size(), 2u);
    // The first request names piece 2, the one asked for above.
    EXPECT_EQ(requests[0].payload, "\x09" "d8:msg_typei0e5:piecei2ee");
}

// Pieces are 16384 bytes; a size of zero or less, or one needing more than 1023 pieces, gives no
// table. For example 16385 makes two pieces, the last one byte long.
TEST(MetadataPieces, TableFollowsTheSize) {
    struct Case {
        int64_t size;
        int64_t count;  // 0: no table
        int64_t last;   // bytes of the last piece
    };
    for (const Case& c : std::vector<Case>{{40000, 3, 7232},
                                           {100, 1, 100},
                                           {16384, 1, 16384},
                                           {16385, 2, 1},
                                           {1023 * 16384, 1023, 16384},
                                           {1023 * 16384 + 1, 0, 0},
                                           {16777216, 0, 0},
                                           {0, 0, 0},
                                           {-1, 0, 0}}) {
        MetadataPieces table;
        EXPECT_EQ(table.Create(c.size), c.count > 0) << c.size;
        EXPECT_EQ(table.Count(), c.count) << c.size;
        if (c.count == 0) continue;
        // The first piece is a full 16384 bytes unless the whole size is smaller.
        EXPECT_EQ(table.ExpectedLength(0), std::min<int64_t>(c.size, 16384)) << c.size;
        EXPECT_EQ(table.ExpectedLength(c.count - 1), c.last) << c.size;
    }
}

// Fill takes a piece only if its length matches the expected length for that index, only once per
// slot, and only for an index inside the table.
TEST(MetadataPieces, KeepsTheFirstPieceOfTheRightLength) {
    MetadataPieces table;
    ASSERT_TRUE(table.Create(40000));
    EXPECT_FALSE(table.Fill(0, std::string(100, 'a'))) << "a piece of another length";
    EXPECT_TRUE(table.Fill(0, std::string(16384, 'a')));
    EXPECT_FALSE(table.Fill(0, std::string(16384, 'b'))) << "a filled slot stays as it is";
    EXPECT_EQ(table.Slots()[0], std::string(16384, 'a'));
    EXPECT_FALSE(table.Fill(3, std::string(16384, 'a')));
    EXPECT_FALSE(table.Fill(-1, std::string(16384, 'a')));
    EXPECT_EQ(table.BytesReceived(), 16384);
    // The next piece: never a filled one; the fewest requests, then the lowest index.
    EXPECT_EQ(table.Pick({0, 0, 0}), 1);
    EXPECT_EQ(table.Pick({0, 1, 0}), 2);
    EXPECT_EQ(table.Pick({0, 1, 1}), 1);
    EXPECT_TRUE(table.Fill(2, std::string(7232, 'c')));
    EXPECT_TRUE(table.Fill(1, std::string(16384, 'b')));
    EXPECT_TRUE(table.Complete());
    // -1 once every slot is filled.
    EXPECT_EQ(table.Pick({0, 0, 0}), -1);
}

}  // namespace
