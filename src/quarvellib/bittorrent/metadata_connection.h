#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bittorrent/extension_messages.h"
#include "bittorrent/peer_info.h"
#include "bittorrent/peer_message.h"
#include "bittorrent/peer_wire_channel.h"
#include "bittorrent/source_record.h"
#include "core/error_source.h"
#include "core/life_token.h"
#include "core/network_thread.h"

namespace quarvel {

class MetadataConnection;

// What a metadata connection needs from its magnet task: besides the
// wire's needs, the sink for the pieces it receives.
class MetadataConnectionHost : public PeerWireHost {
public:
    // A data message for `piece`. The bytes are valid during the call only.
    virtual void OnMetadataData(MetadataConnection& from, int64_t piece, std::string_view bytes) = 0;
    virtual void OnMetadataReject(MetadataConnection& from, int64_t piece) { (void)from, (void)piece; }
    // The remote's extension handshake was read: its ut_metadata id and
    // announced size are known from here on.
    virtual void OnMetadataHandshake(MetadataConnection& from) { (void)from; }
};

// A connection of a magnet task to one peer, for the torrent's metadata
// only: it advertises ut_metadata, requests one piece at a time when told
// to, refuses every request made to it and never carries piece data. Any
// fault closes it for good; the task's connection manager then lets it go.
// It runs on a PeerWireChannel, as a download connection does. Engine
// thread.
class MetadataConnection : public ErrorSource, public TorrentConnection, private PeerWireOwner {
public:
    using enum PeerWireChannel::WireStage;
    // Nothing but the keep-alive and the idle check runs on the timer,
    // and both count in tens of seconds.
    static constexpr int64_t kTimerMs = 60000;
    // Queued bytes above which the peer's messages are no longer read, and
    // above which it is closed. We send only requests and rejects (tens of
    // bytes each): a queue this long is a peer that asks and never reads.
    static constexpr size_t kSendSoftLimit = 64 * 1024;
    static constexpr size_t kSendHardLimit = 256 * 1024;
    // A remote seed announces its pieces although we never ask for any: the
    // longest bitfield belongs to the largest metadata a magnet task fetches
    // (1024 pieces of 16384 bytes, 20 bytes of it per piece hash).
    static constexpr int64_t kMaxTorrentPieces = 1024 * kMetadataPieceSize / 20;

    // Outgoing: Connect() asks the host for a transport.
    MetadataConnection(NetworkThread* thread, MetadataConnectionHost* host, PeerInfo* peer);
    // Incoming: a connected transport whose remote handshake has been read.
    MetadataConnection(NetworkThread* thread, MetadataConnectionHost* host, PeerInfo* peer,
                       std::unique_ptr<Stream> transport, const PeerHandshake& remote);
    ~MetadataConnection() override;
    MetadataConnection(const MetadataConnection&) = delete;
    MetadataConnection& operator=(const MetadataConnection&) = delete;

    // TorrentConnection
    void Connect() override;
    int32_t State() const override { return m_nState; }
    int64_t Downloaded() const override { return m_nReceived; }
    int64_t GetDownloadRate() override { return 0; }
    void CloseForGood(int32_t code) override { Close(code); }

    // PickerConnection: never given blocks (kind 0).
    int32_t PickerKind() const override { return 0; }
    const std::vector<ByteRange>& OutstandingRequests() const override { return m_vecNone; }
    bool PickerHasPiece(int64_t) const override { return false; }
    std::vector<int64_t> SuggestedPieces() const override { return {}; }

    // Asks for metadata piece `piece`; only in the message stage and once
    // the remote named its ut_metadata id.
    void RequestMetadataPiece(int64_t piece);

    int32_t Stage() const { return m_channel.Stage(); }
    PeerInfo& Peer() const { return *m_pPeer; }
    // The size the remote announced in its extension handshake; -1 until then.
    int64_t MetadataSize() const { return m_nMetadataSize; }
    int64_t RemoteUtMetadata() const { return m_nRemoteUtMetadata; }
    // The piece asked for and not yet answered; -1 when none.
    int64_t CurrentPiece() const { return m_nCurrentPiece; }
    const std::string& Client() const { return m_strClient; }
    // The magnet task stops believing the announced size once metadata of
    // that size failed its hash (and believes it again when it must).
    void DistrustSize(bool distrust) { m_bSizeDistrusted = distrust; }
    bool SizeDistrusted() const { return m_bSizeDistrusted; }
    // Bytes waiting to be sent, the most ever waiting, and whether reading
    // stopped because the peer does not take them.
    size_t QueuedBytes() const { return m_channel.QueuedBytes(); }
    size_t PeakQueuedBytes() const { return m_channel.PeakQueuedBytes(); }
    bool ReadThrottled() const { return m_channel.ReadThrottled(); }

private:
    // The wire's settings: no Fast bit (we take no piece data), the timer
    // above, and the send queue's caps.
    static constexpr PeerWireChannel::Settings kWireSettings{false, kTimerMs, kSendSoftLimit, kSendHardLimit};

    // PeerWireOwner
    void OnWireHandshake(const PeerHandshake& remote) override;
    void OnWireMessage(PeerMessage& message) override { Dispatch(message); }
    void OnWireFailed(int32_t code) override { Close(code); }
    void OnWireTimer() override;

    void Close(int32_t code);

    // protocol, in the order the wire brings it
    bool Dispatch(PeerMessage& message);
    bool OnExtended(std::string_view payload);
    bool OnMetadataMessage(std::string_view payload);
    void SendExtended(int64_t remoteId, const std::string& dictionary);

    MetadataConnectionHost* m_pHost;
    PeerInfo* m_pPeer;
    PeerWireChannel m_channel;
    LifeToken m_life;
    std::vector<ByteRange> m_vecNone;

    int32_t m_nState = kIdle;
    int64_t m_nRemoteUtMetadata = 0;
    int64_t m_nMetadataSize = -1;
    int64_t m_nCurrentPiece = -1;
    bool m_bSizeDistrusted = false;
    std::string m_strClient;
    int64_t m_nReceived = 0;
};

}  // namespace quarvel
