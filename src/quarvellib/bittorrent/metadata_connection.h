#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bittorrent/extension_messages.h"
#include "bittorrent/peer_info.h"
#include "bittorrent/peer_message.h"
#include "bittorrent/send_queue.h"
#include "bittorrent/source_record.h"
#include "core/error_source.h"
#include "core/life_token.h"
#include "core/network_thread.h"
#include "net/stream.h"

namespace quarvel {

class MetadataConnection;

// What a metadata connection needs from its magnet task: the torrent's
// identity, a transport, and the sink for the pieces it receives.
class MetadataConnectionHost {
public:
    virtual ~MetadataConnectionHost() = default;
    virtual const std::string& InfoHash() const = 0;
    virtual const std::string& LocalPeerId() const = 0;
    // A transport to the peer, not yet connected; null when none can be made.
    virtual std::unique_ptr<Stream> CreateTransport(const PeerInfo& peer) = 0;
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
// Engine thread.
class MetadataConnection : public ErrorSource, public TorrentConnection, private StreamOwner {
public:
    enum Stage : int32_t { kStageNone = 0, kStageTransport = 1, kStageHandshake = 2, kStageMessages = 3 };
    static constexpr int64_t kTimerMs = 60000;
    static constexpr int64_t kKeepAliveSeconds = 100;
    static constexpr int64_t kIdleSeconds = 150;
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

    int32_t Stage() const { return m_nStage; }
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
    size_t QueuedBytes() const { return m_send.Size(); }
    size_t PeakQueuedBytes() const { return m_send.Peak(); }
    bool ReadThrottled() const { return m_bReadThrottled; }

private:
    // transport
    void OnStreamConnected(Stream* stream) override;
    void OnStreamReadable(Stream* stream) override;
    void OnStreamWritable(Stream* stream) override;
    void OnStreamError(Stream* stream, int32_t code) override;
    void Connected();
    void ReadAvailable();
    void Send(std::string_view bytes);
    void Flush();
    void ResumeReadingIfDrained();
    void Close(int32_t code);
    void OnTimer();

    // protocol, in the order the wire brings it
    bool ProcessHandshake(const PeerHandshake& remote);
    bool Dispatch(PeerMessage& message);
    bool OnExtended(std::string_view payload);
    bool OnMetadataMessage(std::string_view payload);
    void SendExtended(int64_t remoteId, const std::string& dictionary);

    NetworkThread* m_pThread;
    MetadataConnectionHost* m_pHost;
    PeerInfo* m_pPeer;
    bool m_bOutgoing;
    std::unique_ptr<Stream> m_pStream;
    PeerHandshake m_incomingHandshake;
    PeerMessageReader m_reader;
    SendQueue m_send{kSendSoftLimit, kSendHardLimit};
    bool m_bReadThrottled = false;
    std::unique_ptr<Timer> m_pTimer;
    LifeToken m_life;
    std::vector<ByteRange> m_vecNone;

    int32_t m_nState = kIdle;
    int32_t m_nStage = kStageNone;
    bool m_bReading = false;
    int64_t m_nRemoteUtMetadata = 0;
    int64_t m_nMetadataSize = -1;
    int64_t m_nCurrentPiece = -1;
    bool m_bSizeDistrusted = false;
    std::string m_strClient;
    int64_t m_nLastSend = 0;
    int64_t m_nLastReceive = 0;
    int64_t m_nReceived = 0;
};

}  // namespace quarvel
