/*
 * Runs one torrent's download on the engine thread, while application threads set options and read
 * polled figures under m_lock. OnStart loads the metainfo and starts the core, whose disk worker
 * checks the files first. OnFilesChecked then builds the peer manager, picker, choker, trackers,
 * DHT lookup and batch timer, and registers with the listener. Each tick applies the latest file
 * selection, switches between downloading and seeding, and republishes the figures. A stop drops
 * the network at once, then waits for the core's batch and sync (OnPiecesConfirmed or OnCoreError)
 * before FinishStop posts Release.
 */
#include "bittorrent/torrent_task.h"

#include <algorithm>

#include "bittorrent/dht_tracker.h"
#include "bittorrent/peer_id.h"
#include "bittorrent/peer_transport.h"
#include "bittorrent/peers_report.h"
#include "bittorrent/web_seed.h"
#include "bittorrent/web_seed_connection.h"
#include "core/debug_log.h"
#include "core/error_codes.h"
#include <arpa/inet.h>

#include "net/endpoint.h"
#include "net/network_settings.h"
#include "text/text.h"
#include "utp/utp_stream.h"

namespace quarvel {

// Only stores its inputs; nothing is loaded until OnStart. The listener and the DHT service are
// checked for null before every use.
TorrentTask::TorrentTask(NetworkThread* thread, std::string torrentPath, PeerListener* listener, DhtService* dht)
    : Task(thread, kTaskKindTorrent), m_strTorrentPath(std::move(torrentPath)), m_pListener(listener), m_pDht(dht) {}

// Release resets only what is still held, so it can follow an earlier Release.
TorrentTask::~TorrentTask() { Release(); }

// Stopping, start-requested, downloading and seeding all count as busy.
bool TorrentTask::IsIdle() const {
    int32_t state = GetState();
    return state == kTaskCreated || state == kTaskFailed || state == kTaskStopped;
}

// ---- application threads ----

void TorrentTask::Start() {
    {
        ScopedLock lock(m_lock);
        // Only a task that was never started starts at 0; after a Release the -1 it left stays
        // until a fresh check reports.
        if (GetState() == kTaskCreated) m_nCheckPermille = 0;
    }
    Task::Start();
}

void TorrentTask::SetSaveDirectory(const std::u16string& directory) {
    // The two folders exclude each other: setting one clears the other, and SaveFolder picks by
    // whether m_strBaseDir is empty.
    ScopedLock lock(m_lock);
    m_strSaveDir = directory;
    m_strBaseDir.clear();
}

void TorrentTask::SetBtDirectory(const std::u16string& base) {
    ScopedLock lock(m_lock);
    m_strBaseDir = base;
    m_strSaveDir.clear();
}

// Takes no lock; OnStart calls it under m_lock. Example: base "/dl/Movie/" with name "Movie" is
// trimmed to "/dl/Movie", ends in "/Movie", and gives "/dl/". Base "/dl/Other" comes back
// unchanged. Without metainfo the save folder is returned, which is empty when a base folder was
// set.
std::u16string TorrentTask::SaveFolder() const {
    if (m_strBaseDir.empty() || !m_pMetainfo) return m_strSaveDir;
    std::u16string base = m_strBaseDir;
    while (base.size() > 1 && base.back() == u'/') base.pop_back();
    // The size check keeps the index of the separator before the name in range; a lone "/" is
    // never trimmed away.
    const std::u16string& name = m_pMetainfo->Name();
    if (base.size() > name.size() && base.compare(base.size() - name.size(), name.size(), name) == 0 &&
        base[base.size() - name.size() - 1] == u'/')
        return base.substr(0, base.size() - name.size());
    return base;
}

void TorrentTask::OnRateLimitsChanged() {
    // Pushes the current limits into m_pLimits, the objects that CreatePeerTransport and
    // SetTaskLimits hand to the transports.
    m_pLimits->Download().SetLimit(GetDownloadLimit());
    m_pLimits->Upload().SetLimit(GetUploadLimit());
}

void TorrentTask::SetOption(int32_t option) {
    {
        ScopedLock lock(m_lock);
        // Kept under the lock so that OnFilesChecked can pick the picker's mode; the posted
        // message switches a picker that already exists.
        m_bStreaming = option != 0;
    }
    Target().Post(kMsgStreamingSwitch, nullptr, option != 0 ? 1 : 0);
}

std::string TorrentTask::GetPeersJson() {
    ScopedLock lock(m_lock);
    return m_strPeersJson;
}

int32_t TorrentTask::AddBtDataSource(const UrlDataSource& source) {
    // The handler reads the caller's string: nothing is allocated that a
    // send to a stopped thread would leave behind.
    return Target().Send(kMsgAddWebSeed, const_cast<std::string*>(&source.m_strUrl));
}

int64_t TorrentTask::GetFileDownloadedSize(int32_t file) {
    ScopedLock lock(m_lock);
    // Gives -1 for a file outside the table; values are the ones the last RefreshPolledValues
    // published.
    if (file < 0 || static_cast<size_t>(file) >= m_vecFileDone.size()) return -1;
    return m_vecFileDone[static_cast<size_t>(file)];
}

std::u16string TorrentTask::GetBtName() {
    ScopedLock lock(m_lock);
    return m_strName;
}

void TorrentTask::ClearFileSelection() {
    ScopedLock lock(m_lock);
    m_setSelected.clear();
}

void TorrentTask::SelectFile(int32_t file, bool selected) {
    ScopedLock lock(m_lock);
    // Negative indexes are ignored. OnTick picks up the change on its next run by comparing
    // against m_setApplied.
    if (file < 0) return;
    if (selected)
        m_setSelected.insert(file);
    else
        m_setSelected.erase(file);
}

void TorrentTask::AddTracker(const std::string& url) {
    ScopedLock lock(m_lock);
    // Read only in OnStart, so a tracker added after a start waits for the next start.
    m_vecExtraTrackers.push_back(url);
}

int64_t TorrentTask::GetUploadedSize() {
    ScopedLock lock(m_lock);
    return m_nUploaded;
}

int64_t TorrentTask::GetUploadSpeed() {
    ScopedLock lock(m_lock);
    return m_nUploadRate;
}

int32_t TorrentTask::GetPeerCount() {
    ScopedLock lock(m_lock);
    return m_nPeerCount;
}

int32_t TorrentTask::GetCheckPermille() {
    ScopedLock lock(m_lock);
    return m_nCheckPermille;
}

std::set<int32_t> TorrentTask::Selection() {
    ScopedLock lock(m_lock);
    return m_setSelected;
}

// ---- engine thread ----

int32_t TorrentTask::HandleControl(uint32_t message, void* param, int64_t value) {
    // Runs on the engine thread; only the stream-open and web-seed messages return anything but 0.
    switch (message) {
    case kTaskMsgStart:
        OnStart();
        return 0;
    case kTaskMsgStop:
        OnStop();
        return 0;
    case kTaskMsgRelease:
        Release();
        return 0;
    case kMsgStreamingSwitch:
        OnStreamingSwitch(value != 0);
        return 0;
    case kMsgStreamReleased:
        // A released stream frees the streaming picker to spread requests again.
        if (m_bPickerStreaming) RefocusConnections();
        return 0;
    case kTaskMsgStreamOpen: {
        auto* request = static_cast<const std::pair<int64_t, int32_t>*>(param);
        return OpenStream(request->first, request->second);
    }
    case kMsgAddWebSeed: {
        const auto* url = static_cast<const std::string*>(param);
        // Without a manager (before the check ends) the seed is only recorded, and OnStart hands
        // the recorded seeds to the next start.
        if (m_pManager) {
            AddWebSeed(*url);
            m_pManager->ConnectCycle();
        }
        ScopedLock lock(m_lock);
        m_vecDataSources.push_back(*url);
        // The index of this URL in the recorded list.
        return static_cast<int32_t>(m_vecDataSources.size()) - 1;
    }
    default:
        return 0;
    }
}

void TorrentTask::OnStart() {
    // A stop that ran before this message leaves a state other than start-requested, and the start
    // is dropped.
    if (GetState() != kTaskStartRequested) return;
    // A fresh peer id for every start.
    m_announce.m_strPeerId = GeneratePeerId();
    auto metainfo = std::make_shared<TorrentMetainfo>();
    if (!metainfo->Load(m_strTorrentPath)) return Fail(metainfo->GetError());
    m_pMetainfo = std::move(metainfo);
    m_announce.m_strInfoHash = m_pMetainfo->InfoHash();

    std::u16string saveDir;
    std::string resume;
    // Trackers and seeds from the metainfo, plus the ones added by the application, are copied
    // under the lock because application threads append to those lists.
    std::vector<std::string> trackers = m_pMetainfo->Trackers();
    std::vector<std::string> seeds = m_pMetainfo->UrlList();
    {
        ScopedLock lock(m_lock);
        m_strName = m_pMetainfo->Name();
        saveDir = SaveFolder();
        resume = m_strResumeData;
        // Snapshot of the selection that the core starts with, so the first tick sees no change.
        m_setApplied = m_setSelected;
        trackers.insert(trackers.end(), m_vecExtraTrackers.begin(), m_vecExtraTrackers.end());
        seeds.insert(seeds.end(), m_vecDataSources.begin(), m_vecDataSources.end());
    }
    // Kept until OnFilesChecked, because the manager and trackers do not exist before the check.
    m_vecPendingTrackers = std::move(trackers);
    m_vecPendingSeeds = std::move(seeds);

    m_pCore = std::make_unique<TorrentCore>(EngineThread(), static_cast<TorrentCoreListener*>(this));
    // A nonzero result is the error code.
    if (int32_t error = m_pCore->Start(*m_pMetainfo, Utf16ToUtf8Path(saveDir), resume, m_setApplied)) {
        // A core that did not start has no file table: nothing may read it.
        m_pCore.reset();
        return Fail(error);
    }
    {
        ScopedLock lock(m_lock);
        LoadFileTable(m_pMetainfo);
        // Created under m_lock because Release resets it under the same lock.
        m_pStreams = std::make_unique<TaskStreamSet>(EngineThread(), static_cast<StreamDataHost*>(this));
    }
    // The disk worker checks the files first (OnFilesChecked goes on); the
    // tick keeps the figures and the check's progress fresh meanwhile.
    m_pTick = std::make_unique<Timer>(EngineThread(), kTickMs, [this] { OnTick(); });
    m_pTick->Start();
    // Pollers get sizes and check progress at once instead of after the first tick.
    RefreshPolledValues();
}

void TorrentTask::OnFilesChecked() {
    // A stop during the check already moved the state away from start-requested.
    if (GetState() != kTaskStartRequested) return;  // stopped meanwhile: OnStop tears down
    // A resume record with pieces set makes UpdateAnnounce report the selected bytes done instead
    // of the verified bytes.
    m_bResumeHeldPieces = !m_pCore->Resume().NoneSet();
    if (m_pStreams) m_pStreams->OnPieceComplete();  // a reader may wait for pieces found on the disk
    m_pManager = std::make_unique<PeerConnectionManager>(static_cast<PeerConnectionManagerHost*>(this));
    if (PeerListener* listener = m_pListener)
        m_pManager->SetOwnEndpointTest(
            [listener](uint32_t address, uint16_t port) { return listener->IsOwnEndpoint(address, port); });
    bool streaming;
    {
        ScopedLock lock(m_lock);
        streaming = m_bStreaming;
    }
    // Uses the streaming flag as it is now; later switches arrive as kMsgStreamingSwitch.
    CreatePicker(streaming);
    for (const std::string& url : m_vecPendingSeeds) AddWebSeed(url);
    m_vecPendingSeeds.clear();
    // A new baseline, so the first rate counts only bytes received from here on.
    m_downloadRate.Reset();
    m_nLastDownloaded = m_pCore->DownloadedBytes();

    // ChangeState only moves from start-requested; if the state moved meanwhile, the stop is
    // completed here.
    if (!ChangeState(kTaskStartRequested, AllWantedConfirmed() ? kTaskSeeding : kTaskDownloading)) {
        // Stopped while setting up.
        FinishStop();
        return;
    }
    // The choker visits connections through the manager, which OnStop and Release reset while the
    // choker may still exist.
    m_pChoker = std::make_unique<Choker>(EngineThread(), kUploadSlots, [this](const auto& visit) {
        if (m_pManager) m_pManager->ForEachPeerConnection(visit);
    });
    m_pChoker->Start();
    UpdateAnnounce();
    std::set<std::string> seen;
    for (const std::string& url : m_vecPendingTrackers) {
        // A URL listed twice starts one tracker, e.g. the same announce URL in the metainfo and
        // among the extra trackers.
        if (!seen.insert(url).second) continue;
        m_vecTrackers.push_back(CreateTracker(EngineThread(), url, &m_announce, m_pListener, static_cast<TrackerOwner*>(this)));
        m_vecTrackers.back()->Start();
    }
    m_vecPendingTrackers.clear();
    // A private torrent (BEP 27) is never named to the DHT: its info-hash
    // is for its tracker's members only.
    if (m_pDht && !m_pMetainfo->IsPrivate()) {
        for (const TorrentNode& node : m_pMetainfo->Nodes())
            if (node.m_nPort > 0 && node.m_nPort <= 65535) m_pDht->AddNode(node.m_strHost, static_cast<uint16_t>(node.m_nPort));
        m_vecTrackers.push_back(std::make_unique<DhtTracker>(m_pDht, &m_announce, static_cast<TrackerOwner*>(this)));
        m_vecTrackers.back()->Start();
    }
    // Flushes the core's pending batch every kBatchMs.
    m_pBatchTimer = std::make_unique<Timer>(EngineThread(), kBatchMs, [this] {
        if (m_pCore) m_pCore->FlushBatch();
    });
    m_pBatchTimer->Start();
    if (m_pListener) {
        // Routes incoming handshakes naming this info-hash here; m_bRegistered makes the
        // unregistration happen once.
        m_pListener->RegisterTorrent(m_announce.m_strInfoHash, static_cast<IncomingPeerHandler*>(this));
        m_bRegistered = true;
    }
    m_pManager->ConnectCycle();
    RefreshPolledValues();
}

int32_t TorrentTask::AddWebSeed(const std::string& url) {
    // -1 before the check ends, when there is no manager yet.
    if (!m_pManager || !m_pMetainfo) return -1;
    return m_pManager->AddCandidate(std::make_unique<WebSeedSource>(url, *m_pMetainfo));
}

bool TorrentTask::AllWantedConfirmed() const { return m_pCore && m_pCore->AllWantedConfirmed(); }

void TorrentTask::OnTick() {
    // Selection copies under the lock; the core gets the new set only when it differs from the
    // applied one.
    std::set<int32_t> selection = Selection();
    if (selection != m_setApplied && m_pCore) {
        m_setApplied = selection;
        m_pCore->ApplySelection(selection);
    }
    // Works both ways: selecting more files while seeding sends the task back to downloading.
    if (GetState() == kTaskDownloading && AllWantedConfirmed())
        ChangeState(kTaskDownloading, kTaskSeeding);
    else if (GetState() == kTaskSeeding && !AllWantedConfirmed())
        ChangeState(kTaskSeeding, kTaskDownloading);
    if (m_pManager) m_pManager->ConnectCycle();
    if (m_pPicker) m_pPicker->Housekeeping();
    UpdateAnnounce();
    RefreshPolledValues();
}

void TorrentTask::UpdateAnnounce() {
    if (!m_pCore) return;
    // For example, a total of 1000 with 400 done announces left = 600; left is never below 0.
    int64_t downloaded = m_bResumeHeldPieces ? m_pCore->Files().SelectedBytesDone() : m_pCore->VerifiedBytes();
    m_announce.m_nDownloaded = downloaded;
    m_announce.m_nUploaded = m_pChoker ? m_pChoker->Uploaded() : 0;
    m_announce.m_nLeft = std::max<int64_t>(0, m_pMetainfo->TotalLength() - downloaded);
}

// Everything is computed outside the lock and published in one locked block, so a poller sees one
// consistent set of figures.
void TorrentTask::RefreshPolledValues() {
    if (!m_pCore || !m_pMetainfo) return;
    int64_t received = m_pCore->DownloadedBytes();
    // Only growth feeds the rate; a drop just moves the baseline.
    if (received > m_nLastDownloaded) m_downloadRate.Add(received - m_nLastDownloaded);
    m_nLastDownloaded = received;
    const FileProgress& files = m_pCore->Files();
    std::vector<int64_t> done(files.FileCount());
    int64_t selectedDone = 0;
    for (size_t i = 0; i < done.size(); ++i) {
        done[i] = files.CompletedBytes(static_cast<int64_t>(i));
        // The sum of completed bytes over the wanted files.
        if (files.IsWanted(i)) selectedDone += done[i];
    }
    // An empty selection means the whole torrent, so the verified bytes count; the per-file sum is
    // a lower bound for either figure.
    int64_t downloaded = m_setApplied.empty() ? m_pCore->VerifiedBytes() : files.SelectedBytesDone();
    downloaded = std::max(downloaded, selectedDone);
    std::string json = m_pManager ? BuildPeersReport(*m_pManager) : "[]";
    int32_t peers = 0;
    if (m_pManager)
        m_pManager->ForEachActiveSource([&](SourceRecord& source) {
            // Counts only established connections across all active sources.
            for (const auto& c : source.m_vecConnections)
                if (c->State() == TorrentConnection::kEstablished) ++peers;
        });
    ScopedLock lock(m_lock);
    m_polled.m_nTotalSize = m_pMetainfo->TotalLength();
    m_polled.m_nDownloadedSize = downloaded;
    m_polled.m_nDownloadSpeed = m_downloadRate.Rate();
    m_polled.m_nBlockSize = m_pMetainfo->PieceLength();
    m_polled.m_strBitfield = m_pCore->Pieces().Have().Bytes();
    m_polled.m_strResumeData = m_pCore->ResumeRecordText();
    m_nCheckPermille = m_pCore->CheckPermille();
    m_vecFileDone = std::move(done);
    m_strPeersJson = std::move(json);
    // Uploaded keeps its last value once the choker is gone, while the rate falls to 0.
    m_nUploaded = m_pChoker ? m_pChoker->Uploaded() : m_nUploaded;
    m_nUploadRate = m_pChoker ? m_pChoker->UploadRate() : 0;
    m_nPeerCount = peers;
}

void TorrentTask::OnStop() {
    int32_t state = GetState();
    // A failed task or one already stopping ignores the request.
    if (state == kTaskFailed || state == kTaskStopping) return;
    // A task not yet downloading or seeding (created, or still checking) has no network or pending
    // writes and stops at once.
    if (state != kTaskDownloading && state != kTaskSeeding) {
        SetState(kTaskStopped);
        Release();
        return;
    }
    // The network goes at once; verified pieces still reach the resume
    // record (synced) before the task counts as stopped.
    SetState(kTaskStopping);
    if (m_bRegistered && m_pListener) m_pListener->UnregisterTorrent(m_announce.m_strInfoHash);
    m_bRegistered = false;
    m_pTick.reset();
    m_pBatchTimer.reset();
    for (auto& tracker : m_vecTrackers) tracker->Stop();
    m_vecTrackers.clear();
    if (m_pChoker) m_pChoker->Stop();
    m_pManager.reset();
    m_pPicker.reset();
    // If a sync is running or the batch is not empty, OnPiecesConfirmed or OnCoreError finishes
    // the stop later.
    if (m_pCore) m_pCore->FlushBatch();
    if (!m_pCore || (!m_pCore->IsSyncing() && m_pCore->BatchSize() == 0)) FinishStop();
}

void TorrentTask::FinishStop() {
    // The last refresh runs before the core stops, so pollers keep the final resume data and
    // bitfield.
    RefreshPolledValues();
    if (m_pCore) m_pCore->Stop();
    SetState(kTaskStopped);
    // Release is posted instead of called, so the teardown runs after the current handler returns.
    Target().Post(kTaskMsgRelease);
}

// Keeps the objects until the posted Release; the state turns to failed only after the error is
// set.
void TorrentTask::Fail(int32_t code) {
    if (m_pChoker) m_pChoker->StopUnchoking();
    for (auto& tracker : m_vecTrackers) tracker->Stop();
    RefreshPolledValues();
    if (m_pCore) m_pCore->Stop();
    SetError(code);
    Target().Post(kTaskMsgRelease);
    SetState(kTaskFailed);
}

// Order matters: registration and timers first, then network objects, the picker before the
// streams whose ranges it reads, and the core last.
void TorrentTask::Release() {
    if (m_bRegistered && m_pListener) m_pListener->UnregisterTorrent(m_announce.m_strInfoHash);
    m_bRegistered = false;
    m_pTick.reset();
    m_pBatchTimer.reset();
    m_vecTrackers.clear();
    m_pManager.reset();
    m_pChoker.reset();
    m_pPicker.reset();  // it reads the streams' wanted ranges
    {
        ScopedLock lock(m_lock);
        m_pStreams.reset();
        // -1 tells pollers that no check is running.
        m_nCheckPermille = -1;
    }
    m_pCore.reset();
}

// ---- connections ----

std::unique_ptr<Stream> TorrentTask::CreateTransport(const PeerInfo& peer) {
    // The transport is limited by this task's rate limits.
    return CreatePeerTransport(EngineThread(), m_pListener, peer, m_pLimits);
}

void TorrentTask::OnPeerEstablished(PeerConnection& connection) {
    uint32_t address = connection.Peer().Address();
    // A peer whose address was banned earlier is closed once its handshake completes.
    if (m_pManager && m_pManager->IsBanned(address)) connection.CloseForGood(kErrorBtInvalidMessage);
}

bool TorrentTask::HasFreeUploadSlot() { return m_pChoker && m_pChoker->TakeFreeSlot(); }

void TorrentTask::OnPayloadUploaded(int64_t bytes) {
    if (m_pChoker) m_pChoker->AddUploaded(bytes);
}

std::unique_ptr<TorrentConnection> TorrentTask::CreateConnection(SourceRecord& source) {
    // Once everything wanted is confirmed, new peer connections start as a seed and web seeds are
    // not opened.
    bool seed = AllWantedConfirmed();
    switch (source.m_nType) {
    case kSourcePeer:
        return std::make_unique<PeerConnection>(EngineThread(), static_cast<PeerConnectionHost*>(this), static_cast<PeerInfo*>(&source), seed);
    case kSourceHttpSeed:
    case kSourceHttpsSeed:
    case kSourceFtpSeed:
    case kSourceMultiFileSeed:
    case kSourceHttpuSeed:
        if (seed) return nullptr;  // nothing to fetch
        return std::make_unique<WebSeedConnection>(EngineThread(), static_cast<PeerConnectionHost*>(this), static_cast<WebSeedSource*>(&source));
    default:
        return nullptr;
    }
}

std::unique_ptr<TorrentConnection> TorrentTask::CreateIncomingConnection(PeerInfo& peer,
                                                                         std::unique_ptr<Stream> transport,
                                                                         const PeerHandshake& remote) {
    return std::make_unique<PeerConnection>(EngineThread(), static_cast<PeerConnectionHost*>(this), &peer, std::move(transport), remote,
                                            AllWantedConfirmed());
}

void TorrentTask::OnIncomingPeer(std::unique_ptr<Stream> transport, const PeerHandshake& remote, uint32_t address,
                                 uint16_t port) {
    if (!m_pManager) return;
    // The listener made the stream before the handshake named its task.
    auto* limited = dynamic_cast<RateLimitedStream*>(transport.get());
    if (limited) limited->SetTaskLimits(m_pLimits);
    auto peer = std::make_unique<PeerInfo>();
    peer->m_bOverUtp = limited && dynamic_cast<UtpStream*>(limited->Inner()) != nullptr;
    peer->m_vecAddresses.push_back({address, port});
    peer->m_strText = remote.m_strPeerId;
    peer->m_bExtensionProtocol = remote.Extension();
    peer->m_bFastExtension = remote.Fast();
    peer->m_nAttemptLimit = 0;
    m_pManager->Accept(std::move(peer), std::move(transport), remote);
}

void TorrentTask::OnTrackerPeers(Tracker*, const std::vector<TrackerPeer>& peers) {
    if (!m_pManager) return;
    for (const TrackerPeer& found : peers) {
        // Entries with port 0 or address 0 are skipped; addresses are converted with ntohl, and a
        // local address is kept as a second address to try.
        if (found.m_nPort == 0 || found.m_nAddress == 0) continue;
        auto peer = std::make_unique<PeerInfo>();
        peer->m_vecAddresses.push_back({ntohl(found.m_nAddress), found.m_nPort});
        if (found.m_nLocalAddress != 0 && found.m_nLocalPort != 0)
            peer->m_vecAddresses.push_back({ntohl(found.m_nLocalAddress), found.m_nLocalPort});
        m_pManager->AddCandidate(std::move(peer));
    }
    // Tracker peers are connected right away, unlike PEX peers, which wait for the tick.
    m_pManager->ConnectCycle();
}

// Peers another peer told us of: candidates like a tracker's, connected on
// the next tick (not from inside the connection that is reading them).
void TorrentTask::OnPexPeers(const std::vector<PexPeer>& peers) {
    if (!m_pManager) return;
    for (const PexPeer& found : peers) {
        if (found.m_address.m_nPort == 0 || found.m_address.m_nAddress == 0) continue;
        auto peer = std::make_unique<PeerInfo>();
        peer->m_vecAddresses.push_back(found.m_address);
        peer->m_nPexFlags = found.m_nFlags;
        m_pManager->AddCandidate(std::move(peer));
    }
}

// ---- the core's events ----

void TorrentTask::OnPieceVerified(int64_t piece) {
    // Wakes stream readers, then sends HAVE to established connections only.
    if (m_pStreams) m_pStreams->OnPieceComplete();
    if (!m_pManager) return;
    m_pManager->ForEachPeerConnection([piece](PeerConnection& connection) {
        if (connection.State() == TorrentConnection::kEstablished) connection.SendHave(piece);
    });
}

void TorrentTask::OnPieceFailed(int64_t piece, const std::set<std::string>& contributors) {
    DebugLog("piece %lld failed verification (%zu senders)", static_cast<long long>(piece), contributors.size());
}

// Only sources proven to have lied: a peer's address is banned (its
// connection may be gone by now; the name holds the address), a web seed
// is closed for good.
void TorrentTask::OnBadSenders(const std::set<std::string>& senders) {
    if (!m_pManager) return;
    for (const std::string& sender : senders) {
        // A peer key is 'P' followed by 6 bytes; bytes 1..4 are folded most significant first, so
        // the bytes 10, 0, 0, 1 give 0x0A000001.
        if (sender.size() == 7 && sender[0] == 'P') {
            uint32_t address = 0;
            for (size_t i = 1; i < 5; ++i) address = address << 8 | static_cast<unsigned char>(sender[i]);
            m_pManager->Ban(address, kErrorBtInvalidMessage);
        } else if (sender.size() > 1 && sender[0] == 'W') {
            SourceRecord* source = m_pManager->FindActiveByKey(sender.substr(1));
            // A 'W' key names a web seed; a key that resolves to a peer is skipped here.
            if (source == nullptr || source->m_nType == kSourcePeer) continue;
            DebugLog("web seed %s sent bad data", sender.c_str() + 1);
            for (auto& connection : source->m_vecConnections) connection->CloseForGood(kErrorBtInvalidMessage);
        }
    }
}

// Also finishes a pending stop: every confirmation during stopping flushes again and stops once no
// sync or batch is left.
void TorrentTask::OnPiecesConfirmed(const std::vector<int64_t>&) {
    // Complete the moment the last wanted piece is on the disk, not on the next tick.
    if (GetState() == kTaskDownloading && AllWantedConfirmed()) {
        RefreshPolledValues();
        ChangeState(kTaskDownloading, kTaskSeeding);
        return;
    }
    if (GetState() != kTaskStopping) return;
    m_pCore->FlushBatch();
    if (!m_pCore->IsSyncing() && m_pCore->BatchSize() == 0) FinishStop();
}

void TorrentTask::OnCoreError(int32_t code) {
    DebugLog("torrent %s: disk error %d", m_strTorrentPath.c_str(), code);
    // During a stop the error is recorded but the stop completes normally; otherwise the task
    // fails.
    if (GetState() == kTaskStopping) {
        SetError(code);
        FinishStop();
        return;
    }
    Fail(code);
}

}  // namespace quarvel
