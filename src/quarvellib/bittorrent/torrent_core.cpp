#include "bittorrent/torrent_core.h"

#include <algorithm>

#include "bittorrent/sha1.h"
#include "bittorrent/source_record.h"
#include "bittorrent/torrent_metainfo.h"
#include "core/error_codes.h"
#include "text/text.h"

namespace quarvel {

namespace {
// Reports kept per block of a suspect piece: a piece that keeps failing
// must not grow them without bound.
constexpr size_t kMaxReportsPerBlock = 8;
}  // namespace

std::string ContributorId(const SourceRecord& source) {
    return (source.m_nType == kSourcePeer ? "P" : "W") + source.Key();
}

TorrentCore::TorrentCore(NetworkThread* thread, TorrentCoreListener* listener)
    : m_pThread(thread), m_pListener(listener) {}

TorrentCore::~TorrentCore() { Stop(); }

std::string TorrentCore::StoragePath(const TorrentMetainfo& metainfo, size_t file) {
    std::u16string_view path = metainfo.FilePath(file);
    // Multi-file paths start with "/" and lie inside the torrent's folder.
    if (!path.empty() && path.front() == u'/') return Utf16ToUtf8Path(metainfo.Name() + std::u16string(path));
    return Utf16ToUtf8Path(path);
}

int32_t TorrentCore::Start(const TorrentMetainfo& metainfo, const std::string& saveDirectory,
                           const std::string& resumeData, const std::set<int32_t>& selection, int64_t cacheBytes) {
    if (m_pDisk) return 0;
    // Without one digest per piece nothing could ever be verified.
    if (int32_t error = metainfo.CheckUsable()) return error;
    // CheckUsable passed: exactly 20 bytes a piece.
    std::string digests = metainfo.Pieces();

    m_layout = PieceLayout::ForTorrent(metainfo.TotalLength(), metainfo.PieceLength());
    int64_t pieceCount = m_layout.PieceCount();
    // Nothing counts as on the disk before the disk worker has looked.
    TorrentResumeRecord record;
    if (!record.Parse(resumeData) || record.m_pieces.Size() != pieceCount) record = {};
    m_strGivenRecord = resumeData;
    m_resume.Resize(pieceCount);
    m_pieces.Reset(m_layout);
    m_verified = m_resume;
    m_nVerifiedBytes = 0;
    m_nDownloaded = 0;
    m_nCheckedBytes = 0;
    m_vecBatch.clear();
    m_mapContributors.clear();
    m_vecStamps.clear();
    m_bFailed = false;

    size_t fileCount = metainfo.FileCount();
    std::vector<int64_t> lengths;
    lengths.reserve(fileCount);
    // The paths go straight into the storage's one text: a list of
    // StorageFile first would cost a block per path at the peak.
    auto storage = std::make_unique<TorrentStorage>(saveDirectory);
    storage->ReserveFiles(fileCount);
    for (size_t file = 0; file < fileCount; ++file) {
        int64_t length = metainfo.FileLength(file);
        storage->AddFile(StoragePath(metainfo, file), length);
        lengths.push_back(length);
    }
    m_pFiles = std::make_unique<FileProgress>(m_layout, lengths);
    m_pFiles->ApplySelection(selection);

    m_pDisk = std::make_unique<DiskService>(m_pThread, std::move(storage), m_layout, std::move(digests), cacheBytes);
    m_pDisk->Start();
    std::weak_ptr<char> life = m_life;
    m_pDisk->CreateEmptyFiles([this, life](int32_t error) {
        if (!life.expired() && error != 0) Fail(error);
    });
    m_bChecking = true;
    m_pDisk->CheckFiles(std::move(record), [this, life](DiskService::CheckResult result) {
        if (!life.expired()) OnChecked(std::move(result));
    });
    return 0;
}

void TorrentCore::OnChecked(DiskService::CheckResult result) {
    m_bChecking = false;
    m_nCheckedBytes = result.m_nHashedBytes;
    m_vecStamps = std::move(result.m_vecStamps);
    m_resume = result.m_present;
    m_verified = result.m_present;
    m_pieces.ResetFromPieces(m_resume);
    m_nVerifiedBytes = m_pieces.BytesDone();
    for (int64_t piece = 0; piece < m_layout.PieceCount(); ++piece)
        if (m_resume.Get(piece)) m_pFiles->AddPiece(piece);
    // Complete files are only read from now on; the others are written.
    std::vector<int32_t> modes;
    for (size_t file = 0; file < m_pFiles->FileCount(); ++file)
        modes.push_back(m_pFiles->IsFileComplete(file) ? TorrentStorage::kReadOnly : TorrentStorage::kReadWrite);
    std::weak_ptr<char> life = m_life;
    m_pDisk->SetFileModes(std::move(modes), [this, life](int32_t error) {
        if (!life.expired() && error != 0) Fail(error);
    });
    m_pListener->OnFilesChecked();
}

std::string TorrentCore::ResumeRecordText() const {
    if (m_bChecking) return m_strGivenRecord;
    return TorrentResumeRecord::Serialize(m_resume, m_vecStamps);
}

int32_t TorrentCore::CheckPermille() const {
    if (!m_bChecking || !m_pDisk) return -1;
    int64_t total = m_pDisk->CheckTotal();
    return total <= 0 ? 0 : static_cast<int32_t>(std::min<int64_t>(total, m_pDisk->CheckDoneBytes()) * 1000 / total);
}

void TorrentCore::Stop() {
    if (!m_pDisk) return;
    // Not waited for: the worker may be stuck behind a failing disk.
    DiskService::Retire(std::move(m_pDisk));
    m_bSyncing = false;
    // Digests read back would never arrive now.
    m_mapReports.clear();
    m_mapDigests.clear();
    m_setSuspect.clear();
}

void TorrentCore::Fail(int32_t code) {
    if (m_bFailed) return;
    m_bFailed = true;
    m_pListener->OnCoreError(code);
}

bool TorrentCore::WriteBlock(int64_t offset, std::string data, const std::string& contributor,
                             DiskService::Done done) {
    if (!m_pDisk || m_bFailed || m_bChecking) return false;
    int64_t piece = m_layout.PieceOfOffset(offset);
    if (piece < 0) return false;
    int64_t block = m_layout.BlockOfOffset(offset);
    if (m_layout.BlockOffset(piece, block) != offset ||
        m_layout.BlockSize(piece, block) != static_cast<int64_t>(data.size()))
        return false;
    // A duplicate (endgame, or a late answer) would overwrite bytes that are
    // already written, or already verified.
    if (m_pieces.IsBlockDone(piece, block) || m_pieces.HasPiece(piece)) return false;
    m_nDownloaded += static_cast<int64_t>(data.size());
    m_mapContributors[piece][block] = contributor;
    if (m_setSuspect.count(piece) != 0) m_mapDigests[piece][block] = Sha1::Of(data);
    bool complete = m_pieces.MarkBlockDone(piece, block);
    std::weak_ptr<char> life = m_life;
    m_pDisk->WriteBlock(offset, std::move(data), [this, life, done = std::move(done)](int32_t error) {
        if (!life.expired() && error != 0) Fail(error);
        if (done) done(error);
    });
    if (complete) {
        // The worker runs jobs in order: the write above lands first.
        m_pDisk->VerifyPiece(piece, [this, life, piece](bool passed, int32_t error) {
            if (!life.expired()) OnVerified(piece, passed, error);
        });
    }
    return true;
}

void TorrentCore::ReadBlock(int64_t offset, int64_t length, std::string buffer, size_t at,
                            DiskService::ReadDone done) {
    if (!m_pDisk) return;
    m_pDisk->ReadBlock(offset, length, std::move(buffer), at, std::move(done));
}

void TorrentCore::OnVerified(int64_t piece, bool passed, int32_t error) {
    if (error != 0) return Fail(error);
    std::map<int64_t, std::string> senders = std::move(m_mapContributors[piece]);
    m_mapContributors.erase(piece);
    std::map<int64_t, std::string> digests = std::move(m_mapDigests[piece]);
    m_mapDigests.erase(piece);
    std::set<std::string> contributors;
    for (const auto& [block, from] : senders) contributors.insert(from);
    if (!passed) {
        m_pieces.UnmarkPiece(piece);
        m_nDownloaded = std::max<int64_t>(0, m_nDownloaded - m_layout.PieceSize(piece));
        m_pListener->OnPieceFailed(piece, contributors);
        if (contributors.size() == 1) {
            // Every block from one source: that source sent the bad one.
            Convict(contributors);
            return;
        }
        // Several sources, and nothing yet tells the honest from the liar:
        // nobody is punished until the piece passes and its blocks can be
        // compared with what each one sent.
        m_setSuspect.insert(piece);
        RecordFailedBlocks(piece, senders, std::move(digests));
        return;
    }
    if (m_setSuspect.erase(piece) != 0) {
        std::set<std::string> liars = FindLiars(piece, digests);
        if (!liars.empty()) Convict(liars);
    }
    if (m_verified.Get(piece)) return;
    m_verified.Set(piece);
    m_nVerifiedBytes += m_layout.PieceSize(piece);
    m_vecBatch.push_back(piece);
    m_pListener->OnPieceVerified(piece);
    // The last wanted piece is confirmed at once rather than on the timer.
    if (m_pDisk && !m_bSyncing) {
        Bitfield pending = m_pFiles->WantedPieces().Difference(m_resume);
        for (int64_t batched : m_vecBatch) pending.Set(batched, false);
        if (pending.NoneSet()) FlushBatch();
    }
}

void TorrentCore::RecordFailedBlocks(int64_t piece, const std::map<int64_t, std::string>& senders,
                                     std::map<int64_t, std::string> digests) {
    auto record = [this, piece](int64_t block, const std::string& sender, std::string digest) {
        std::vector<BlockReport>& reports = m_mapReports[piece][block];
        if (reports.size() < kMaxReportsPerBlock) reports.push_back({sender, std::move(digest)});
    };
    std::weak_ptr<char> life = m_life;
    for (const auto& [block, sender] : senders) {
        auto known = digests.find(block);
        if (known != digests.end()) {
            record(block, sender, std::move(known->second));
            continue;
        }
        if (!m_pDisk) return;
        // The failed bytes are still in the files: the worker runs jobs in
        // order, so these reads come before any block written again.
        int64_t length = m_layout.BlockSize(piece, block);
        m_pDisk->ReadBlock(m_layout.BlockOffset(piece, block), length, std::string(static_cast<size_t>(length), '\0'),
                           0, [this, life, record, piece, block = block, sender = sender](int32_t error,
                                                                                           std::string data) {
                               if (life.expired() || error != 0 || m_setSuspect.count(piece) == 0) return;
                               record(block, sender, Sha1::Of(data));
                           });
    }
}

std::set<std::string> TorrentCore::FindLiars(int64_t piece, const std::map<int64_t, std::string>& good) {
    std::set<std::string> liars;
    auto reports = m_mapReports.find(piece);
    if (reports == m_mapReports.end()) return liars;
    for (const auto& [block, list] : reports->second) {
        auto digest = good.find(block);
        if (digest == good.end()) continue;  // written before the piece became suspect
        for (const BlockReport& report : list)
            if (report.m_strDigest != digest->second) liars.insert(report.m_strSender);
    }
    m_mapReports.erase(reports);
    return liars;
}

void TorrentCore::Convict(const std::set<std::string>& senders) {
    DropBlocksFrom(senders);
    m_pListener->OnBadSenders(senders);
}

void TorrentCore::DropBlocksFrom(const std::set<std::string>& contributors) {
    // A source that sent one bad block may have sent bad blocks of other
    // pieces; kept, they would fail those pieces too.
    for (auto it = m_mapContributors.begin(); it != m_mapContributors.end(); ++it) {
        int64_t piece = it->first;
        if (m_pieces.HasPiece(piece)) continue;  // complete: its own check decides
        for (auto block = it->second.begin(); block != it->second.end();) {
            if (contributors.count(block->second) == 0) {
                ++block;
                continue;
            }
            if (m_pieces.UnmarkBlock(piece, block->first))
                m_nDownloaded = std::max<int64_t>(0, m_nDownloaded - m_layout.BlockSize(piece, block->first));
            block = it->second.erase(block);
        }
    }
}

void TorrentCore::FlushBatch() {
    // One sync at a time: pieces verified meanwhile wait for the next.
    if (!m_pDisk || m_bSyncing || m_vecBatch.empty() || m_bFailed) return;
    m_bSyncing = true;
    std::vector<int64_t> batch;
    batch.swap(m_vecBatch);
    std::weak_ptr<char> life = m_life;
    m_pDisk->SyncAndStamp([this, life, batch](int32_t error, std::vector<std::pair<size_t, FileStamp>> stamps) {
        if (!life.expired()) OnBatchSynced(batch, error, stamps);
    });
}

void TorrentCore::OnBatchSynced(const std::vector<int64_t>& batch, int32_t error,
                                const std::vector<std::pair<size_t, FileStamp>>& stamps) {
    m_bSyncing = false;
    if (error != 0) return Fail(error);
    // The files as they are with the batch on the disk: a record that
    // claims its pieces is believed at the next start only while they stay so.
    for (const auto& [file, stamp] : stamps)
        if (file < m_vecStamps.size()) m_vecStamps[file] = stamp;
    std::vector<int64_t> confirmed;
    for (int64_t piece : batch) {
        if (m_resume.Get(piece)) continue;
        m_resume.Set(piece);
        confirmed.push_back(piece);
        for (int32_t file : m_pFiles->AddPiece(piece))
            m_pDisk->SetFileMode(static_cast<size_t>(file), TorrentStorage::kReadOnly, [this](int32_t code) {
                if (code != 0) Fail(code);
            });
    }
    if (!confirmed.empty()) m_pListener->OnPiecesConfirmed(confirmed);
    // Pieces verified while this sync ran, when they finish the download.
    if (!m_vecBatch.empty() && m_pDisk) {
        Bitfield pending = m_pFiles->WantedPieces().Difference(m_resume);
        for (int64_t batched : m_vecBatch) pending.Set(batched, false);
        if (pending.NoneSet()) FlushBatch();
    }
}

void TorrentCore::ApplySelection(const std::set<int32_t>& selection) {
    if (m_pFiles) m_pFiles->ApplySelection(selection);
}

bool TorrentCore::AllWantedConfirmed() const {
    return m_pFiles && !m_bChecking && m_pFiles->WantedPieces().Difference(m_resume).NoneSet();
}

}  // namespace quarvel
