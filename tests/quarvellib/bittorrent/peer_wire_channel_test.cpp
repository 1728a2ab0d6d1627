// The peer-wire channel under both connections, over a transport that is
// not a socket: what one readiness report may take from a peer that never
// stops sending.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "bittorrent/peer_id.h"
#include "bittorrent/peer_wire_channel.h"
#include "core/network_thread.h"
#include "support/metadata_peer.h"

using namespace quarvel;
using namespace pellago::test;

namespace {

const std::string kHash(20, 'h');

// A remote that sends its handshake and then keep-alives without end, as
// fast as it is read (no socket is: the kernel's buffer refills only while
// we parse). It ends the stream after kEnd bytes so that a reader without
// a budget fails instead of spinning for ever. `read` counts what it gave
// and outlives it.
class FloodStream : public Stream {
public:
    static constexpr size_t kEnd = 16 * PeerWireChannel::kReadBudget;

    explicit FloodStream(size_t& read) : m_nRead(read) {}

    int Connect() override { return kOk; }
    int Read(char* buffer, size_t capacity, size_t& count) override {
        count = std::min(capacity, kEnd - std::min(kEnd, m_nRead));
        for (size_t i = 0; i < count; ++i, ++m_nRead)
            buffer[i] = m_nRead < m_strHandshake.size() ? m_strHandshake[m_nRead] : '\0';
        return kOk;
    }
    int Write(const char*, size_t length, size_t& count) override {
        count = length;
        return kOk;
    }
    void Close() override {}

    void Connected() { NotifyConnected(); }
    void Readable() { NotifyReadable(); }

private:
    std::string m_strHandshake = BtHandshake(kHash, "-LT0001-abcdefghijkl", true);
    size_t& m_nRead;
};

class FloodHarness : public PeerWireHost, public PeerWireOwner {
public:
    FloodHarness() : m_control((m_thread.Start(), &m_thread)) {
        m_strPeerId = GeneratePeerId();
        m_peer.m_vecAddresses.push_back({0x7f000001, 6881});
        m_control.RunSync([this] {
            m_pChannel = std::make_unique<PeerWireChannel>(&m_thread, this, this, &m_peer,
                                                           PeerWireChannel::Settings{false, 60000, 65536, 262144});
        });
    }
    ~FloodHarness() override {
        m_control.RunSync([this] { m_pChannel.reset(); });
        m_thread.Stop();
    }

    const std::string& InfoHash() const override { return kHash; }
    const std::string& LocalPeerId() const override { return m_strPeerId; }
    std::unique_ptr<Stream> CreateTransport(const PeerInfo&) override {
        auto stream = std::make_unique<FloodStream>(m_nRead);
        m_pStream = stream.get();
        return stream;
    }
    void OnWireHandshake(const PeerHandshake&) override { m_pChannel->Establish(); }
    void OnWireMessage(PeerMessage&) override { ++m_nMessages; }
    void OnWireFailed(int32_t code) override {
        m_nError = code;
        m_pChannel->Close();
    }
    void OnWireTimer() override {}

    NetworkThread m_thread;
    ClosureTarget m_control;
    std::string m_strPeerId;
    PeerInfo m_peer;
    std::unique_ptr<PeerWireChannel> m_pChannel;
    FloodStream* m_pStream = nullptr;  // until the channel closes
    size_t m_nRead = 0;
    int64_t m_nMessages = 0;
    int32_t m_nError = 0;
};

// The socket is marked readable again after every read, so a budget per
// report is what lets the engine thread turn to other peers at all.
TEST(PeerWireChannel, PeerThatNeverStopsSendingIsReadInTurns) {
    FloodHarness harness;
    size_t firstTurn = 0;
    size_t secondTurn = 0;
    int64_t messages = 0;
    int32_t error = 0;
    int32_t stage = 0;
    harness.m_control.RunSync([&] {
        ASSERT_EQ(harness.m_pChannel->Open(), 0);
        ASSERT_NE(harness.m_pStream, nullptr);
        harness.m_pStream->Connected();
        harness.m_pStream->Readable();
        firstTurn = harness.m_nRead;
        messages = harness.m_nMessages;
        if (harness.m_nError == 0) harness.m_pStream->Readable();
        secondTurn = harness.m_nRead - firstTurn;
        error = harness.m_nError;
        stage = harness.m_pChannel->Stage();
    });
    EXPECT_EQ(error, 0) << "the whole flood was read in the first turns";
    EXPECT_LE(firstTurn, PeerWireChannel::kReadBudget);
    // The handshake was taken, then keep-alives; the rest waits for a turn.
    EXPECT_GT(messages, 0);
    EXPECT_EQ(stage, PeerWireChannel::kStageMessages);
    EXPECT_GT(secondTurn, 0u);
    EXPECT_LE(secondTurn, PeerWireChannel::kReadBudget);
}

}  // namespace
