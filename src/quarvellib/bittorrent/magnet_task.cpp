#include "bittorrent/magnet_task.h"

#include <arpa/inet.h>

#include <algorithm>

#include "bittorrent/dht_tracker.h"
#include "bittorrent/peer_id.h"
#include "bittorrent/peer_transport.h"
#include "bittorrent/torrent_file_writer.h"
#include "core/debug_log.h"
#include "core/error_codes.h"
#include "net/endpoint.h"
#include "net/network_settings.h"
#include "text/text.h"

namespace quarvel {

namespace {

// A size whose table would be built: positive and under 16 MiB.
bool Fetchable(int64_t size) {
    return size > 0 && (size + kMetadataPieceSize - 1) / kMetadataPieceSize < MetadataPieces::kMaxPieces;
}

}  // namespace

MagnetTask::MagnetTask(NetworkThread* thread, std::string uri, PeerListener* listener, DhtService* dht)
    : Task(thread, kTaskKindMagnet), m_strUri(std::move(uri)), m_pListener(listener), m_pDht(dht) {}

MagnetTask::~MagnetTask() { Release(); }

bool MagnetTask::IsIdle() const {
    int32_t state = GetState();
    return state == kTaskCreated || state == kTaskCompleted || state == kTaskFailed || state == kTaskStopped;
}

// ---- application threads ----

void MagnetTask::SetSaveDirectory(const std::u16string& directory) {
    ScopedLock lock(m_lock);
    m_strTorrentDir = directory;
    if (!m_strTorrentDir.empty() && m_strTorrentDir.back() != u'/') m_strTorrentDir += u'/';
}

std::string MagnetTask::TorrentPath() {
    ScopedLock lock(m_lock);
    return m_strTorrentPath;
}

// ---- engine thread: lifecycle ----

int32_t MagnetTask::HandleControl(uint32_t message, void*, int64_t) {
    switch (message) {
    case kTaskMsgStart: OnStart(); return 0;
    case kTaskMsgStop: OnStop(); return 0;
    case kTaskMsgRelease: Release(); return 0;
    default: return 0;
    }
}

void MagnetTask::OnStart() {
    if (GetState() != kTaskStartRequested) return;
    if (!ParseMagnetLink(m_strUri, m_link) || m_link.m_strInfoHash.size() != 20) return Fail(kErrorInvalidUrl);
    m_announce.m_strPeerId = GeneratePeerId();
    m_announce.m_strInfoHash = m_link.m_strInfoHash;
    std::u16string fileName = MagnetTorrentFileName(m_link);
    {
        ScopedLock lock(m_lock);
        m_strTorrentPath = Utf16ToUtf8Path(m_strTorrentDir + fileName);
        m_strTorrentFolder = Utf16ToUtf8Path(m_strTorrentDir);
        m_strTorrentName = fileName;
        m_polled.m_strFileName = fileName;
        m_polled.m_nTotalSize = -1;
        m_polled.m_nDownloadedSize = 0;
    }
    if (!ChangeState(kTaskStartRequested, kTaskDownloading)) return;  // stopped meanwhile

    m_pManager = std::make_unique<PeerConnectionManager>(static_cast<PeerConnectionManagerHost*>(this));
    if (PeerListener* listener = m_pListener)
        m_pManager->SetOwnEndpointTest(
            [listener](uint32_t address, uint16_t port) { return listener->IsOwnEndpoint(address, port); });
    std::vector<std::string> seen;
    for (const std::string& url : m_link.m_vecTrackers) {
        if (std::find(seen.begin(), seen.end(), url) != seen.end()) continue;
        seen.push_back(url);
        m_vecTrackers.push_back(CreateTracker(EngineThread(), url, &m_announce, m_pListener, static_cast<TrackerOwner*>(this)));
        m_vecTrackers.back()->Start();
    }
    // A magnet link cannot say whether its torrent is private: the DHT is
    // asked, as every client does for a link without trackers.
    if (m_pDht) {
        m_vecTrackers.push_back(std::make_unique<DhtTracker>(m_pDht, &m_announce, static_cast<TrackerOwner*>(this)));
        m_vecTrackers.back()->Start();
    }
    m_pTick = std::make_unique<Timer>(EngineThread(), kTickMs, [this] { OnTick(); });
    m_pTick->Start();
    m_rate.Reset();
    if (m_pListener) {
        m_pListener->RegisterTorrent(m_announce.m_strInfoHash, static_cast<IncomingPeerHandler*>(this));
        m_bRegistered = true;
    }
    m_pManager->ConnectCycle();
}

void MagnetTask::OnStop() {
    int32_t state = GetState();
    Release();
    // A written .torrent stays written: the stop cannot take that back.
    if (state == kTaskCreated || state == kTaskCompleted || state == kTaskFailed || state == kTaskStopped) return;
    SetState(kTaskStopped);
}

void MagnetTask::Fail(int32_t code) {
    SetError(code);
    // The network goes on the next message: this may run inside the
    // tick's timer or a connection's read.
    Target().Post(kTaskMsgRelease);
    SetState(kTaskFailed);
}

void MagnetTask::Release() {
    if (m_bRegistered && m_pListener) m_pListener->UnregisterTorrent(m_announce.m_strInfoHash);
    m_bRegistered = false;
    m_pTick.reset();
    for (auto& tracker : m_vecTrackers) tracker->Stop();
    m_vecTrackers.clear();
    m_pManager.reset();
    m_pSolo = nullptr;
    m_pieces.Clear();
}

void MagnetTask::RefreshPolledValues() {
    int64_t size = m_pieces.Empty() ? TrustedSize() : m_pieces.Size();
    ScopedLock lock(m_lock);
    m_polled.m_nTotalSize = size > 0 ? size : -1;
    m_polled.m_nDownloadedSize = m_pieces.BytesReceived();
    m_polled.m_nDownloadSpeed = m_rate.Rate();
}

// ---- engine thread: fetching the metadata ----

void MagnetTask::OnTick() {
    if (GetState() != kTaskDownloading || !m_pManager) return;
    // First, so that connections that ended are gone before anything below
    // looks at the active set.
    m_pManager->ConnectCycle();
    Advance();
    RefreshPolledValues();
}

// A peer that comes while a table is being filled is asked at once, not
// up to a second later. The table itself is made on the tick only: the
// size it follows is the largest of all the peers there at that moment,
// not the first one to speak.
void MagnetTask::OnMetadataHandshake(MetadataConnection&) {
    if (GetState() == kTaskDownloading && m_pManager && !m_pieces.Empty()) AssignPieces();
}

void MagnetTask::Advance() {
    if (m_bSolo) ChooseSolo();
    std::vector<MetadataConnection*> trusted = TrustedConnections();
    int64_t size = -1;
    for (MetadataConnection* connection : trusted) size = std::max(size, connection->MetadataSize());
    // The size the table was built from is no longer announced by anyone
    // believed (its peers left or were caught lying): start again.
    if (!m_pieces.Empty() && std::none_of(trusted.begin(), trusted.end(), [&](MetadataConnection* c) {
            return c->MetadataSize() == m_pieces.Size();
        }))
        m_pieces.Clear();
    if (m_pieces.Empty() && size > 0) m_pieces.Create(size);
    AssignPieces();
}

std::vector<MetadataConnection*> MagnetTask::BelievedConnections() const {
    std::vector<MetadataConnection*> trusted;
    if (!m_pManager) return trusted;
    m_pManager->ForEachActiveSource([&](SourceRecord& source) {
        for (const auto& base : source.m_vecConnections) {
            auto* connection = static_cast<MetadataConnection*>(base.get());
            if (connection->State() == TorrentConnection::kEstablished && connection->RemoteUtMetadata() > 0 &&
                Fetchable(connection->MetadataSize()) && !connection->SizeDistrusted())
                trusted.push_back(connection);
        }
    });
    return trusted;
}

std::vector<MetadataConnection*> MagnetTask::TrustedConnections() const {
    std::vector<MetadataConnection*> trusted = BelievedConnections();
    if (!m_bSolo) return trusted;
    if (std::find(trusted.begin(), trusted.end(), m_pSolo) != trusted.end()) return {m_pSolo};
    return {};
}

void MagnetTask::ChooseSolo() {
    std::vector<MetadataConnection*> believed = BelievedConnections();
    if (std::find(believed.begin(), believed.end(), m_pSolo) != believed.end()) return;
    // A new source starts a table of its own.
    m_pSolo = believed.empty() ? nullptr : believed.front();
    m_pieces.Clear();
}

int64_t MagnetTask::TrustedSize() const {
    int64_t size = -1;
    for (MetadataConnection* connection : TrustedConnections()) size = std::max(size, connection->MetadataSize());
    return size;
}

void MagnetTask::AssignPieces() {
    if (m_pieces.Empty()) return;
    std::vector<int32_t> requests(static_cast<size_t>(m_pieces.Count()), 0);
    m_pManager->ForEachActiveSource([&](SourceRecord& source) {
        for (const auto& base : source.m_vecConnections) {
            int64_t piece = static_cast<MetadataConnection*>(base.get())->CurrentPiece();
            if (base->State() == TorrentConnection::kEstablished && piece >= 0 && piece < m_pieces.Count())
                ++requests[static_cast<size_t>(piece)];
        }
    });
    for (MetadataConnection* connection : TrustedConnections()) {
        if (connection->CurrentPiece() != -1 || connection->MetadataSize() != m_pieces.Size()) continue;
        int64_t piece = m_pieces.Pick(requests);
        if (piece < 0) break;
        connection->RequestMetadataPiece(piece);
        ++requests[static_cast<size_t>(piece)];
    }
}

void MagnetTask::OnMetadataData(MetadataConnection& from, int64_t piece, std::string_view bytes) {
    m_rate.Add(static_cast<int64_t>(bytes.size()));
    if (GetState() != kTaskDownloading || m_pieces.Empty()) return;
    // Only what a believed peer of the table's size sends goes in.
    if (from.SizeDistrusted() || from.MetadataSize() != m_pieces.Size() || (m_bSolo && &from != m_pSolo)) return;
    if (!m_pieces.Fill(piece, bytes)) return;
    if (!m_pieces.Complete()) {
        // A peer that just delivered a piece is asked for the next one at
        // once rather than on the next tick: metadata of several pieces
        // would otherwise take a second per round. Only after a piece that
        // was kept, so a peer sending what cannot be kept is asked no
        // faster than once a tick.
        AssignPieces();
        return;
    }
    // At once rather than on the next tick: the torrent can start a second earlier.
    WriteTorrent();
}

bool MagnetTask::WriteTorrent() {
    std::u16string written;
    switch (WriteTorrentFromMetadata(m_pieces.Slots(), m_announce.m_strInfoHash, m_link.m_vecTrackers,
                                     m_strTorrentFolder, m_strTorrentName, written)) {
    case kMetadataWritten:
        OnTorrentWritten(written);
        return true;
    case kMetadataWriteFailed:
        RefreshPolledValues();
        Fail(kErrorWriteFileFailed);
        return true;
    case kMetadataInvalidTorrent:
        DebugLog("magnet: the metadata matches the info hash but is no usable torrent");
        RefreshPolledValues();
        Fail(kErrorBtInvalidTorrentFile);
        return true;
    default:
        OnBadMetadata();
        return false;
    }
}

void MagnetTask::OnTorrentWritten(const std::u16string& name) {
    {
        ScopedLock lock(m_lock);
        m_strTorrentPath = Utf16ToUtf8Path(m_strTorrentDir + name);
        m_polled.m_strFileName = name;
    }
    RefreshPolledValues();
    if (ChangeState(kTaskDownloading, kTaskCompleted)) Target().Post(kTaskMsgRelease);
}

// The pieces do not hash to the info hash. Whoever announced the size they
// were built from is no longer believed, so the next table follows a size
// other peers announce. When nobody else announced one, the size may well
// be right and one peer's data wrong: from then on each table comes from
// one peer alone, and a peer whose own table fails is dropped.
void MagnetTask::OnBadMetadata() {
    int64_t size = m_pieces.Size();
    DebugLog("magnet: metadata of %lld bytes does not match the info hash", static_cast<long long>(size));
    m_pieces.Clear();
    if (m_bSolo) {
        std::vector<MetadataConnection*> solo = TrustedConnections();
        if (!solo.empty()) solo.front()->CloseForGood(kErrorBtInvalidMessage);
        m_pSolo = nullptr;
        return;
    }
    std::vector<MetadataConnection*> announcers;
    m_pManager->ForEachActiveSource([&](SourceRecord& source) {
        for (const auto& base : source.m_vecConnections) {
            auto* connection = static_cast<MetadataConnection*>(base.get());
            if (connection->MetadataSize() == size) announcers.push_back(connection);
        }
    });
    for (MetadataConnection* connection : announcers) connection->DistrustSize(true);
    if (!BelievedConnections().empty()) return;
    for (MetadataConnection* connection : announcers) connection->DistrustSize(false);
    m_bSolo = true;
    m_pSolo = nullptr;
}

// ---- connections ----

std::unique_ptr<TorrentConnection> MagnetTask::CreateConnection(SourceRecord& source) {
    if (source.m_nType != kSourcePeer) return nullptr;
    return std::make_unique<MetadataConnection>(EngineThread(), static_cast<MetadataConnectionHost*>(this),
                                                static_cast<PeerInfo*>(&source));
}

std::unique_ptr<TorrentConnection> MagnetTask::CreateIncomingConnection(PeerInfo& peer, std::unique_ptr<Stream> transport,
                                                                        const PeerHandshake& remote) {
    return std::make_unique<MetadataConnection>(EngineThread(), static_cast<MetadataConnectionHost*>(this), &peer,
                                                std::move(transport), remote);
}

bool MagnetTask::AcceptsIncoming() const {
    return GetState() == kTaskDownloading && m_pManager && m_pManager->EstablishedCount() < kMaxConnections;
}

std::unique_ptr<Stream> MagnetTask::CreateTransport(const PeerInfo& peer) {
    return CreatePeerTransport(EngineThread(), m_pListener, peer, nullptr);
}

void MagnetTask::OnTrackerPeers(Tracker*, const std::vector<TrackerPeer>& peers) {
    if (!m_pManager) return;
    for (const TrackerPeer& found : peers) {
        if (found.m_nPort == 0 || found.m_nAddress == 0) continue;
        auto peer = std::make_unique<PeerInfo>();
        peer->m_vecAddresses.push_back({ntohl(found.m_nAddress), found.m_nPort});
        peer->m_nAttemptLimit = 0;
        m_pManager->AddCandidate(std::move(peer));
    }
    m_pManager->ConnectCycle();
}

void MagnetTask::OnIncomingPeer(std::unique_ptr<Stream> transport, const PeerHandshake& remote, uint32_t address,
                                uint16_t port) {
    if (!m_pManager) return;
    auto peer = std::make_unique<PeerInfo>();
    peer->m_vecAddresses.push_back({address, port});
    peer->m_strText = remote.m_strPeerId;
    peer->m_nAttemptLimit = 0;
    m_pManager->Accept(std::move(peer), std::move(transport), remote);
}

}  // namespace quarvel
