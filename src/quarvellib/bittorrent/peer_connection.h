#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bittorrent/extension_messages.h"
#include "bittorrent/peer_info.h"
#include "bittorrent/peer_message.h"
#include "bittorrent/peer_wire_channel.h"
#include "bittorrent/piece_picker.h"
#include "bittorrent/request_pipeline.h"
#include "core/bitfield.h"
#include "core/error_source.h"
#include "core/life_token.h"
#include "core/network_thread.h"
#include "core/rate_meter.h"
#include "net/rate_limiter.h"

namespace quarvel {

class PeerConnection;
class TorrentCore;

// What a download connection needs from its task: besides the wire's
// needs, the shared torrent state and the hooks of the connection manager
// and the choker. Engine thread.
class PeerConnectionHost : public PeerWireHost {
public:
    virtual TorrentCore& Core() = 0;
    // Null while no picker runs: nothing is requested.
    virtual PiecePicker* Picker() = 0;
    virtual void OnPeerEstablished(PeerConnection& connection) { (void)connection; }
    // The connection closed (it may be waiting to reconnect: see State()).
    // May destroy the connection.
    virtual void OnPeerClosed(PeerConnection& connection, int32_t error) { (void)connection, (void)error; }
    // The choker's interested hook: may this remote be unchoked at once?
    virtual bool HasFreeUploadSlot() { return false; }
    virtual void OnPayloadUploaded(int64_t bytes) { (void)bytes; }
    virtual void OnPexPeers(const std::vector<PexPeer>& peers) { (void)peers; }
    // False for a private torrent: peers come from its trackers alone.
    virtual bool PeerExchangeAllowed() const { return true; }
    // The info dictionary we serve to peers that have only a magnet link;
    // null when there is none to serve (too large, or not known).
    virtual const std::string* ServedMetadata() { return nullptr; }
    // The task's own limits, which a web seed's streams keep to beside the
    // global ones (a peer's transport comes with them); null for none.
    virtual std::shared_ptr<TaskRateLimits> TaskLimits() { return nullptr; }
};

// One connection to one remote peer of a task, over a PeerWireChannel:
// the messages with the Fast extension, requests sized by the download
// rate, uploads through the disk worker, retries. Engine thread.
class PeerConnection : public ErrorSource, public TorrentConnection, private PeerWireOwner {
public:
    using enum PeerWireChannel::WireStage;

    // Unsent upload data above which no further block is read for the peer.
    static constexpr size_t kMaxUnsentUpload = 1024 * 1024;
    // Requests from the remote held at most; more are refused.
    static constexpr size_t kMaxUploadQueue = 2048;
    // Received blocks on their way to the disk above which reading pauses,
    // so a slow disk holds the peer back instead of filling memory.
    static constexpr int64_t kMaxWriteBacklog = 1024 * 1024;
    // Queued bytes above which the peer's messages are no longer read:
    // above what uploads alone queue (kMaxUnsentUpload plus the block in
    // flight), so only answers to a flood of requests reach it.
    static constexpr size_t kSendSoftLimit = 2 * 1024 * 1024;
    // Queued bytes above which the peer is closed: with reading stopped
    // only our own messages add to the queue (haves, at most 9 bytes a
    // piece, and one bitfield), so a peer past this has stopped reading.
    static constexpr size_t kSendHardLimit = 8 * 1024 * 1024;
    // Peer-exchange peers taken from one message, and the seconds between
    // two messages taken from one peer (a well-behaved peer sends one a
    // minute with at most 50 added).
    static constexpr size_t kMaxPexPeersPerMessage = 50;
    static constexpr int64_t kPexIntervalSeconds = 30;
    // Pieces a peer may allow us while choking us, or suggest, kept at most:
    // each message adds one, so the sets would otherwise grow with the
    // torrent's piece count for every peer.
    static constexpr size_t kMaxPeerPieceHints = 64;

    // Outgoing: Connect() asks the host for a transport.
    PeerConnection(NetworkThread* thread, PeerConnectionHost* host, PeerInfo* peer, bool seedMode);
    // Incoming: a connected transport whose remote handshake has been read.
    PeerConnection(NetworkThread* thread, PeerConnectionHost* host, PeerInfo* peer, std::unique_ptr<Stream> transport,
                   const PeerHandshake& remote, bool seedMode);
    ~PeerConnection() override;
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    void Connect() override;
    // Back to the initial values: transport closed, disk completions
    // dropped, every set and queue cleared.
    void Disconnect();
    void Choke();
    void Unchoke();
    void SendHave(int64_t piece);
    // Ends the connection without a retry and marks the peer unusable:
    // for a peer that sent data that failed verification.
    void CloseForGood(int32_t code) override;

    int32_t State() const override { return m_nState; }
    int32_t Stage() const { return m_channel.Stage(); }
    bool IsOutgoing() const { return m_channel.IsOutgoing(); }
    PeerInfo& Peer() const { return *m_pPeer; }
    const std::string& Client() const { return m_strClient; }
    bool PeerInterested() const { return m_bPeerInterested; }
    bool PeerChoking() const { return m_bPeerChoking; }
    bool AmChoking() const { return m_bAmChoking; }
    bool AmInterested() const { return m_bAmInterested; }
    const Bitfield& PeerHas() const { return m_bitPeerHas; }
    const std::set<int64_t>& AllowedFast() const { return m_setAllowedFast; }
    const std::set<int64_t>& PeerAllowedFast() const { return m_setPeerAllowedFast; }
    const std::set<int64_t>& Rejected() const { return m_setRejected; }
    const ExtensionHandshake& RemoteExtensions() const { return m_extensions; }
    int64_t RequestTarget() const { return m_pipeline.Target(); }
    int64_t Downloaded() const override { return m_nDownloaded; }
    int64_t BlocksReceived() const { return m_nBlocksReceived; }
    int64_t GetUploaded() const { return m_nUploaded; }
    int64_t GetUploadRate() { return m_uploadRate.Rate(); }
    int64_t GetDownloadRate() override { return m_downloadRate.Rate(); }
    int64_t UnchokeTime() const { return m_nUnchokeTime; }
    // The mean of the recent download-rate samples, for the peers report.
    int64_t RateHistoryMean() const { return m_pipeline.SampleMean(); }
    int32_t ConnectAttempts() const { return m_nConnectAttempts; }
    // Bytes waiting to be sent to the peer, and the most ever waiting.
    size_t QueuedBytes() const { return m_channel.QueuedBytes(); }
    size_t PeakQueuedBytes() const { return m_channel.PeakQueuedBytes(); }
    // Reading stopped because the peer does not take what we send.
    bool ReadThrottled() const { return m_channel.ReadThrottled(); }

    // PickerConnection
    int32_t PickerKind() const override { return kPickerPeer; }
    const std::vector<ByteRange>& OutstandingRequests() const override { return m_pipeline.Pending(); }
    bool PickerHasPiece(int64_t piece) const override;
    std::vector<int64_t> SuggestedPieces() const override { return {m_setSuggested.begin(), m_setSuggested.end()}; }
    int64_t PickerPeakRate() const override { return m_pipeline.PeakSample(); }
    // Cancels the outstanding requests lying wholly outside `keep` (what a
    // player waits for now): a peer answers requests in the order they came,
    // so the older ones would hold up the blocks wanted after a seek.
    void CancelRequestsOutside(const std::vector<ByteRange>& keep);
    // Asks the picker for work now (after it changed what it wants).
    void AskForWork() {
        if (m_bPeerChoking) return;
        RequestBlocks();
        m_channel.Flush();
    }

private:
    struct UploadRequest {
        uint32_t m_nIndex;
        uint32_t m_nBegin;
        uint32_t m_nLength;
        bool operator==(const UploadRequest&) const = default;
    };

    // PeerWireOwner
    void OnWireHandshake(const PeerHandshake& remote) override;
    void OnWireMessage(PeerMessage& message) override { Dispatch(message); }
    void OnWireFailed(int32_t code) override { Close(code); }
    void OnWireTimer() override;
    void OnWireWritable() override { ServeUploads(); }
    // A full disk backlog holds every message behind it.
    bool WireReadPaused() const override { return m_nWriteBacklog >= kMaxWriteBacklog; }

    // lifecycle
    void ResetSession();
    void Close(int32_t code, bool forGood = false);
    void OnRetry();

    // messages
    void AnnouncePieces();
    bool Dispatch(PeerMessage& message);
    bool OnBitfield(std::string_view payload);
    bool OnHave(std::string_view payload);
    bool OnRequest(std::string_view payload);
    bool OnCancel(std::string_view payload);
    bool OnReject(std::string_view payload);
    bool OnAllowedFast(std::string_view payload);
    bool OnSuggest(std::string_view payload);
    bool OnExtended(std::string_view payload);
    bool OnMetadataMessage(std::string_view body);
    bool OnPiece(PeerMessage& message);
    void BecomeInterestedIfNeeded();
    bool LacksPiece(int64_t piece) const;
    bool HasRoomForHint(std::set<int64_t>& hints) const;

    // transfers
    void RequestBlocks(int64_t quota = -1);
    void TakeBackRequests();
    void SendCancels(const std::vector<ByteRange>& blocks);
    void OnWriteDone(int64_t piece, int64_t length);
    void ServeUploads();
    void OnBlockRead(UploadRequest request, int32_t error, std::string buffer);

    // The wire's settings: our handshake sets the Fast bit; a timer every
    // second, for request time-outs and the rate samples.
    static constexpr PeerWireChannel::Settings kWireSettings{true, 1000, kSendSoftLimit, kSendHardLimit};

    NetworkThread* m_pThread;
    PeerConnectionHost* m_pHost;
    PeerInfo* m_pPeer;
    bool m_bSeedMode;
    PeerWireChannel m_channel;
    int64_t m_nLastPex = 0;  // wall-clock seconds of the last peer exchange taken; 0 none
    std::unique_ptr<Timer> m_pRetryTimer;
    LifeToken m_life;

    int32_t m_nState = kIdle;
    bool m_bPeerInterested = false;
    bool m_bPeerChoking = true;
    bool m_bAmChoking = true;
    bool m_bAmInterested = false;
    bool m_bFast = false;       // the remote set the Fast bit
    bool m_bExtension = false;  // the remote set the extension bit
    RequestPipeline m_pipeline;
    Bitfield m_bitPeerHas;
    std::deque<UploadRequest> m_deqUploadQueue;
    std::set<int64_t> m_setAllowedFast;
    std::set<int64_t> m_setPeerAllowedFast;
    std::set<int64_t> m_setSuggested;
    std::set<int64_t> m_setRejected;
    ExtensionHandshake m_extensions;
    std::string m_strClient;
    int64_t m_nWriteBacklog = 0;  // bytes handed to the disk, not yet written
    bool m_bReadPending = false;

    int64_t m_nStartTime = 0;
    int64_t m_nUnchokeTime = 0;
    int32_t m_nConnectAttempts = 0;
    RateMeter m_downloadRate{5000, 20};
    RateMeter m_uploadRate{5000, 20};
    int64_t m_nDownloaded = 0;
    int64_t m_nBlocksReceived = 0;
    int64_t m_nUploaded = 0;
};

}  // namespace quarvel
