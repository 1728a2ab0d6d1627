#include "url/url_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/debug_log.h"
#include "core/engine_settings.h"
#include "core/error_codes.h"
#include "url/source_connection_factory.h"
#include "url/url.h"

namespace quarvel {

UrlDownload::UrlDownload(NetworkThread* thread, UrlDownloadListener* listener)
    : m_pThread(thread), m_pListener(listener), m_pCleanup(std::make_unique<ClosureTarget>(thread)) {}

UrlDownload::~UrlDownload() {
    StopConnections();
    m_graveyard.clear();
    m_pFlushTimer.reset();
    m_pWriterTimer.reset();
    // What the disk thread still holds is written out and closed there; no
    // one waits for it here, on the engine thread.
    FileWriter::Abandon(std::move(m_pWriter));
    FileWriter::Abandon(std::move(m_pRestartWriter));
    ChecksumCheck::Retire(std::move(m_pCheck));
}

int32_t UrlDownload::AddSource(const UrlDataSource& data) {
    for (size_t i = 0; i < m_sources.size(); ++i)
        if (m_sources[i]->m_original.m_strUrl == data.m_strUrl) return static_cast<int32_t>(i);
    auto source = std::make_unique<UrlSource>();
    source->m_original = source->m_current = data;
    source->m_nProtocol = UrlSource::ProtocolOf(data.m_strUrl);
    m_sources.push_back(std::move(source));
    if (m_nPhase == kRunning) ConnectMore();
    return static_cast<int32_t>(m_sources.size() - 1);
}

void UrlDownload::SetPhase(Phase phase) {
    if (phase == m_nPhase) return;
    DebugLog("url download %p: phase %d -> %d", static_cast<void*>(this), m_nPhase, phase);
    m_nPhase = phase;
}

// ---- start ----

int32_t UrlDownload::Begin(const UrlDownloadSetup& setup) {
    m_nMaxConnections = std::max(1, setup.m_nMaxConnections);
    m_checksum = setup.m_checksum;
    m_pLimits = setup.m_pLimits;
    m_nDeclaredSize = setup.m_nDeclaredSize > 0 ? setup.m_nDeclaredSize : -1;
    m_pPieceDigests = setup.m_pPieceDigests && setup.m_pPieceDigests->IsSet() && m_nDeclaredSize > 0
                          ? setup.m_pPieceDigests
                          : nullptr;
    if (m_pPieceDigests) m_vecPieceSources.assign(m_pPieceDigests->m_vecDigests.size(), {});
    int32_t error = setup.m_strResumeData.empty() ? BeginFresh(setup) : BeginResume(setup);
    if (error != 0) return error;
    for (const UrlDataSource& mirror : setup.m_vecMirrors) AddSource(mirror);
    if (m_nPhase != kIdle) return 0;
    if (m_layout.TotalLength() > 0) {
        if (int32_t full = m_name.CheckRoom(m_layout.TotalLength())) return full;
    }
    SetPhase(kRunning);
    StartTimers();
    ConnectMore();
    if (m_connections.empty() && m_nPhase == kRunning) {
        SetPhase(kEnded);
        return m_nLastError ? m_nLastError : kErrorNotSupportedProtocol;
    }
    return 0;
}

int32_t UrlDownload::BeginFresh(const UrlDownloadSetup& setup) {
    if (!IsValidUrl(setup.m_primary.m_strUrl)) return kErrorInvalidUrl;
    m_layout = PieceLayout::ForUrl(-1);
    m_pieces.Reset(m_layout);
    m_record = ResumeRecord();
    m_record.m_primary = setup.m_primary;
    m_record.m_strChecksum = m_checksum.Text();
    // A declared size holds from the first answer on: a server with another
    // file is dropped before any of its bytes are taken.
    if (m_nDeclaredSize > 0) SetSize(m_nDeclaredSize);
    m_name.SetDirectory(setup.m_strDirectory);
    if (!setup.m_strFileName.empty())
        m_name.SetName(setup.m_strFileName, true);
    else
        m_name.SetName(FileNameFromUrl(setup.m_primary.m_strUrl), false);
    AddSource(setup.m_primary);
    return 0;
}

int32_t UrlDownload::BeginResume(const UrlDownloadSetup& setup) {
    ResumeRecord record;
    if (!record.Parse(setup.m_strResumeData)) return kErrorInvalidConfigFile;
    if (!IsValidUrl(record.m_primary.m_strUrl)) return kErrorInvalidUrl;
    // The record may come from a file anyone could write: one for another
    // URL, or naming a file outside this task's folder, is not ours to go on.
    bool otherSize = m_nDeclaredSize > 0 && record.m_nTotalSize >= 0 && record.m_nTotalSize != m_nDeclaredSize;
    if (!record.BelongsTo(setup.m_primary.m_strUrl, setup.m_strDirectory) || otherSize) {
        DebugLog("url download %p: resume record of another download, starting afresh", static_cast<void*>(this));
        return BeginFresh(setup);
    }
    // Only the progress is taken from it: what is sent, and to whom, is what
    // this task was given (no mirrors the record merely names).
    record.m_primary = setup.m_primary;
    record.m_mirrors.clear();
    m_record = record;
    // A download that was to be verified still is (Parse checked the text).
    if (!m_checksum.IsSet()) ExpectedChecksum::Parse(record.m_strChecksum, m_checksum);
    m_record.m_strChecksum = m_checksum.Text();
    if (record.m_nTotalSize < 0 && m_nDeclaredSize > 0) {
        record.m_nTotalSize = m_nDeclaredSize;
        m_record.m_nTotalSize = m_nDeclaredSize;
    }
    m_layout = PieceLayout::ForUrl(record.m_nTotalSize);
    m_pieces.Reset(m_layout);
    std::u16string path = record.m_strPath;
    bool restored = false;
    if (record.m_nTotalSize >= 0 && !path.empty() && PathExists(path)) {
        // A server that cannot resume means starting over from byte zero.
        if (record.m_nRangeSupport == kRangesSupported && !record.m_strBitfield.empty() &&
            !m_pieces.Restore(record.m_strBitfield))
            return kErrorInvalidConfigFile;
        std::u16string full = path;
        if (full.size() > 4 && full.compare(full.size() - 4, 4, u".tmp") == 0) full.resize(full.size() - 4);
        size_t slash = full.rfind(u'/');
        m_name.SetDirectory(slash == std::u16string::npos ? std::u16string() : full.substr(0, slash + 1));
        m_name.SetName(slash == std::u16string::npos ? full : full.substr(slash + 1), true);
        restored = true;
    }
    if (!restored) {
        m_name.SetDirectory(setup.m_strDirectory);
        if (!setup.m_strFileName.empty())
            m_name.SetName(setup.m_strFileName, true);
        else
            m_name.SetName(FileNameFromUrl(record.m_primary.m_strUrl), false);
    }
    for (int64_t piece = 0; piece < m_layout.PieceCount(); ++piece)
        if (m_pieces.HasPiece(piece))
            m_received.Add(m_layout.PieceOffset(piece), m_layout.PieceOffset(piece) + m_layout.PieceSize(piece));

    DebugLog("url download %p: resuming %lld bytes of %lld (ranges %d)", static_cast<void*>(this),
             static_cast<long long>(m_pieces.BytesDone()), static_cast<long long>(record.m_nTotalSize),
             record.m_nRangeSupport);
    int32_t primary = AddSource(setup.m_primary);
    m_sources[primary]->m_nFileLength = record.m_nTotalSize;
    if (record.m_nRangeSupport != kRangesUnknown) m_sources[primary]->m_nRangeSupport = record.m_nRangeSupport;

    if (record.m_nTotalSize >= 0 && m_pieces.MissingPieces() == 0) {
        // Everything is on disk already: finalise without a connection.
        if (m_pieces.BytesDone() > 0) {
            if (int32_t error = EnsureWriter()) return error;
        }
        Complete();
        return 0;
    }
    if (m_pieces.BytesDone() > 0) {
        if (int32_t error = EnsureWriter()) return error;
    }
    return 0;
}

void UrlDownload::StartTimers() {
    m_pFlushTimer = std::make_unique<Timer>(m_pThread, 5000, [this] { SyncCompletedPieces(); });
    m_pWriterTimer = std::make_unique<Timer>(m_pThread, 3000, [this] {
        if (m_pWriter) m_pWriter->Flush();
    });
    m_pFlushTimer->Start();
    m_pWriterTimer->Start();
}

// ---- connections ----

bool UrlDownload::MayTakeConnection(const UrlSource& source) const {
    if (source.m_nFailures > 0 || source.m_nProtocol == kProtocolUnknown) return false;
    if (m_layout.TotalLength() < 0) return source.m_nActiveConnections == 0;
    switch (source.m_nRangeSupport) {
    case kRangesSupported: return true;
    case kRangesUnsupported: return source.m_nActiveConnections == 0;
    default: return source.m_nActiveConnections < 2;
    }
}

void UrlDownload::ConnectMore() {
    if (m_nPhase != kRunning || m_pRestartWriter) return;
    for (auto& source : m_sources) {
        if (static_cast<int32_t>(m_connections.size()) >= m_nMaxConnections) return;
        if (!MayTakeConnection(*source)) continue;
        int64_t position = 0;
        int64_t total = m_layout.TotalLength();
        if (total >= 0 && m_received.Covered() >= total) return;  // all there, or on its way to the disk
        if (source->m_nRangeSupport == kRangesUnsupported) {
            // Only a read from byte zero works there.
            if (m_received.Covered() > 0) {
                bool another = std::any_of(m_sources.begin(), m_sources.end(), [](const auto& s) {
                    return s->m_nRangeSupport == kRangesSupported && s->m_nFailures == 0;
                });
                if (another && total >= 0) continue;
                if (!MayRestart(*source)) continue;
                if (!RestartWithoutRanges()) return;
            }
        } else if (total >= 0) {
            std::optional<int64_t> next =
                RangeScheduler(m_layout.BlockLength()).NextRange(m_received, total, -1, OtherPositions(nullptr));
            if (!next) return;
            position = *next;
        }
        OpenConnection(source.get(), position);
    }
}

bool UrlDownload::MayRestart(UrlSource& source) {
    // A server that always cuts the body early would otherwise be fetched
    // from zero for ever: a restart counts as a failed attempt unless the
    // one before it got further than any earlier one.
    int64_t reached = m_received.Covered();
    if (reached > source.m_nRestartReach) {
        source.m_nRestartReach = reached;
        source.m_nFruitlessRestarts = 0;
        return true;
    }
    if (++source.m_nFruitlessRestarts <= EngineSettings::Instance().RetryTimes()) return true;
    DebugLog("url download %p: giving up a source that never gets past %lld bytes", static_cast<void*>(this),
             static_cast<long long>(source.m_nRestartReach));
    source.m_nFailures++;
    if (m_nLastError == 0 || m_nLastError == kErrorHttpPartialContentNotSupported) m_nLastError = kErrorConnectionClosed;
    return false;
}

SourceConnection* UrlDownload::OpenConnection(UrlSource* source, int64_t position) {
    ConnectionPtr connection = CreateSourceConnection(m_pThread, source, this);
    if (!connection) {
        source->m_nFailures++;
        m_nLastError = kErrorNotSupportedProtocol;
        return nullptr;
    }
    SourceConnection* raw = connection.get();
    source->m_nActiveConnections++;
    m_connections.push_back(std::move(connection));
    DebugLog("url download %p: connection %p for %s at %lld", static_cast<void*>(this), static_cast<void*>(raw),
             source->m_current.m_strUrl.c_str(), static_cast<long long>(position));
    raw->Start(position);
    return raw;
}

std::vector<int64_t> UrlDownload::OtherPositions(const SourceConnection* self, bool answeredOnly) const {
    std::vector<int64_t> positions;
    for (const auto& connection : m_connections)
        if (connection.get() != self && (!answeredOnly || connection->HasResponse()))
            positions.push_back(connection->Position());
    return positions;
}

void UrlDownload::RemoveConnection(SourceConnection* connection) {
    auto it = std::find_if(m_connections.begin(), m_connections.end(),
                           [&](const ConnectionPtr& c) { return c.get() == connection; });
    if (it == m_connections.end()) return;
    connection->Stop();
    connection->Source()->m_nActiveConnections--;
    // The connection may be inside its own callback: destroy it later.
    m_graveyard.push_back(std::move(*it));
    m_connections.erase(it);
    auto alive = m_life.Watch();
    m_pCleanup->RunAsync([this, alive] {
        if (!alive.expired()) m_graveyard.clear();
    });
}

void UrlDownload::DropSource(UrlSource* source, int32_t error) {
    DebugLog("url download %p: dropping %s: %d", static_cast<void*>(this), source->m_current.m_strUrl.c_str(), error);
    source->m_nFailures++;
    m_nLastError = error;
    std::vector<SourceConnection*> doomed;
    for (const auto& connection : m_connections)
        if (connection->Source() == source) doomed.push_back(connection.get());
    for (SourceConnection* connection : doomed) RemoveConnection(connection);
    ConnectMore();
    if (m_connections.empty() && m_nPhase == kRunning && !m_pRestartWriter) Fail(error);
}

void UrlDownload::StopConnections() {
    for (auto& connection : m_connections) {
        connection->Stop();
        connection->Source()->m_nActiveConnections--;
        m_graveyard.push_back(std::move(connection));
    }
    m_connections.clear();
}

bool UrlDownload::RestartWithoutRanges() {
    DebugLog("url download %p: source cannot resume, starting over", static_cast<void*>(this));
    m_received.Clear();
    m_pieces.Reset(m_layout);
    m_mapWrittenPerPiece.clear();
    m_writtenPieces.clear();
    if (!m_pWriter) return true;
    // Writes still in flight land, on the disk thread, before the file is
    // opened again empty; what they report no longer counts. Connections
    // wait for the close's answer.
    m_pRestartWriter = std::move(m_pWriter);
    m_pRestartWriter->DetachListener();
    m_pRestartWriter->CloseAsync(-1, [this](int32_t) {
        m_pRestartWriter.reset();
        ConnectMore();
        if (m_connections.empty() && m_nPhase == kRunning) Fail(m_nLastError);
    });
    return false;
}

// ---- connection callbacks ----

void UrlDownload::OnConnectionResponse(SourceConnection* connection, int64_t length) {
    if (m_nPhase != kRunning) return;
    int64_t total = m_layout.TotalLength();
    if (total < 0 && length > 0) {
        if (int32_t error = m_name.CheckRoom(length)) {
            Fail(error);
            return;
        }
        SetSize(length);
    } else if (total < 0 && length == 0) {
        // An empty file ends like any other: written as the temporary file
        // and renamed to the first free name, never over an existing one.
        SetSize(0);
        Complete();
        return;
    } else if (total >= 0 && length >= 0 && length != total) {
        // This source now serves another file than the size says: none of
        // its bytes may go into this one. Other sources may still agree.
        DropSource(connection->Source(), kErrorFileSizeNotMatch);
        return;
    }
    if (m_record.m_nRangeSupport == kRangesUnknown && connection->Source()->m_nRangeSupport != kRangesUnknown)
        m_record.m_nRangeSupport = connection->Source()->m_nRangeSupport;
    ConnectMore();
}

void UrlDownload::SetSize(int64_t size) {
    m_layout = PieceLayout::ForUrl(size);
    m_pieces.Reset(m_layout);
    m_record.m_nTotalSize = size;
}

size_t UrlDownload::Acceptable(SourceConnection* connection, int64_t offset, size_t length) {
    if (m_nPhase != kRunning) return 0;
    int64_t total = m_layout.TotalLength();
    if (total >= 0) {
        // Only connections the server has answered stop this one: a request
        // still on its way may yet be refused its range.
        int64_t limit = RangeScheduler::ReadLimit(m_received, total, offset, OtherPositions(connection, true));
        length = static_cast<size_t>(std::clamp<int64_t>(limit - offset, 0, static_cast<int64_t>(length)));
    }
    if (length == 0) return 0;
    if (int32_t error = EnsureWriter()) {
        Fail(error);
        return 0;
    }
    return length;
}

void UrlDownload::Accepted(SourceConnection* connection, int64_t offset, size_t length) {
    if (m_pPieceDigests) {
        // Who delivered which piece, so a bad piece points at its source.
        int64_t pieceLength = m_pPieceDigests->m_nLength;
        int64_t last = std::min<int64_t>((offset + static_cast<int64_t>(length) - 1) / pieceLength,
                                         static_cast<int64_t>(m_vecPieceSources.size()) - 1);
        for (int64_t piece = offset / pieceLength; piece <= last; ++piece) {
            auto& sources = m_vecPieceSources[static_cast<size_t>(piece)];
            if (std::find(sources.begin(), sources.end(), connection->Source()) == sources.end())
                sources.push_back(connection->Source());
        }
    }
    m_received.Add(offset, offset + static_cast<int64_t>(length));
    m_nReceived += static_cast<int64_t>(length);
    m_rate.Add(static_cast<int64_t>(length));
    int64_t total = m_layout.TotalLength();
    // Every byte has arrived: no need to wait for the timers.
    if (total >= 0 && m_received.Covered() >= total) m_pWriter->Flush();
}

size_t UrlDownload::OnConnectionData(SourceConnection* connection, int64_t offset, const char* data,
                                     size_t length) {
    size_t accepted = Acceptable(connection, offset, length);
    if (accepted == 0) return 0;
    m_pWriter->Write(offset, data, accepted);
    Accepted(connection, offset, accepted);
    return accepted;
}

bool UrlDownload::ReserveData(SourceConnection* connection, int64_t offset, size_t wanted, char*& room,
                              size_t& granted) {
    granted = 0;
    size_t accepted = Acceptable(connection, offset, wanted);
    if (accepted > 0) room = m_pWriter->Reserve(offset, accepted, granted);
    return true;
}

void UrlDownload::CommitData(SourceConnection* connection, int64_t offset, size_t length) {
    m_pWriter->Commit(offset, length);
    Accepted(connection, offset, length);
}

SourceConnectionOwner::SpliceResult UrlDownload::SpliceData(SourceConnection* connection, int64_t offset,
                                                            size_t wanted, Stream& from, size_t& moved) {
    moved = 0;
    // Cut at the range's end like every other path: what a server sends
    // past it stays in the socket.
    size_t accepted = Acceptable(connection, offset, wanted);
    if (accepted == 0) return kSpliceRangeDone;
    switch (m_pWriter->Splice(from, offset, accepted, moved)) {
    case FileWriter::kSpliceUnavailable:
        return kSpliceUnavailable;
    case Stream::kWouldBlock:
        return kSpliceWouldBlock;
    case Stream::kFailed:
        return kSpliceFailed;
    default:
        break;
    }
    if (moved == 0) return kSpliceEnd;
    Accepted(connection, offset, moved);
    return kSpliceMoved;
}

void UrlDownload::OnConnectionRangeDone(SourceConnection* connection) {
    if (m_nPhase != kRunning) return;
    int64_t total = m_layout.TotalLength();
    std::optional<int64_t> next;
    if (total >= 0 && connection->Source()->m_nRangeSupport != kRangesUnsupported)
        next = RangeScheduler(m_layout.BlockLength())
                   .NextRange(m_received, total, connection->Position(), OtherPositions(connection));
    if (next) {
        connection->Start(*next);
        return;
    }
    RemoveConnection(connection);
}

void UrlDownload::OnConnectionNameSuggested(SourceConnection*, const std::u16string& name) {
    m_name.SetName(name, false);
}

void UrlDownload::OnConnectionDigest(SourceConnection*, const ExpectedChecksum& digest) {
    if (m_checksum.IsSet() || m_nPhase != kRunning) return;
    DebugLog("url download %p: the server states %s", static_cast<void*>(this), digest.Text().c_str());
    m_checksum = digest;
    m_record.m_strChecksum = m_checksum.Text();
}

void UrlDownload::OnConnectionFinished(SourceConnection* connection, int32_t error) {
    if (m_nPhase != kRunning) return;
    UrlSource* source = connection->Source();
    int64_t position = connection->Position();
    // A connection handing its source back for a restart from zero keeps
    // the error that cut it short.
    int32_t cause = error == kErrorHttpPartialContentNotSupported && connection->GetError() != 0
                        ? connection->GetError()
                        : error;
    if (error == 0) {
        if (m_layout.TotalLength() < 0) {
            // A body of unknown size ended: it was the whole file.
            RemoveConnection(connection);
            Complete();
            return;
        }
        OnConnectionRangeDone(connection);
        return;
    }
    RemoveConnection(connection);
    if (m_layout.TotalLength() >= 0 && m_received.Covered() >= m_layout.TotalLength()) {
        // Nothing is missing any more; the disk finishes the job.
        SyncCompletedPieces();
        return;
    }
    if (error == kErrorHttpRedirection3xx && source->m_nProtocol != kProtocolHttp &&
        source->m_nProtocol != kProtocolHttps) {
        // Redirected to another protocol: carry on with a connection of that kind.
        if (OpenConnection(source, position) != nullptr) return;
    } else if (error != kErrorHttpPartialContentNotSupported && error != kErrorFtpRestCommandFailed) {
        source->m_nFailures++;
    }
    m_nLastError = cause;
    ConnectMore();
    if (m_connections.empty() && m_nPhase == kRunning && !m_pRestartWriter) Fail(m_nLastError);
}

bool UrlDownload::CanAcceptData() { return !m_pWriter || m_pWriter->CanAccept(); }

// ---- writing ----

int32_t UrlDownload::EnsureWriter() {
    if (m_pWriter) return 0;
    // A save folder that does not exist yet is made, as a user would expect.
    if (!m_name.Directory().empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(NativePath(m_name.Directory()), ignored);
    }
    m_name.ClaimUniqueName();
    m_record.m_strPath = m_name.TempPath();
    int64_t cache = EngineSettings::Instance().WriteCacheSize();
    m_pWriter = std::make_unique<FileWriter>(m_pThread, NativePath(m_name.TempPath()), cache,
                                             static_cast<FileWriterListener*>(this));
    bool hasData = m_pieces.BytesDone() > 0;
    // A fresh download starts from an empty file, even over a stale one
    // left under a name the user fixed.
    return m_pWriter->Open(hasData, !hasData);
}

void UrlDownload::ResumePausedConnections() {
    if (m_nPhase != kRunning || !m_pWriter || !m_pWriter->CanAccept()) return;
    // A resumed connection may end or remove connections while we walk.
    std::vector<SourceConnection*> connections;
    for (const auto& connection : m_connections) connections.push_back(connection.get());
    auto alive = m_life.Watch();
    for (SourceConnection* connection : connections) {
        bool present = std::any_of(m_connections.begin(), m_connections.end(),
                                   [&](const ConnectionPtr& c) { return c.get() == connection; });
        if (present) connection->Resume();
        if (alive.expired() || m_nPhase != kRunning || !m_pWriter->CanAccept()) return;
    }
}

void UrlDownload::OnRangesWritten(const std::vector<ByteRange>& ranges) {
    // Written data left the cache: connections that paused on a full cache go on.
    m_pCleanup->RunAsync([this, alive = m_life.Watch()] {
        if (!alive.expired()) ResumePausedConnections();
    });
    int64_t total = m_layout.TotalLength();
    if (total < 0) return;
    for (const ByteRange& range : ranges) {
        int64_t offset = range.m_nOffset;
        int64_t end = range.m_nOffset + range.m_nLength;
        while (offset < end) {
            int64_t piece = m_layout.PieceOfOffset(offset);
            if (piece < 0) break;
            int64_t pieceEnd = m_layout.PieceOffset(piece) + m_layout.PieceSize(piece);
            int64_t n = std::min(end, pieceEnd) - offset;
            int64_t& written = m_mapWrittenPerPiece[piece];
            written += n;
            if (written >= m_layout.PieceSize(piece)) {
                m_mapWrittenPerPiece.erase(piece);
                m_writtenPieces.push_back(piece);
            }
            offset += n;
        }
    }
    if (m_received.Covered() >= total && m_mapWrittenPerPiece.empty() && m_pWriter->Cached() == 0)
        SyncCompletedPieces();
}

void UrlDownload::SyncCompletedPieces() {
    if (!m_pWriter) return;
    m_pWriter->Flush();
    if (!m_writtenPieces.empty()) m_pWriter->Sync();
}

void UrlDownload::OnSynced(uint64_t) {
    // The disk thread runs jobs in order and results arrive in that order,
    // so every piece reported written by now was written before this sync.
    for (int64_t piece : m_writtenPieces) m_pieces.MarkPieceDone(piece);
    m_writtenPieces.clear();
    CheckComplete();
}

void UrlDownload::CheckComplete() {
    if (m_nPhase != kRunning) return;
    if (m_layout.TotalLength() >= 0 && m_pieces.MissingPieces() == 0) Complete();
}

void UrlDownload::OnWriteFailed(int32_t error) {
    if (m_nPhase == kRunning) Fail(error);
}

// ---- ending ----
// The file is written out, synced and closed on the disk thread (a slow
// disk must not hold the engine thread, where every settings call and the
// facade's shutdown wait); the ending is told once that is done.

void UrlDownload::Complete() {
    if (m_nPhase == kEnded || m_nPhase == kFinishing || m_nPhase == kChecking || m_nPhase == kClosing) return;
    SetPhase(kFinishing);
    StopConnections();
    m_pFlushTimer.reset();
    m_pWriterTimer.reset();
    m_pListener->OnDownloadFinishing();
    if (!m_pWriter) {
        if (m_layout.TotalLength() > 0 || m_nReceived > 0) {
            EndWith(kErrorOpenFileFailed);
            return;
        }
        // Nothing was ever written: the file is empty.
        if (int32_t opened = EnsureWriter()) {
            EndWith(opened);
            return;
        }
    }
    // Nothing past the end of the file, even from an older, longer one.
    m_pWriter->CloseAsync(m_layout.TotalLength(), [this](int32_t error) { FinishCompletion(error); });
}

void UrlDownload::FinishCompletion(int32_t error) {
    if (error != 0) {
        DebugLog("url download %p: failed with %d", static_cast<void*>(this), error);
        EndWith(error);
        return;
    }
    if (m_layout.TotalLength() >= 0) {
        for (int64_t piece = 0; piece < m_layout.PieceCount(); ++piece) m_pieces.MarkPieceDone(piece);
    }
    if (m_checksum.IsSet() || m_pPieceDigests) {
        CheckChecksum();
        return;
    }
    Finalize();
}

void UrlDownload::Finalize() {
    // A failed rename still completes: the data stays under the temporary name.
    if (!m_name.Finalize()) DebugLog("url download %p: rename failed", static_cast<void*>(this));
    m_record.m_strPath = m_name.FullPath();
    EndWith(0);
}

void UrlDownload::CheckChecksum() {
    SetPhase(kChecking);
    m_pCheck = std::make_unique<ChecksumCheck>(m_pThread);
    // Bad pieces are fetched again a few rounds at most: sources that keep
    // sending wrong bytes in shared pieces must not keep the task for ever.
    bool mayMend = m_nMendRounds < kMaxMendRounds;
    m_pCheck->Start(NativePath(m_name.TempPath()), NativePath(m_name.FullPath()) + ChecksumCheck::kBadSuffix,
                    m_checksum, m_pPieceDigests, mayMend, [this](ChecksumOutcome outcome) { OnChecked(outcome); });
}

void UrlDownload::OnChecked(const ChecksumOutcome& outcome) {
    m_pCheck.reset();
    if (outcome.m_nError == 0) {
        Finalize();
        return;
    }
    if (outcome.m_nError == kErrorChecksumMismatch && !outcome.m_vecBadPieces.empty() && outcome.m_strKeptAs.empty() &&
        m_nMendRounds < kMaxMendRounds) {
        if (Mend(outcome.m_vecBadPieces)) return;
        // No source left to mend from: judged as a plain mismatch.
        m_nMendRounds = kMaxMendRounds;
        CheckChecksum();
        return;
    }
    if (outcome.m_nError == kErrorChecksumMismatch && !m_checksum.IsSet()) {
        m_strErrorDetail = std::to_string(outcome.m_vecBadPieces.size()) + " of " +
                           std::to_string(m_pPieceDigests ? m_pPieceDigests->m_vecDigests.size() : 0) +
                           " pieces do not match their " +
                           HashAlgorithmName(m_pPieceDigests ? m_pPieceDigests->m_nAlgorithm : HashAlgorithm::kNone) +
                           " digests";
        if (!outcome.m_strKeptAs.empty()) m_strErrorDetail += "; the file is kept as " + outcome.m_strKeptAs;
        m_pieces.Reset(m_layout);
    } else if (outcome.m_nError == kErrorChecksumMismatch) {
        m_strErrorDetail = std::string("expected ") + HashAlgorithmName(m_checksum.m_nAlgorithm) + " " +
                           LowerHex(m_checksum.m_strDigest) + ", got " + LowerHex(outcome.m_strActual);
        if (!outcome.m_strKeptAs.empty()) m_strErrorDetail += "; the file is kept as " + outcome.m_strKeptAs;
        // The bytes are not the file: a new start fetches them all again.
        m_pieces.Reset(m_layout);
    }
    DebugLog("url download %p: check failed with %d", static_cast<void*>(this), outcome.m_nError);
    EndWith(outcome.m_nError);
}

bool UrlDownload::Mend(const std::vector<int64_t>& badPieces) {
    ++m_nMendRounds;
    int64_t pieceLength = m_pPieceDigests->m_nLength;
    int64_t total = m_layout.TotalLength();
    // A source that alone delivered a bad piece sent wrong bytes: it is
    // dropped as one serving another file would be. A piece several sources
    // shared blames none of them; it is simply fetched again.
    for (int64_t piece : badPieces) {
        const auto& sources = m_vecPieceSources[static_cast<size_t>(piece)];
        if (sources.size() == 1 && sources[0]->m_nFailures == 0) {
            DebugLog("url download %p: %s sent a bad piece %lld, dropped", static_cast<void*>(this),
                     sources[0]->m_current.m_strUrl.c_str(), static_cast<long long>(piece));
            sources[0]->m_nFailures++;
        }
    }
    bool usable = std::any_of(m_sources.begin(), m_sources.end(), [](const auto& source) {
        return source->m_nFailures == 0 && source->m_nProtocol != kProtocolUnknown;
    });
    if (!usable) return false;
    for (int64_t piece : badPieces) {
        m_vecPieceSources[static_cast<size_t>(piece)].clear();
        int64_t begin = piece * pieceLength;
        int64_t end = std::min(begin + pieceLength, total);
        // Whole pieces of the download's own layout go, so its progress
        // and resume record never count a byte that is to come again.
        for (int64_t own = m_layout.PieceOfOffset(begin); own >= 0 && own < m_layout.PieceCount(); ++own) {
            int64_t ownBegin = m_layout.PieceOffset(own);
            if (ownBegin >= end) break;
            m_pieces.UnmarkPiece(own);
            m_received.Remove(ownBegin, ownBegin + m_layout.PieceSize(own));
        }
    }
    DebugLog("url download %p: fetching %zu bad pieces again (round %d)", static_cast<void*>(this), badPieces.size(),
             m_nMendRounds);
    // The file is whole and closed; it is opened again in place, keeping
    // every good byte.
    FileWriter::Abandon(std::move(m_pWriter));
    int64_t cache = EngineSettings::Instance().WriteCacheSize();
    m_pWriter = std::make_unique<FileWriter>(m_pThread, NativePath(m_name.TempPath()), cache,
                                             static_cast<FileWriterListener*>(this));
    if (int32_t error = m_pWriter->Open(true, false)) {
        SetPhase(kRunning);
        Fail(error);
        return true;
    }
    SetPhase(kRunning);
    m_pListener->OnDownloadMending();
    StartTimers();
    ConnectMore();
    if (m_connections.empty() && m_nPhase == kRunning) Fail(m_nLastError ? m_nLastError : kErrorChecksumMismatch);
    return true;
}

void UrlDownload::Fail(int32_t error) {
    if (m_nPhase == kEnded || m_nPhase == kClosing || m_nPhase == kChecking) return;
    SetPhase(kClosing);
    DebugLog("url download %p: failed with %d", static_cast<void*>(this), error);
    StopConnections();
    m_pFlushTimer.reset();
    m_pWriterTimer.reset();
    // Keep what reached the disk: synced pieces enter the resume record.
    if (m_pWriter) {
        m_pWriter->CloseAsync(-1, [this, error](int32_t) { EndWith(error); });
        return;
    }
    EndWith(error);
}

bool UrlDownload::Stop() {
    if (m_nPhase == kFinishing || m_nPhase == kClosing) return true;  // its ending is on the way
    if (m_nPhase == kChecking) {
        // The file is whole, closed and synced, and the record says so: the
        // next start hashes it again instead of this stop waiting for it.
        ChecksumCheck::Retire(std::move(m_pCheck));
        SetPhase(kEnded);
        return false;
    }
    if (m_nPhase != kRunning) {
        SetPhase(kEnded);
        return false;
    }
    SetPhase(kClosing);
    StopConnections();
    m_pFlushTimer.reset();
    m_pWriterTimer.reset();
    if (!m_pWriter) {
        SetPhase(kEnded);
        return false;
    }
    // The pieces that became whole are marked through the writer's callbacks
    // before the listener hears of the stop.
    m_pWriter->CloseAsync(-1, [this](int32_t) {
        SetPhase(kEnded);
        m_pListener->OnDownloadStopped();
    });
    return true;
}

void UrlDownload::EndWith(int32_t error) {
    SetPhase(kEnded);
    m_pListener->OnDownloadEnded(error);
}

// ---- polled values ----

void UrlDownload::RefreshRecord() {
    m_record.m_strBitfield = m_layout.TotalLength() >= 0 ? m_pieces.Serialize() : std::string();
    m_record.m_mirrors.clear();
    for (const auto& source : m_sources)
        if (source->m_original.m_strUrl != m_record.m_primary.m_strUrl) m_record.m_mirrors.push_back(source->m_original);
}

UrlDownloadSnapshot UrlDownload::Snapshot() {
    RefreshRecord();
    UrlDownloadSnapshot snapshot;
    snapshot.m_nTotalSize = m_layout.TotalLength();
    if (snapshot.m_nTotalSize >= 0) {
        snapshot.m_nDownloaded = std::max(m_pieces.BytesDone(), m_received.Covered());
        snapshot.m_nPieceLength = m_layout.PieceLength();
        const auto& bytes = m_pieces.Have().Bytes();
        snapshot.m_strBitfield.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
        snapshot.m_nDownloaded = m_pWriter ? m_pWriter->BytesWritten() : 0;
    }
    snapshot.m_nSpeed = m_nPhase == kRunning ? m_rate.Rate() : 0;
    snapshot.m_strFileName = m_name.Name();
    snapshot.m_strTempPath = m_name.TempPath();
    snapshot.m_strResumeRecord = m_record.Serialize();
    snapshot.m_nCheckPermille = m_nPhase == kChecking && m_pCheck ? m_pCheck->Permille() : -1;
    return snapshot;
}

}  // namespace quarvel
