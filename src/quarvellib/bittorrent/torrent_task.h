#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bittorrent/choker.h"
#include "bittorrent/normal_piece_picker.h"
#include "bittorrent/peer_connection.h"
#include "bittorrent/peer_connection_manager.h"
#include "bittorrent/peer_listener.h"
#include "bittorrent/torrent_core.h"
#include "bittorrent/torrent_metainfo.h"
#include "bittorrent/tracker.h"
#include "core/rate_meter.h"
#include "core/task.h"
#include "stream/task_stream_set.h"

namespace quarvel {

class WebSeedSource;
class DhtService;

// Downloads and seeds one torrent described by a .torrent file: its core
// (storage, verification, resume bitfield), the trackers, the connection
// manager with peers and web seeds, the choker and the picker. Seeds until
// stopped once every wanted piece is confirmed (state 6). Application
// threads only set what the next start uses, read the polled copies and
// post messages; all the rest runs on the engine thread.
class TorrentTask : public Task,
                    private PeerConnectionHost,
                    private PeerConnectionManagerHost,
                    private TorrentCoreListener,
                    private TrackerOwner,
                    private IncomingPeerHandler,
                    private StreamDataHost {
public:
    static constexpr int32_t kUploadSlots = 16;
    static constexpr int64_t kTickMs = 1000;
    static constexpr int64_t kBatchMs = 5000;

    // `listener` may be null (no incoming connections), `dht` too (no DHT);
    // both outlive the task.
    TorrentTask(NetworkThread* thread, std::string torrentPath, PeerListener* listener, DhtService* dht = nullptr);
    ~TorrentTask() override;

    bool IsIdle() const override;
    void Start() override;
    void SetSaveDirectory(const std::u16string& directory) override;
    void SetOption(int32_t option) override;
    std::string GetPeersJson() override;
    std::u16string GetFileName() override { return GetBtName(); }
    // Streams of the torrent's byte space while the task runs (the set
    // exists from start to stop); a (low, high) start, a window, flags.
    int32_t StreamOpen(int64_t start, int32_t window) override;
    void StreamRelease(int32_t stream) override;
    int32_t StreamRead(int32_t stream, int64_t position, void* buffer, int32_t capacity) override;
    int64_t StreamQuery(int32_t stream) override;
    bool IsStreaming();

    // A file of the torrent as the streaming server serves it: where it
    // starts in the torrent's byte space, its size and its path ("/"
    // separated). Loads the torrent file when the task has not yet.
    struct StreamFile {
        int64_t m_nBase = 0;
        int64_t m_nSize = 0;
        std::u16string m_strPath;
    };
    bool GetStreamFile(int32_t file, StreamFile& out);
    std::string InfoHashText();

    // The BitTorrent calls of the flat interface.
    // A web seed: at once while running, else at the next start. Its
    // position in the list of added sources, or -1.
    int32_t AddBtDataSource(const UrlDataSource& source);
    int64_t GetFileDownloadedSize(int32_t file);
    // The content's own path: the save folder followed by the torrent's
    // name. The files are always laid out below the save folder under that
    // name, so a base whose last name is not the torrent's is taken as the
    // save folder itself.
    void SetBtDirectory(const std::u16string& base);
    std::u16string GetBtName();
    void ClearFileSelection();
    void SelectFile(int32_t file, bool selected);
    void AddTracker(const std::string& url);
    // Upload figures for the application (not in the flat interface's
    // original set): total payload sent, and the rate.
    int64_t GetUploadedSize();
    int64_t GetUploadSpeed();
    int32_t GetPeerCount();
    // From Start until the files already in the folder are checked against
    // the piece hashes and the task has gone on to the network: per mille
    // of the check done; else -1.
    int32_t GetCheckPermille();

protected:
    int32_t HandleControl(uint32_t message, void* param, int64_t value) override;
    void OnRateLimitsChanged() override;

private:
    enum : uint32_t { kMsgStreamingSwitch = 1029, kMsgAddWebSeed = 1030, kMsgStreamReleased = 1031 };

    // lifecycle (torrent_task.cpp)
    void OnStart();
    void OnStop();
    void FinishStop();
    void Fail(int32_t code);
    void Release();
    void OnTick();
    void RefreshPolledValues();
    void UpdateAnnounce();
    std::set<int32_t> Selection();
    // The folder the torrent's files go below (m_lock held).
    std::u16string SaveFolder() const;
    bool AllWantedConfirmed() const;
    int32_t AddWebSeed(const std::string& url);
    // streaming (torrent_task_streams.cpp)
    void CreatePicker(bool streaming);
    void OnStreamingSwitch(bool streaming);
    void StartWebSeeds();
    void WakeConnections();
    // The windows changed (a stream opened or went): requests for bytes no
    // stream waits for any more are cancelled, and the connections asked
    // for work at once.
    void RefocusConnections();
    int32_t OpenStream(int64_t start, int32_t window);
    void LoadFileTable(std::shared_ptr<const TorrentMetainfo> metainfo);

    // StreamDataHost
    const PieceLayout& StreamLayout() const override;
    bool IsPieceReadable(int64_t piece) const override;
    void ReadForStream(int64_t offset, int64_t length,
                       std::function<void(int32_t error, std::string data)> done) override;

    // PeerConnectionHost
    const std::string& InfoHash() const override { return m_announce.m_strInfoHash; }
    const std::string& LocalPeerId() const override { return m_announce.m_strPeerId; }
    TorrentCore& Core() override { return *m_pCore; }
    PiecePicker* Picker() override { return m_pPicker.get(); }
    std::unique_ptr<Stream> CreateTransport(const PeerInfo& peer) override;
    void OnPeerEstablished(PeerConnection& connection) override;
    bool HasFreeUploadSlot() override;
    void OnPayloadUploaded(int64_t bytes) override;
    void OnPexPeers(const std::vector<PexPeer>& peers) override;
    bool PeerExchangeAllowed() const override { return !m_pMetainfo || !m_pMetainfo->IsPrivate(); }
    const std::string* ServedMetadata() override {
        return m_pMetainfo && !m_pMetainfo->InfoBytes().empty() ? &m_pMetainfo->InfoBytes() : nullptr;
    }
    std::shared_ptr<TaskRateLimits> TaskLimits() override { return m_pLimits; }

    // PeerConnectionManagerHost
    std::unique_ptr<TorrentConnection> CreateConnection(SourceRecord& source) override;
    std::unique_ptr<TorrentConnection> CreateIncomingConnection(PeerInfo& peer, std::unique_ptr<Stream> transport,
                                                                const PeerHandshake& remote) override;
    bool AcceptsIncoming() const override { return !IsIdle() && m_pManager != nullptr; }

    // TorrentCoreListener
    void OnPieceVerified(int64_t piece) override;
    void OnPieceFailed(int64_t piece, const std::set<std::string>& contributors) override;
    void OnBadSenders(const std::set<std::string>& senders) override;
    void OnPiecesConfirmed(const std::vector<int64_t>& pieces) override;
    void OnCoreError(int32_t code) override;
    void OnFilesChecked() override;

    // TrackerOwner
    void OnTrackerPeers(Tracker* tracker, const std::vector<TrackerPeer>& peers) override;
    void OnTrackerError(Tracker*, int32_t) override {}

    // IncomingPeerHandler
    void OnIncomingPeer(std::unique_ptr<Stream> transport, const PeerHandshake& remote, uint32_t address,
                        uint16_t port) override;

    std::string m_strTorrentPath;  // UTF-8
    PeerListener* m_pListener;
    DhtService* m_pDht;
    // Every peer and web seed connection takes from these too.
    const std::shared_ptr<TaskRateLimits> m_pLimits = std::make_shared<TaskRateLimits>();

    // Set by the application, guarded by m_lock.
    std::u16string m_strSaveDir;
    std::u16string m_strBaseDir;
    std::vector<std::string> m_vecExtraTrackers;
    std::vector<std::string> m_vecDataSources;
    std::set<int32_t> m_setSelected;
    bool m_bStreaming = false;

    // Engine thread.
    std::shared_ptr<const TorrentMetainfo> m_pMetainfo;
    AnnounceInfo m_announce;
    std::set<int32_t> m_setApplied;
    bool m_bResumeHeldPieces = false;
    // What the start found, used once the files are checked.
    std::vector<std::string> m_vecPendingTrackers;
    std::vector<std::string> m_vecPendingSeeds;
    std::unique_ptr<TorrentCore> m_pCore;
    std::unique_ptr<PiecePicker> m_pPicker;
    bool m_bPickerStreaming = false;
    // Created at start and destroyed at stop on the engine thread, under
    // m_lock: the streaming server's threads reach it under that lock.
    std::unique_ptr<TaskStreamSet> m_pStreams;
    std::unique_ptr<PeerConnectionManager> m_pManager;
    std::unique_ptr<Choker> m_pChoker;
    std::vector<std::unique_ptr<Tracker>> m_vecTrackers;
    std::unique_ptr<Timer> m_pTick;
    std::unique_ptr<Timer> m_pBatchTimer;
    RateMeter m_downloadRate{10000, 20};
    int64_t m_nLastDownloaded = 0;
    bool m_bRegistered = false;

    // Polled copies, guarded by m_lock.
    std::u16string m_strName;
    // The files as the streaming server asks for them; null until the
    // metainfo is read. Shared, not copied: a copy of every path cost as
    // much again as the metainfo's own list.
    std::shared_ptr<const TorrentMetainfo> m_pStreamInfo;
    std::string m_strInfoHashText;
    std::vector<int64_t> m_vecFileDone;
    std::string m_strPeersJson = "[]";
    int64_t m_nUploaded = 0;
    int64_t m_nUploadRate = 0;
    int32_t m_nPeerCount = 0;
    int32_t m_nCheckPermille = -1;
};

}  // namespace quarvel
