// Download connections against a scripted hostile peer: every malformed or
// out-of-place message ends in its error code (or is ignored, as the
// protocol says), never in a crash, a hang or a wrong file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bittorrent/extension_messages.h"
#include "bittorrent/peer_id.h"
#include "bittorrent/peer_message.h"
#include "bittorrent/sha1.h"
#include "core/clock.h"
#include "core/error_codes.h"
#include "support/daemon.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "swarm_harness.h"

using namespace quarvel;
using namespace pellago::test;

namespace {

constexpr int64_t kPieceLength = 262144;  // 16 blocks of 16384
constexpr int64_t kPieces = 12;  // more than the ten allowed-fast pieces

std::string Message(int id, const std::string& payload = "") {
    std::string out;
    AppendUint32(out, static_cast<uint32_t>(1 + payload.size()));
    out += static_cast<char>(id);
    return out + payload;
}

std::string U32(uint32_t value) {
    std::string out;
    AppendUint32(out, value);
    return out;
}

std::string PieceMessage(uint32_t index, uint32_t begin, const std::string& block) {
    std::string out;
    AppendPieceHeader(out, index, begin, static_cast<uint32_t>(block.size()));
    return out + block;
}

// One message our side sent, read by the scripted peer.
struct Sent {
    int id;
    std::string payload;
};

// Reads our handshake, then our messages until `until` says so or the
// connection ends.
std::vector<Sent> ReadOurs(ScriptedServer::Connection& c, const std::function<bool(const Sent&)>& until) {
    std::vector<Sent> sent;
    if (c.Receive(68).size() != 68) return sent;
    for (;;) {
        std::string length = c.Receive(4);
        if (length.size() != 4) return sent;
        uint32_t n = ReadUint32(length, 0);
        if (n == 0) continue;
        std::string body = c.Receive(n);
        if (body.size() != n) return sent;
        sent.push_back({static_cast<unsigned char>(body[0]), body.substr(1)});
        if (until(sent.back())) return sent;
    }
}

// A loopback listener that never answers a connect: its accept queue
// (backlog 0 holds one connection) is filled by a connection of its own
// and never drained, so the kernel drops every further SYN and the other
// side waits out its SYN retries.
class SilentListener {
public:
    SilentListener() {
        m_listener = ListenOnLoopback(&m_nPort, 0);
        m_filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_nPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_bFilled = connect(m_filler, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~SilentListener() {
        close(m_filler);
        close(m_listener);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    uint16_t Port() const { return m_nPort; }
    // Waits until the queue is full: a listener's TCP_INFO gives the queue's
    // length (unacked) and its limit (sacked); the kernel drops a SYN while
    // the length is above the limit.
    bool WaitFull() const {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (m_bFilled && std::chrono::steady_clock::now() < end) {
            tcp_info info{};
            socklen_t length = sizeof info;
            if (getsockopt(m_listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
            if (info.tcpi_unacked > info.tcpi_sacked) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    int m_listener = -1;
    int m_filler = -1;
    uint16_t m_nPort = 0;
    bool m_bFilled = false;
};

class PeerConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::mt19937 random(11);
        m_strContent.resize(static_cast<size_t>(kPieces * kPieceLength));
        for (char& c : m_strContent) c = static_cast<char>(random());
        std::string pieces;
        for (int64_t i = 0; i < kPieces; ++i)
            pieces += Sha1::Of(std::string_view(m_strContent).substr(i * kPieceLength, kPieceLength));
        WriteFile(m_dir.File("t.torrent"), "d4:infod6:lengthi" + std::to_string(m_strContent.size()) +
                                               "e4:name5:t.bin12:piece lengthi" + std::to_string(kPieceLength) +
                                               "e6:pieces" + std::to_string(pieces.size()) + ":" + pieces + "ee");
    }
    // Starts the harness; with `complete` the content is on disk and the
    // resume record says so.
    void Start(bool complete = false) {
        std::string resume;
        if (complete) {
            RunCommand({"mkdir", "-p", m_dir.File("save")});
            WriteFile(m_dir.File("save/t.bin"), m_strContent);
            Bitfield all(kPieces);
            all.SetAll();
            resume = all.Serialize();
        }
        ASSERT_EQ(m_harness.Start(m_dir.File("t.torrent"), m_dir.File("save"), resume), 0);
    }
    std::string Hash() const { return m_harness.m_info.InfoHash(); }

    TempDir m_dir;
    std::string m_strContent;
    SwarmHarness m_harness;
};

TEST_F(PeerConnectionTest, HostilePeers) {
    Start();
    std::string hash = Hash();
    std::string theirId = "-XX0001-abcdefghijkl";
    struct Case {
        const char* what;
        std::string messages;
        int32_t error;  // 0: the connection must survive them
        bool fast = false;
        std::string infoHash = "";
        std::string peerId = "";
    };
    std::string haveOutside = Message(kMsgHave, U32(kPieces));
    std::vector<Case> cases = {
        {"short bitfield", Message(kMsgBitfield, "\xff"), kErrorBtInvalidMessage},
        {"long bitfield", Message(kMsgBitfield, std::string("\xff\xf0\x00", 3)), kErrorBtInvalidMessage},
        {"length 32769 with id 4", Message(kMsgHave, std::string(32768, '\0')), kErrorBtInvalidMessage},
        {"block of 131073", PieceMessage(0, 0, std::string(131073, 'x')), kErrorBtInvalidMessage},
        {"block of 131072, never requested", PieceMessage(0, 0, std::string(131072, 'x')), 0},
        {"block never requested", PieceMessage(1, 16384, std::string(16384, 'x')), 0},
        {"piece index out of range", PieceMessage(kPieces, 0, std::string(16384, 'x')), kErrorBtInvalidMessage},
        {"have out of range", haveOutside, 0},
        {"port", Message(kMsgPort, "\x1a\xe1"), 0},
        {"unknown id", Message(42, "whatever"), 0},
        {"have of 5 bytes", Message(kMsgHave, std::string(5, '\0')), kErrorBtInvalidMessage},
        {"suggest without the Fast bit", Message(kMsgSuggestPiece, U32(1)), kErrorBtInvalidMessage},
        {"have all without the Fast bit", Message(kMsgHaveAll), kErrorBtInvalidMessage},
        {"allowed fast without the Fast bit", Message(kMsgAllowedFast, U32(1)), kErrorBtInvalidMessage},
        {"reject with the Fast bit", Message(kMsgRejectRequest, U32(0) + U32(0) + U32(16384)), 0, true},
        {"extension handshake that is not bencode", Message(kMsgExtended, std::string(1, '\0') + "junk"),
         kErrorBtInvalidMessage},
        {"peer exchange of 7 bytes", Message(kMsgExtended, "\x02" "d5:added7:1234567e"), kErrorBtInvalidMessage},
        {"another torrent", "", kErrorBtInfoHashNoMatch, false, std::string(20, 'w')},
        {"our own peer id", "", kErrorBtConnectMyself, false, "", m_harness.LocalPeerId()},
    };
    for (const Case& c : cases) {
        std::atomic<bool> answered{false};
        ScriptedServer server(
            [&](ScriptedServer::Connection& connection) {
                connection.Send(EncodeHandshake(c.infoHash.empty() ? hash : c.infoHash,
                                                c.peerId.empty() ? theirId : c.peerId, true, c.fast));
                // Then something only a live connection answers: our unchoke.
                connection.Send(c.messages + Message(kMsgInterested));
                std::vector<Sent> sent = ReadOurs(connection, [](const Sent& s) { return s.id == kMsgUnchoke; });
                answered = !sent.empty() && sent.back().id == kMsgUnchoke;
            },
            true);
        // One attempt: a retry would only repeat the case.
        size_t index = m_harness.Connect(server.Port(), false, 0);
        if (c.error == 0) {
            // The peer hangs up once answered.
            ASSERT_TRUE(m_harness.WaitClosed(index)) << c.what;
            EXPECT_TRUE(answered) << c.what;
            EXPECT_EQ(m_harness.ErrorOf(index), kErrorConnectionClosed) << c.what;
        } else {
            ASSERT_TRUE(m_harness.WaitClosed(index)) << c.what;
            EXPECT_EQ(m_harness.ErrorOf(index), c.error) << c.what;
            EXPECT_FALSE(answered) << c.what;
        }
        EXPECT_FALSE(m_harness.OnEngine([&] { return m_harness.m_peers[index]->m_bUsable; })) << c.what;
    }
    // Nothing that arrived unrequested reached the disk.
    EXPECT_EQ(m_harness.OnEngine([&] { return m_harness.m_pCore->DownloadedBytes(); }), 0);
    EXPECT_EQ(m_harness.OnEngine([&] { return m_harness.m_pCore->Pieces().BlocksDone(); }), 0);
    EXPECT_FALSE(FileExists(m_dir.File("save/t.bin")));
    EXPECT_EQ(m_harness.OnEngine([&] { return m_harness.m_nCoreError; }), 0);
}

// A peer that never answers the connect, or accepts and never completes
// its handshake (part of it comes, then nothing), is dropped at the
// channel's bound with the bound's code: not after the kernel's SYN
// retries (about two minutes, with ETIMEDOUT) or the idle check (150 s).
// The test clock is moved past each bound once it runs.
TEST_F(PeerConnectionTest, PeerThatNeverAnswersIsDroppedAtTheBound) {
    Start();
    SilentListener silent;
    ASSERT_TRUE(silent.WaitFull());
    std::atomic<bool> sentPart{false};
    ScriptedServer halting(
        [&](ScriptedServer::Connection& connection) {
            connection.Send(EncodeHandshake(Hash(), "-XX0001-abcdefghijkl", true, true).substr(0, 40));
            sentPart = true;
            connection.SleepMs(3600 * 1000);  // until the server stops
        },
        true);
    struct Case {
        const char* what;
        uint16_t port;
        int32_t stage;  // the stage the bound runs in
        int64_t boundMs;
        int32_t error;
    };
    std::vector<Case> cases = {
        {"connect never answered", silent.Port(), PeerConnection::kStageTransport, PeerWireChannel::kConnectTimeoutMs,
         kErrorConnectTimeout},
        {"handshake cut short", halting.Port(), PeerConnection::kStageHandshake, PeerWireChannel::kHandshakeTimeoutMs,
         kErrorReceiveDataTimeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t index = m_harness.Connect(c.port, false, 0);
        PeerConnection& ours = *m_harness.m_connections[index];
        ASSERT_TRUE(m_harness.WaitFor([&] { return ours.Stage() == c.stage; }));
        if (c.stage == PeerConnection::kStageHandshake) {
            ASSERT_TRUE(m_harness.WaitFor([&] { return sentPart.load(); }));
        }
        AdvanceTickCountForTest(c.boundMs + 1000);
        ASSERT_TRUE(m_harness.WaitClosed(index, 300000));
        EXPECT_EQ(m_harness.ErrorOf(index), c.error);
    }
}

TEST_F(PeerConnectionTest, RetriesOnceButNeverItself) {
    Start();
    for (bool self : {false, true}) {
        ScriptedServer server(
            [&](ScriptedServer::Connection& connection) {
                if (connection.Receive(68).size() != 68) return;
                connection.Send(EncodeHandshake(Hash(), self ? m_harness.LocalPeerId() : "-XX0001-abcdefghijkl",
                                                false, false));
                connection.Send(Message(kMsgBitfield, ""));
                connection.Receive(1 << 20);
            },
            true);
        size_t index = m_harness.Connect(server.Port(), false, 1, 50);
        ASSERT_TRUE(m_harness.WaitClosed(index));
        EXPECT_EQ(server.Connections(), self ? 1 : 2);
        EXPECT_EQ(m_harness.ErrorOf(index), self ? kErrorBtConnectMyself : kErrorBtInvalidMessage);
        EXPECT_EQ(m_harness.OnEngine([&] { return m_harness.m_connections[index]->ConnectAttempts(); }), self ? 0 : 1);
    }
}

// A seek: the requests outside what the player now waits for are
// cancelled, each with a cancel message; a block the peer had already sent
// for one of them is still taken, since we did ask for it, while a block
// asked for by nobody is still dropped.
TEST_F(PeerConnectionTest, RequestsOutsideANewWindowAreCancelledAndALateAnswerIsStillTaken) {
    Start();
    const ByteRange window{(kPieces - 1) * kPieceLength, kPieceLength};  // the last piece
    std::vector<std::string> requested, cancelled;
    std::atomic<bool> haveRequests{false}, cancelsRead{false}, answered{false};
    ScriptedServer server(
        [&](ScriptedServer::Connection& connection) {
            connection.Send(EncodeHandshake(Hash(), "-XX0001-abcdefghijkl", true, false));
            // Every piece but the window's, so that no request can fall inside it.
            connection.Send(Message(kMsgBitfield, std::string("\xff\xe0", 2)) + Message(kMsgUnchoke));
            ReadOurs(connection, [&](const Sent& s) {
                if (s.id == kMsgRequest) requested.push_back(s.payload);
                if (s.id == kMsgCancel) cancelled.push_back(s.payload);
                if (requested.size() >= 4 && !haveRequests) haveRequests = true;
                return !cancelled.empty() && cancelled.size() == requested.size();
            });
            cancelsRead = true;
            // The answer to the first cancelled request, as if it crossed the
            // cancel on the wire, and one to a request never made.
            uint32_t index = ReadUint32(cancelled.front(), 0), begin = ReadUint32(cancelled.front(), 4);
            std::string block = m_strContent.substr(index * kPieceLength + begin, 16384);
            connection.Send(PieceMessage(index, begin, block) +
                            PieceMessage(kPieces - 2, kPieceLength - 16384, std::string(16384, 'x')));
            answered = true;
            connection.Receive(1 << 20);
        },
        true);
    size_t index = m_harness.Connect(server.Port(), false, 0);
    ASSERT_TRUE(m_harness.WaitFor([&] { return haveRequests.load(); }));
    // The harness's picker asks for more as blocks come; none come before the
    // cancel, so the pending set is the set the peer read.
    m_harness.OnEngine([&] { m_harness.m_connections[index]->CancelRequestsOutside({window}); });
    ASSERT_TRUE(m_harness.WaitFor([&] { return answered.load(); }));
    EXPECT_TRUE(cancelsRead);
    std::sort(requested.begin(), requested.end());
    std::sort(cancelled.begin(), cancelled.end());
    EXPECT_EQ(cancelled, requested);
    EXPECT_TRUE(m_harness.WaitFor([&] { return m_harness.m_pCore->DownloadedBytes() >= 16384; }));
    EXPECT_EQ(m_harness.OnEngine([&] { return m_harness.m_pCore->DownloadedBytes(); }), 16384);
    EXPECT_EQ(m_harness.OnEngine([&] { return m_harness.m_pCore->Pieces().BlocksDone(); }), 1);
    EXPECT_EQ(m_harness.OnEngine([&] { return m_harness.m_connections[index]->State(); }),
              PeerConnection::kEstablished);
}

// A peer with only a magnet link fetches the info dictionary from us: our
// extension handshake offers it with its size, a request gets the piece
// as the file holds it, and a piece that does not exist gets a reject.
TEST_F(PeerConnectionTest, APeerWithAMagnetLinkGetsTheInfoDictionaryFromUs) {
    Start(true);
    const std::string file = ReadFile(m_dir.File("t.torrent"));
    const std::string info = file.substr(7, file.size() - 8);  // inside "d4:info" ... "e"
    ASSERT_EQ(Sha1::Of(info), Hash());
    std::vector<Sent> sent;
    ScriptedServer server(
        [&](ScriptedServer::Connection& connection) {
            connection.Send(EncodeHandshake(Hash(), "-XX0001-abcdefghijkl", true, false));
            std::string theirs = std::string(1, '\0') + "d1:md11:ut_metadatai5eee";
            auto request = [](int64_t piece) {
                return Message(kMsgExtended, std::string(1, static_cast<char>(kOurUtMetadataId)) +
                                                 EncodeMetadataMessage(kMetadataRequest, piece));
            };
            connection.Send(Message(kMsgExtended, theirs) + request(0) + request(1) + request(-1));
            int answers = 0;
            sent = ReadOurs(connection, [&](const Sent& s) {
                return s.id == kMsgExtended && !s.payload.empty() && s.payload[0] == 5 && ++answers == 3;
            });
        },
        true);
    size_t index = m_harness.Connect(server.Port(), true, 0);
    ASSERT_TRUE(m_harness.WaitClosed(index));
    std::vector<MetadataMessage> answers;
    std::string handshake;
    for (const Sent& s : sent) {
        if (s.id != kMsgExtended || s.payload.empty()) continue;
        if (s.payload[0] == 0) handshake = s.payload.substr(1);
        if (s.payload[0] != 5) continue;
        MetadataMessage message;
        ASSERT_TRUE(ParseMetadataMessage(std::string_view(s.payload).substr(1), message));
        answers.push_back(message);
        if (message.m_nType == kMetadataData) EXPECT_EQ(std::string(message.m_data), info);
    }
    ExtensionHandshake ours;
    ASSERT_TRUE(ParseExtensionHandshake(handshake, ours));
    EXPECT_EQ(ours.m_nUtMetadata, kOurUtMetadataId);
    EXPECT_EQ(ours.m_nMetadataSize, static_cast<int64_t>(info.size()));
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].m_nType, kMetadataData);
    EXPECT_EQ(answers[0].m_nPiece, 0);
    EXPECT_EQ(answers[0].m_nTotalSize, static_cast<int64_t>(info.size()));
    EXPECT_EQ(answers[1].m_nType, kMetadataReject);
    EXPECT_EQ(answers[1].m_nPiece, 1);
    EXPECT_EQ(answers[2].m_nType, kMetadataReject);
}

// A private torrent's peers come from its trackers alone: ut_pex is not
// offered, and a peer that sends a peer list anyway is not heard.
TEST_F(PeerConnectionTest, PeerExchangeIsNeitherOfferedNorTakenForAPrivateTorrent) {
    for (bool isPrivate : {false, true}) {
        SCOPED_TRACE(isPrivate);
        SwarmHarness harness;
        std::string torrent = ReadFile(m_dir.File("t.torrent"));
        if (isPrivate) torrent.insert(torrent.size() - 2, "7:privatei1e");
        WriteFile(m_dir.File("p.torrent"), torrent);
        ASSERT_EQ(harness.Start(m_dir.File("p.torrent"), m_dir.File("save-p")), 0);
        const std::string hash = harness.m_info.InfoHash();
        std::string handshake;
        bool interested = false;
        std::string ids;  // what we sent, for the failure message
        ScriptedServer server(
            [&](ScriptedServer::Connection& connection) {
                connection.Send(EncodeHandshake(hash, "-XX0001-abcdefghijkl", true, false));
                connection.Send(Message(kMsgExtended, std::string(1, '\0') + "d1:md6:ut_pexi1eee"));
                ReadOurs(connection, [&](const Sent& s) {
                    if (s.id == kMsgExtended && !s.payload.empty() && s.payload[0] == 0) {
                        handshake = s.payload.substr(1);
                        // A peer list to our ut_pex id, then a bitfield: the
                        // "interested" it earns comes after the list was read.
                        const std::string added("\x7f\x00\x00\x05\x1a\xe1", 6);
                        connection.Send(Message(kMsgExtended, std::string(1, static_cast<char>(kOurUtPexId)) +
                                                                  "d5:added6:" + added + "e"));
                        std::string bits(static_cast<size_t>((kPieces + 7) / 8), '\0');
                        bits[0] = '\x80';
                        connection.Send(Message(kMsgBitfield, bits));
                    }
                    ids += std::to_string(s.id) + " ";
                    return interested = s.id == kMsgInterested;
                });
            },
            true);
        size_t index = harness.Connect(server.Port());
        ASSERT_TRUE(harness.WaitClosed(index));
        ASSERT_TRUE(interested) << "we sent: " << ids << "error " << harness.ErrorOf(index);
        ExtensionHandshake ours;
        ASSERT_TRUE(ParseExtensionHandshake(handshake, ours));
        EXPECT_EQ(ours.m_nUtPex, isPrivate ? 0 : kOurUtPexId);
        EXPECT_EQ(harness.m_nPexPeers.load(), isPrivate ? 0 : 1);
    }
}

TEST_F(PeerConnectionTest, SeedAnnouncesServesAndIsNeverInterested) {
    Start(true);
    for (bool fast : {true, false}) {
        std::vector<Sent> sent;
        std::string served;
        std::atomic<uint16_t> port{0};  // set once the server listens, read by its script
        int64_t granted = -1, refused = -1;
        size_t index = 0;
        {
            ScriptedServer server(
                [&](ScriptedServer::Connection& connection) {
                    // The pieces we allow this peer while choking it.
                    std::string key{'\x7f', '\0', '\0', '\x01', static_cast<char>(port >> 8), static_cast<char>(port)};
                    std::vector<int64_t> allowed = AllowedFastSet(key, m_harness.LocalPeerId(), kPieces);
                    granted = allowed.front();
                    for (refused = 0; std::count(allowed.begin(), allowed.end(), refused) != 0; ++refused) {
                    }
                    connection.Send(EncodeHandshake(Hash(), "-XX0001-abcdefghijkl", true, fast));
                    // Requests while we still choke the peer: an allowed-fast one
                    // is served, another refused (by a reject with the Fast
                    // extension, silently without), and the connection goes on.
                    connection.Send(Message(fast ? kMsgHaveNone : kMsgBitfield, fast ? "" : std::string(2, '\0')) +
                                    Message(kMsgRequest, U32(static_cast<uint32_t>(refused)) + U32(0) + U32(16384)) +
                                    Message(kMsgRequest, U32(static_cast<uint32_t>(granted)) + U32(0) + U32(16384)) +
                                    Message(kMsgInterested));
                    bool unchoked = false, block = !fast;
                    sent = ReadOurs(connection, [&](const Sent& s) {
                        unchoked |= s.id == kMsgUnchoke;
                        block |= s.id == kMsgPiece;
                        return unchoked && block;
                    });
                    // A block from the second piece, and one beyond the piece's end.
                    connection.Send(Message(kMsgRequest, U32(1) + U32(16384) + U32(16384)));
                    std::string answer = connection.Receive(13 + 16384);
                    served = answer.size() > 13 ? answer.substr(13) : "";
                    connection.Send(Message(kMsgRequest, U32(3) + U32(kPieceLength - 100) + U32(16384)));
                    connection.Receive(1 << 20);
                },
                true);
            port = server.Port();
            index = m_harness.Connect(server.Port(), true, 0);
            ASSERT_TRUE(m_harness.WaitClosed(index));
        }  // the script's thread is joined: what it saw can be read
        // The request that runs past the piece ends the connection, not the task.
        EXPECT_EQ(m_harness.ErrorOf(index), kErrorBtInvalidMessage);
        EXPECT_EQ(m_harness.OnEngine([&] { return m_harness.m_nCoreError; }), 0);
        EXPECT_EQ(served, m_strContent.substr(kPieceLength + 16384, 16384)) << fast;
        std::vector<int> ids;
        for (const Sent& s : sent) ids.push_back(s.id);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), kMsgInterested), 0) << "a seed is never interested";
        if (fast) {
            // Extension handshake, have all, ten allowed fast, then the
            // reject, our unchoke and the allowed block in any order.
            std::vector<int> expected = {kMsgExtended, kMsgHaveAll};
            expected.insert(expected.end(), 10, kMsgAllowedFast);
            ASSERT_EQ(ids.size(), expected.size() + 3);
            std::sort(ids.begin() + 12, ids.end());
            expected.insert(expected.end(), {kMsgUnchoke, kMsgPiece, kMsgRejectRequest});
            EXPECT_EQ(ids, expected);
            EXPECT_EQ(sent[0].payload, std::string(1, '\0') + EncodeExtensionHandshake(static_cast<int64_t>(m_harness.m_info.InfoBytes().size())));
            for (const Sent& s : sent) {
                if (s.id == kMsgRejectRequest) {
                    EXPECT_EQ(ReadUint32(s.payload, 0), refused);
                } else if (s.id == kMsgPiece) {
                    EXPECT_EQ(ReadUint32(s.payload, 0), granted);
                }
            }
        } else {
            EXPECT_EQ(ids, (std::vector<int>{kMsgExtended, kMsgBitfield, kMsgUnchoke})) << "both requests dropped";
            EXPECT_EQ(sent[1].payload, "\xff\xf0");
        }
    }
}


// A peer that asks and never reads: the requests it may make while choked
// (one refused piece, answered by rejects) or that we serve (an allowed-fast
// piece, answered by blocks and, once the upload queue is full, rejects).
// 64 MiB of requests would queue about as much in answers; the queue must
// stay under the hard limit (8 MiB) while reading stops (or the peer is
// closed).
TEST_F(PeerConnectionTest, PeerThatAsksAndNeverReadsIsThrottled) {
    Start(true);
    constexpr size_t kFlood = 64 * 1024 * 1024;
    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "allowed-fast piece" : "refused piece");
        std::atomic<uint16_t> port{0};
        std::atomic<size_t> flooded{0};
        size_t index = 0;
        bool throttled = false;
        size_t peak = 0;
        {
            ScriptedServer server(
                [&](ScriptedServer::Connection& connection) {
                    std::string key{'\x7f', '\0', '\0', '\x01', static_cast<char>(port >> 8), static_cast<char>(port)};
                    std::vector<int64_t> fast = AllowedFastSet(key, m_harness.LocalPeerId(), kPieces);
                    uint32_t piece = static_cast<uint32_t>(fast.front());
                    if (!allowed)
                        for (piece = 0; std::count(fast.begin(), fast.end(), piece) != 0; ++piece) {
                        }
                    connection.Send(EncodeHandshake(Hash(), "-XX0001-abcdefghijkl", true, true) +
                                    Message(kMsgHaveNone));
                    std::string burst;
                    for (uint32_t i = 0; i < 4096; ++i)
                        burst += Message(kMsgRequest, U32(piece) + U32(i % 16 * 16384) + U32(16384));
                    while (flooded < kFlood && connection.SendWhileRunning(burst)) flooded += burst.size();
                },
                true);
            port = server.Port();
            index = m_harness.Connect(server.Port(), true, 0);
            PeerConnection& ours = *m_harness.m_connections[index];
            ASSERT_TRUE(m_harness.WaitFor([&] {
                return ours.ReadThrottled() || ours.State() == PeerConnection::kClosed ||
                       ours.PeakQueuedBytes() > PeerConnection::kSendHardLimit;
            }));
            m_harness.OnEngine([&] {
                throttled = ours.ReadThrottled() || ours.State() == PeerConnection::kClosed;
                peak = ours.PeakQueuedBytes();
            });
        }  // the flood stops with the server
        EXPECT_TRUE(throttled);
        EXPECT_LE(peak, PeerConnection::kSendHardLimit);
        EXPECT_LT(flooded.load(), kFlood) << "every request was read";
        EXPECT_EQ(m_harness.OnEngine([&] { return m_harness.m_nCoreError; }), 0);
    }
}

// More than 262,136 pieces make a bitfield longer than the 32768 bytes
// other messages may have: a seed's full bitfield is valid and the
// connection lives on; one byte more is not. We send such a bitfield too.
// The pieces are 16 KiB; no byte of the 4 GiB content is ever written.
TEST(PeerConnectionLargeTorrentTest, FullSizeBitfieldKeepsThePeer) {
    constexpr int64_t kManyPieces = 270000;
    constexpr size_t kBitfieldBytes = (kManyPieces + 7) / 8;  // 33750
    TempDir dir;
    WriteFile(dir.File("big.torrent"), "d4:infod6:lengthi" + std::to_string(kManyPieces * 16384) +
                                           "e4:name7:big.bin12:piece lengthi16384e6:pieces" +
                                           std::to_string(kManyPieces * 20) + ":" +
                                           std::string(kManyPieces * 20, 'p') + "ee");
    SwarmHarness harness;
    ASSERT_EQ(harness.Start(dir.File("big.torrent"), dir.File("save")), 0);
    std::string full(kBitfieldBytes, '\xff');
    full.back() = static_cast<char>(0xff << (kBitfieldBytes * 8 - kManyPieces));
    struct Case {
        const char* what;
        std::string bitfield;
        int32_t error;  // 0: the connection must survive it
    };
    std::vector<Case> cases = {
        {"full-size bitfield", full, 0},
        {"one byte too long", full + '\0', kErrorBtInvalidMessage},
    };
    for (const Case& c : cases) {
        std::atomic<bool> answered{false};
        size_t ourBitfield = 0;
        size_t index = 0;
        {
            ScriptedServer server(
                [&](ScriptedServer::Connection& connection) {
                    connection.Send(EncodeHandshake(harness.m_info.InfoHash(), "-XX0001-abcdefghijkl", true, false));
                    connection.Send(Message(kMsgBitfield, c.bitfield) + Message(kMsgInterested));
                    std::vector<Sent> sent = ReadOurs(connection, [](const Sent& s) { return s.id == kMsgUnchoke; });
                    for (const Sent& s : sent)
                        if (s.id == kMsgBitfield) ourBitfield = s.payload.size();
                    answered = !sent.empty() && sent.back().id == kMsgUnchoke;
                },
                true);
            index = harness.Connect(server.Port(), false, 0);
            ASSERT_TRUE(harness.WaitClosed(index)) << c.what;
        }
        if (c.error == 0) {
            EXPECT_TRUE(answered) << c.what;
            EXPECT_EQ(harness.ErrorOf(index), kErrorConnectionClosed) << c.what;
            EXPECT_EQ(ourBitfield, kBitfieldBytes) << c.what;
        } else {
            EXPECT_FALSE(answered) << c.what;
            EXPECT_EQ(harness.ErrorOf(index), c.error) << c.what;
        }
    }
}

}  // namespace
