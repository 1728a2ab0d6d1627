#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "bittorrent/peer_info.h"
#include "bittorrent/peer_message.h"
#include "bittorrent/piece_picker.h"
#include "bittorrent/source_record.h"
#include "net/stream.h"

namespace quarvel {

class PeerConnection;

// What the connection manager needs from its task: the connection factory.
class PeerConnectionManagerHost {
public:
    virtual ~PeerConnectionManagerHost() = default;
    // A connection for an outgoing source; null when its kind has none.
    virtual std::unique_ptr<TorrentConnection> CreateConnection(SourceRecord& source) = 0;
    // A connection around an incoming transport whose handshake was read.
    virtual std::unique_ptr<TorrentConnection> CreateIncomingConnection(PeerInfo& peer, std::unique_ptr<Stream> transport,
                                                                        const PeerHandshake& remote) = 0;
    // Whether incoming connections are taken now (the task is running).
    virtual bool AcceptsIncoming() const = 0;
    virtual const std::string& LocalPeerId() const = 0;
};

// The sources of one task, in two sets: candidates not tried yet and active
// sources with a connection. Once a second the task lets it turn
// candidates into connections while fewer than kMaxConnections are
// established and fewer than kMaxHalfOpen peers are still on their way
// there. Peers whose data failed verification are banned by IPv4
// address, for outgoing and incoming connections alike. Engine thread.
class PeerConnectionManager : public ConnectionRegistry {
public:
    static constexpr size_t kMaxConnections = 100;
    // Candidates kept at most; peers heard of beyond this are dropped.
    static constexpr size_t kMaxCandidates = 2000;
    // Outgoing connections started per second, at most: a peer source
    // that names thousands of addresses must not make us dial them all at
    // once (one peer's exchange messages made 4,000 attempts in 10 s).
    static constexpr int32_t kMaxConnectsPerSecond = 20;
    // Peer connections on their way to established (connecting,
    // handshaking, or waiting to dial again by themselves) at most; no
    // candidate is dialled while this many are. Without it the silent
    // addresses of a tracker or peer-exchange list each hold a socket until
    // the connect's bound: at 20 a second for 15 s, 300 per task. Honest
    // peers answer within a round trip, so 32 pending still leave the full
    // rate to a list where most addresses answer; only a silent list is
    // slowed, to 32 dials per connect bound. Web seeds do not count: one
    // that is down stays connecting while it backs off.
    static constexpr size_t kMaxHalfOpen = 32;

    // Whether an address (host order) and port is this program's own
    // listener; set by the task, none by default.
    using OwnEndpointTest = std::function<bool(uint32_t address, uint16_t port)>;
    // Whether a peer address may be dialled at all: never port 0, the
    // 0.0.0.0/8 block, multicast, the reserved block with the broadcast
    // address. Loopback may: local peers live there.
    static bool IsDialable(const PeerAddress& address);

    explicit PeerConnectionManager(PeerConnectionManagerHost* host);
    ~PeerConnectionManager() override;
    PeerConnectionManager(const PeerConnectionManager&) = delete;
    PeerConnectionManager& operator=(const PeerConnectionManager&) = delete;

    // The candidate's id, or -1 when it was dropped (duplicate key, banned).
    int32_t AddCandidate(std::unique_ptr<SourceRecord> source);
    // Sweeps ended sources, then starts connections; the number started.
    int32_t ConnectCycle();
    // The same at a given tick count (milliseconds), for the per-second cap.
    int32_t ConnectCycleAt(int64_t nowMs);
    void SetOwnEndpointTest(OwnEndpointTest test) { m_fnOwnEndpoint = std::move(test); }
    // Takes an incoming connection for a peer; false when refused (the
    // transport is closed then).
    bool Accept(std::unique_ptr<PeerInfo> peer, std::unique_ptr<Stream> transport, const PeerHandshake& remote);

    // Bans an IPv4 address (host order) and closes every connection to it for good.
    void Ban(uint32_t address, int32_t code);
    bool IsBanned(uint32_t address) const { return m_setBanned.count(address) != 0; }
    // The active source whose address text is `text`; null when none.
    SourceRecord* FindActiveByText(const std::string& text) const;
    SourceRecord* FindActiveByKey(const std::string& key) const { return m_active.FindByKey(key); }

    size_t EstablishedCount() const;
    // Peer connections counted against kMaxHalfOpen.
    size_t HalfOpenCount() const;
    size_t CandidateCount() const { return m_candidates.Size(); }
    size_t ActiveCount() const { return m_active.Size(); }
    // Every connection of a peer (source type 5).
    void ForEachPeerConnection(const std::function<void(PeerConnection&)>& visit) const;
    // Every source of the active set with its connections.
    void ForEachActiveSource(const std::function<void(SourceRecord&)>& visit) const;

    // ConnectionRegistry
    void ForEachPickerConnection(const std::function<void(const PickerConnection&)>& visit) const override;

private:
    bool Banned(const SourceRecord& source) const;
    // Drops the addresses of a peer that must not be dialled; false when
    // none is left.
    bool KeepDialableAddresses(PeerInfo& peer) const;
    bool ActiveHasText(const std::string& text) const;
    void Sweep();

    PeerConnectionManagerHost* m_pHost;
    SourceSet m_candidates;
    SourceSet m_active;
    std::set<uint32_t> m_setBanned;
    OwnEndpointTest m_fnOwnEndpoint;
    int64_t m_nWindowStart = 0;  // tick count of the current second of dialling
    int32_t m_nWindowConnects = 0;
    bool m_bWindowOpen = false;
};

}  // namespace quarvel
