#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bittorrent/disk_service.h"
#include "bittorrent/file_progress.h"
#include "core/bitfield.h"
#include "core/network_thread.h"
#include "core/piece_layout.h"
#include "core/piece_state.h"

namespace quarvel {

class SourceRecord;
class TorrentMetainfo;

// How the core names the sender of a block: the source's kind and key (a
// peer's address and port, a web seed's URL). A peer id would not do: a
// remote chooses its own, and could choose another's.
std::string ContributorId(const SourceRecord& source);

// What the core tells its task, on the engine thread.
class TorrentCoreListener {
public:
    virtual ~TorrentCoreListener() = default;
    // The piece matched its digest: announce it (have) to every peer.
    virtual void OnPieceVerified(int64_t piece) = 0;
    // The piece did not match; it will be downloaded again. `contributors`
    // name (ContributorId) the sources that sent its blocks. Only some of
    // them may have lied: OnBadSenders says which, once that is known.
    virtual void OnPieceFailed(int64_t piece, const std::set<std::string>& contributors) = 0;
    // Sources proven to have sent bad data: the only sender of a piece that
    // failed, or a sender whose block of a failed piece differs from that
    // block once the piece passed. Their blocks in unfinished pieces are
    // dropped already.
    virtual void OnBadSenders(const std::set<std::string>& senders) { (void)senders; }
    // These pieces are on the disk (synced) and now in the resume bitfield.
    virtual void OnPiecesConfirmed(const std::vector<int64_t>& pieces) { (void)pieces; }
    // A disk error: the task fails with it.
    virtual void OnCoreError(int32_t code) = 0;
    // The check at start is over: Resume() and Verified() now hold what
    // is on the disk.
    virtual void OnFilesChecked() {}
};

// Joins a torrent's storage, piece state, verification, file progress and
// resume bitfield. Blocks arrive from connections; a piece whose last block
// is handed over is verified on the disk worker; a verified piece is
// announced at once but enters the resume bitfield only after the disk has
// confirmed a sync behind it (FlushBatch). Engine thread.
class TorrentCore {
public:
    TorrentCore(NetworkThread* thread, TorrentCoreListener* listener);
    ~TorrentCore();
    TorrentCore(const TorrentCore&) = delete;
    TorrentCore& operator=(const TorrentCore&) = delete;

    // Sets up from the metainfo, with the files below `saveDirectory`
    // (UTF-8): a single-file torrent's file under its name, a multi-file
    // torrent's files in a folder named after it. The torrent's folder is
    // walked like every other name from the torrent, so a link planted under
    // that name in the save folder is not followed. Also takes the resume
    // record (TorrentResumeRecord; ignored unless its count is the piece
    // count) and the file selection. Starts the disk worker, which first
    // checks what the files hold (DiskService::CheckFiles): until
    // OnFilesChecked no piece counts as present and no block is taken.
    // 0 or an error code.
    int32_t Start(const TorrentMetainfo& metainfo, const std::string& saveDirectory, const std::string& resumeData,
                  const std::set<int32_t>& selection = {}, int64_t cacheBytes = DiskService::kDefaultCacheBytes);
    // Where a torrent's file lies below the save folder ("/" separated).
    static std::string StoragePath(const TorrentMetainfo& metainfo, size_t file);
    // Stops the disk worker after what it has queued; no event follows.
    void Stop();

    // A block from a peer. Queues the write and returns true (done follows)
    // unless the block is not a whole block of the layout, or is already
    // done or on its way to the disk: then nothing is written and false
    // comes back. A block counts as done from here on, so no one requests
    // it again; its piece is verified right behind the write.
    bool WriteBlock(int64_t offset, std::string data, const std::string& contributor, DiskService::Done done);
    // Reads a block for upload (see DiskService::ReadBlock).
    void ReadBlock(int64_t offset, int64_t length, std::string buffer, size_t at, DiskService::ReadDone done);
    // Hands the verified pieces not yet confirmed to the disk for a sync.
    void FlushBatch();
    void ApplySelection(const std::set<int32_t>& selection);

    const PieceLayout& Layout() const { return m_layout; }
    const PieceState& Pieces() const { return m_pieces; }
    // Pieces that passed verification (or came from the resume record):
    // the only ones announced and served.
    const Bitfield& Verified() const { return m_verified; }
    const Bitfield& Resume() const { return m_resume; }
    // The record to keep for the next start: the resume bitfield with the
    // files' stamps. While checking, the record the start was given.
    std::string ResumeRecordText() const;
    bool IsChecking() const { return m_bChecking; }
    // Per mille of the check's hashing done; -1 when not checking.
    int32_t CheckPermille() const;
    // Bytes the check at start hashed (the rest it took from the record
    // or found missing).
    int64_t CheckedBytes() const { return m_nCheckedBytes; }
    const FileProgress& Files() const { return *m_pFiles; }
    int64_t VerifiedBytes() const { return m_nVerifiedBytes; }
    int64_t DownloadedBytes() const { return m_nDownloaded; }
    bool HasVerified(int64_t piece) const { return m_verified.Get(piece); }
    // Pieces that failed with blocks from more than one sender and have not
    // passed since. Each is best fetched whole from one source: the next
    // result then tells who sent the bad blocks.
    const std::set<int64_t>& SuspectPieces() const { return m_setSuspect; }
    // Every wanted piece is in the resume bitfield.
    bool AllWantedConfirmed() const;
    size_t BatchSize() const { return m_vecBatch.size(); }
    bool IsRunning() const { return m_pDisk != nullptr; }
    // A sync of the batch is on its way to the disk.
    bool IsSyncing() const { return m_bSyncing; }
    DiskService* Disk() { return m_pDisk.get(); }

private:
    void OnVerified(int64_t piece, bool passed, int32_t error);
    void OnBatchSynced(const std::vector<int64_t>& batch, int32_t error,
                       const std::vector<std::pair<size_t, FileStamp>>& stamps);
    void OnChecked(DiskService::CheckResult result);
    void Fail(int32_t code);
    void DropBlocksFrom(const std::set<std::string>& contributors);
    // The blocks of a piece that failed with several senders: who sent
    // which, and its digest (from `digests` or read back from the disk).
    void RecordFailedBlocks(int64_t piece, const std::map<int64_t, std::string>& senders,
                            std::map<int64_t, std::string> digests);
    // A suspect piece passed: the senders of blocks that differ from it.
    std::set<std::string> FindLiars(int64_t piece, const std::map<int64_t, std::string>& good);
    void Convict(const std::set<std::string>& senders);

    NetworkThread* m_pThread;
    TorrentCoreListener* m_pListener;
    PieceLayout m_layout;
    PieceState m_pieces;
    Bitfield m_verified;
    Bitfield m_resume;
    std::unique_ptr<FileProgress> m_pFiles;
    std::unique_ptr<DiskService> m_pDisk;
    std::vector<int64_t> m_vecBatch;
    bool m_bSyncing = false;
    bool m_bChecking = false;
    std::string m_strGivenRecord;
    std::vector<FileStamp> m_vecStamps;  // per file, as the resume bitfield was last confirmed
    int64_t m_nCheckedBytes = 0;
    // Who sent each block of the pieces not yet verified.
    std::map<int64_t, std::map<int64_t, std::string>> m_mapContributors;
    struct BlockReport {
        std::string m_strSender;
        std::string m_strDigest;  // SHA-1 of the block as it was sent
    };
    // Suspect pieces: each block's sender and digest in every failed attempt.
    std::map<int64_t, std::map<int64_t, std::vector<BlockReport>>> m_mapReports;
    // Suspect pieces: the digest of each block written since the failure.
    std::map<int64_t, std::map<int64_t, std::string>> m_mapDigests;
    std::set<int64_t> m_setSuspect;
    int64_t m_nVerifiedBytes = 0;
    int64_t m_nDownloaded = 0;
    bool m_bFailed = false;
    std::shared_ptr<char> m_life = std::make_shared<char>();
};

}  // namespace quarvel
