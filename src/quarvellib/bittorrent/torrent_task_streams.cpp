// The torrent task's side of play-while-downloading: its stream set, the
// switch between the normal and the streaming picker, and the file table
// the streaming server serves from.
#include <utility>

#include "bittorrent/sha1.h"
#include "bittorrent/streaming_piece_picker.h"
#include "bittorrent/torrent_task.h"
#include "bittorrent/web_seed_connection.h"
#include "core/content_hash.h"

namespace quarvel {

// ---- application threads ----

int32_t TorrentTask::StreamOpen(int64_t start, int32_t window) {
    std::pair<int64_t, int32_t> request{start, window};
    return Target().Send(kTaskMsgStreamOpen, &request);
}

void TorrentTask::StreamRelease(int32_t stream) {
    {
        ScopedLock lock(m_lock);
        if (!m_pStreams) return;
        m_pStreams->Release(stream);
    }
    // A player that seeks drops its old stream as it opens the new one:
    // what the old one waited for need not hold up the new.
    Target().Post(kMsgStreamReleased);
}

// Without a stream set (the task is not running) no handle can be valid:
// the reader is told so rather than to wait for bytes that never come.
int32_t TorrentTask::StreamRead(int32_t stream, int64_t position, void* buffer, int32_t capacity) {
    ScopedLock lock(m_lock);
    if (!m_pStreams) return TaskStreamSet::kUnknownHandle;
    return m_pStreams->Read(stream, position, buffer, capacity);
}

int64_t TorrentTask::StreamQuery(int32_t stream) {
    ScopedLock lock(m_lock);
    if (!m_pStreams) return TaskStreamSet::kUnknownHandle;
    return m_pStreams->Query(stream);
}

bool TorrentTask::IsStreaming() {
    ScopedLock lock(m_lock);
    return m_bStreaming;
}

bool TorrentTask::GetStreamFile(int32_t file, StreamFile& out) {
    ScopedLock lock(m_lock);
    if (!m_pStreamInfo) {
        auto metainfo = std::make_shared<TorrentMetainfo>();
        if (!metainfo->Load(m_strTorrentPath)) return false;
        LoadFileTable(std::move(metainfo));
    }
    if (file < 0 || static_cast<size_t>(file) >= m_pStreamInfo->FileCount()) return false;
    auto index = static_cast<size_t>(file);
    out.m_nBase = m_pStreamInfo->FileOffset(index);
    out.m_nSize = m_pStreamInfo->FileLength(index);
    std::u16string_view path = m_pStreamInfo->FilePath(index);
    if (!path.empty() && path.front() == u'/') path.remove_prefix(1);
    out.m_strPath.assign(path);
    return true;
}

std::string TorrentTask::InfoHashText() {
    ScopedLock lock(m_lock);
    return m_strInfoHashText;
}

void TorrentTask::LoadFileTable(std::shared_ptr<const TorrentMetainfo> metainfo) {
    m_strInfoHashText = LowerHex(metainfo->InfoHash());
    m_pStreamInfo = std::move(metainfo);
}

// ---- engine thread ----

void TorrentTask::CreatePicker(bool streaming) {
    m_pPicker.reset();
    m_bPickerStreaming = streaming;
    if (streaming) {
        m_pPicker = std::make_unique<StreamingPiecePicker>(m_pCore->Pieces(), m_pCore->Layout(),
                                                           m_pCore->Files().WantedPieces(), *m_pStreams, *m_pManager,
                                                           [this] { StartWebSeeds(); });
        m_downloadRate = RateMeter(2000, 4);
    } else {
        m_pPicker = std::make_unique<NormalPiecePicker>(m_pCore->Pieces(), m_pCore->Layout(),
                                                        m_pCore->Files().WantedPieces(), *m_pManager);
        m_downloadRate = RateMeter(10000, 20);
    }
    m_pPicker->SetSoleSourcePieces(&m_pCore->SuspectPieces());
}

void TorrentTask::OnStreamingSwitch(bool streaming) {
    // Not running: the flag alone decides the picker at the next start.
    if (!m_pCore || !m_pManager || !m_pStreams) return;
    CreatePicker(streaming);
    m_downloadRate.Reset();
    WakeConnections();
}

int32_t TorrentTask::OpenStream(int64_t start, int32_t window) {
    int32_t handle;
    {
        ScopedLock lock(m_lock);
        handle = m_pStreams ? m_pStreams->Open(start, window) : 0;
    }
    if (handle != 0 && m_bPickerStreaming) RefocusConnections();
    return handle;
}

void TorrentTask::RefocusConnections() {
    // Peers answer requests in the order they came: those for bytes no
    // stream waits for go, so the waited-for blocks come first.
    if (!m_pPicker || !m_pManager) return;
    auto* picker = static_cast<StreamingPiecePicker*>(m_pPicker.get());
    std::vector<ByteRange> waited = picker->WindowRanges(false);
    if (!waited.empty())
        m_pManager->ForEachPeerConnection([&waited](PeerConnection& connection) {
            if (connection.State() == TorrentConnection::kEstablished) connection.CancelRequestsOutside(waited);
        });
    WakeConnections();
}

void TorrentTask::WakeConnections() {
    if (!m_pManager) return;
    m_pManager->ForEachPeerConnection([](PeerConnection& connection) {
        if (connection.State() == TorrentConnection::kEstablished) connection.AskForWork();
    });
    StartWebSeeds();
}

void TorrentTask::StartWebSeeds() {
    if (!m_pManager) return;
    m_pManager->ForEachActiveSource([](SourceRecord& source) {
        if (source.m_nType == kSourcePeer) return;
        for (auto& connection : source.m_vecConnections) {
            auto* seed = dynamic_cast<WebSeedConnection*>(connection.get());
            if (seed == nullptr) continue;
            if (seed->State() == TorrentConnection::kIdle)
                seed->Connect();
            else if (seed->State() != TorrentConnection::kClosed)
                seed->Poll();
        }
    });
}

const PieceLayout& TorrentTask::StreamLayout() const { return m_pCore->Layout(); }

bool TorrentTask::IsPieceReadable(int64_t piece) const { return m_pCore && m_pCore->HasVerified(piece); }

void TorrentTask::ReadForStream(int64_t offset, int64_t length,
                                std::function<void(int32_t error, std::string data)> done) {
    if (!m_pCore || length <= 0) return;
    m_pCore->ReadBlock(offset, length, std::string(static_cast<size_t>(length), '\0'), 0,
                       [done = std::move(done)](int32_t error, std::string buffer) { done(error, std::move(buffer)); });
}

}  // namespace quarvel
