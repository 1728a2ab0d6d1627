#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bittorrent/magnet_link.h"
#include "bittorrent/metadata_connection.h"
#include "bittorrent/metadata_pieces.h"
#include "bittorrent/peer_connection_manager.h"
#include "bittorrent/peer_listener.h"
#include "bittorrent/tracker.h"
#include "core/rate_meter.h"
#include "core/task.h"

namespace quarvel {

class DhtService;

// Fetches a torrent's info dictionary from peers, knowing only its hash
// from a magnet link, and writes it as a .torrent file into the task's
// folder (state 3); the application then starts a torrent task from that
// file. Peers come from the link's trackers and incoming connections.
// Application threads only set the folder, read the polled copies and post
// messages; all the rest runs on the engine thread.
class MagnetTask : public Task,
                   private PeerConnectionManagerHost,
                   private MetadataConnectionHost,
                   private TrackerOwner,
                   private IncomingPeerHandler {
public:
    static constexpr int64_t kTickMs = 1000;
    static constexpr size_t kMaxConnections = 100;

    // `uri` is the magnet link (UTF-8); `listener` may be null (no incoming
    // connections) and outlives the task.
    // `listener` and `dht` may be null; both outlive the task.
    MagnetTask(NetworkThread* thread, std::string uri, PeerListener* listener, DhtService* dht = nullptr);
    ~MagnetTask() override;

    bool IsIdle() const override;
    // The folder the .torrent file goes to.
    void SetSaveDirectory(const std::u16string& directory) override;
    // The .torrent's path (UTF-8) once started; empty before.
    std::string TorrentPath();

protected:
    int32_t HandleControl(uint32_t message, void* param, int64_t value) override;

private:
    // lifecycle
    void OnStart();
    void OnStop();
    void Fail(int32_t code);
    void Release();
    void OnTick();
    // The table and the requests brought up to date with the connections.
    void Advance();
    void RefreshPolledValues();

    // the metadata
    // Established connections that can be asked and whose announced size
    // (under 16 MiB) is still believed.
    std::vector<MetadataConnection*> BelievedConnections() const;
    // The same, cut to the one source while one peer alone is asked.
    std::vector<MetadataConnection*> TrustedConnections() const;
    int64_t TrustedSize() const;
    void ChooseSolo();
    void AssignPieces();
    // Writes the .torrent once every piece is in; false when the pieces
    // were discarded and are to be fetched again.
    // The name the .torrent got: the planned one, or a numbered one.
    void OnTorrentWritten(const std::u16string& name);
    bool WriteTorrent();
    void OnBadMetadata();

    // PeerConnectionManagerHost and MetadataConnectionHost
    const std::string& LocalPeerId() const override { return m_announce.m_strPeerId; }
    std::unique_ptr<TorrentConnection> CreateConnection(SourceRecord& source) override;
    std::unique_ptr<TorrentConnection> CreateIncomingConnection(PeerInfo& peer, std::unique_ptr<Stream> transport,
                                                                const PeerHandshake& remote) override;
    bool AcceptsIncoming() const override;

    // MetadataConnectionHost
    const std::string& InfoHash() const override { return m_announce.m_strInfoHash; }
    std::unique_ptr<Stream> CreateTransport(const PeerInfo& peer) override;
    void OnMetadataData(MetadataConnection& from, int64_t piece, std::string_view bytes) override;
    void OnMetadataHandshake(MetadataConnection& from) override;

    // TrackerOwner
    void OnTrackerPeers(Tracker* tracker, const std::vector<TrackerPeer>& peers) override;
    void OnTrackerError(Tracker*, int32_t) override {}

    // IncomingPeerHandler
    void OnIncomingPeer(std::unique_ptr<Stream> transport, const PeerHandshake& remote, uint32_t address,
                        uint16_t port) override;

    std::string m_strUri;
    PeerListener* m_pListener;
    DhtService* m_pDht;

    // Set by the application, guarded by m_lock.
    std::u16string m_strTorrentDir;

    // Engine thread.
    MagnetLink m_link;
    std::string m_strTorrentPath;  // UTF-8; guarded by m_lock for TorrentPath()
    std::string m_strTorrentFolder;  // UTF-8; empty: the current folder
    std::u16string m_strTorrentName;  // before a taken name is numbered
    AnnounceInfo m_announce;  // uploaded, downloaded and left stay 0
    std::vector<std::unique_ptr<Tracker>> m_vecTrackers;
    std::unique_ptr<PeerConnectionManager> m_pManager;
    std::unique_ptr<Timer> m_pTick;
    RateMeter m_rate{10000, 5};
    MetadataPieces m_pieces;
    // After a table failed although no peer announced another size, every
    // piece comes from one connection at a time, so one peer's bad data
    // cannot spoil the table again and again.
    bool m_bSolo = false;
    MetadataConnection* m_pSolo = nullptr;  // compared, never followed unless still active
    bool m_bRegistered = false;
};

}  // namespace quarvel
