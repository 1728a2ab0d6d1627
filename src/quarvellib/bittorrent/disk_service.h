#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bittorrent/block_cache.h"
#include "bittorrent/torrent_resume_record.h"
#include "bittorrent/torrent_storage.h"
#include "core/background_work.h"
#include "core/network_thread.h"
#include "core/piece_layout.h"
#include "core/worker_thread.h"

namespace quarvel {

// The disk side of one torrent: a worker thread that runs jobs in the order
// they were submitted, with the storage and the block cache it alone uses.
// Each completion is posted back to the engine thread; completions still on
// their way when the service is destroyed are dropped. Engine thread API.
class DiskService {
public:
    static constexpr int64_t kDefaultCacheBytes = 32 * 1024 * 1024;

    using Done = std::function<void(int32_t error)>;
    // The buffer comes back with the block in it at the requested place.
    using ReadDone = std::function<void(int32_t error, std::string buffer)>;
    using VerifyDone = std::function<void(bool passed, int32_t error)>;
    using StampedDone = std::function<void(int32_t error, std::vector<std::pair<size_t, FileStamp>> stamps)>;
    // What a check of the files found on the disk.
    struct CheckResult {
        Bitfield m_present;                  // pieces whose bytes are on the disk
        std::vector<FileStamp> m_vecStamps;  // every file, taken before any was read
        int64_t m_nHashedBytes = 0;
    };
    using CheckDone = std::function<void(CheckResult result)>;

    // `digests`: the pieces' SHA-1 digests end to end, 20 bytes each.
    DiskService(NetworkThread* thread, std::unique_ptr<TorrentStorage> storage, const PieceLayout& layout,
                std::string digests, int64_t cacheBytes = kDefaultCacheBytes);
    ~DiskService();
    DiskService(const DiskService&) = delete;
    DiskService& operator=(const DiskService&) = delete;

    void Start();
    // Runs what is queued, closes the files and ends the worker, and waits
    // for all of it: never on the engine thread (Retire). A check under way
    // ends early; completions are dropped.
    void Stop();
    // Stop without waiting, for the engine thread: the worker runs what is
    // queued (a check under way ends early) with its completions dropped,
    // closes the files, and then answers on the engine thread, where the
    // service is destroyed once its worker has ended. Counted in
    // BackgroundWork until then.
    static void Retire(std::unique_ptr<DiskService> disk);

    // Writes the block and keeps it in the cache. Blocks handed over in one
    // turn of the engine thread travel to the worker as one job, and their
    // completions come back in one reply, in the order they were given;
    // any other call hands the waiting blocks over first, so the order of
    // jobs is the order of calls.
    void WriteBlock(int64_t offset, std::string data, Done done);
    // Reads `length` bytes at `offset` into buffer[at, at + length); the
    // buffer must already be that large.
    void ReadBlock(int64_t offset, int64_t length, std::string buffer, size_t at, ReadDone done);
    // SHA-1 of the piece, block by block from the cache or the files,
    // against its digest. The piece leaves the cache, passed or not.
    void VerifyPiece(int64_t piece, VerifyDone done);
    // Everything written before this call is on the disk when done(0) comes.
    void Sync(Done done);
    // Sync, then the stamps of the files written since the last stamps were
    // taken: they are what the files look like with those writes on disk.
    void SyncAndStamp(StampedDone done);
    // Looks at what the files already hold before anything is written. A
    // piece the record claims, whose files all still carry the recorded
    // stamps, is taken as it is; every other piece lying in files that
    // exist and are long enough is hashed (unless it holds a hole, which no
    // finished piece does). Missing files cost nothing. A file longer than
    // the torrent's is cut to its length. Every file is left read-only:
    // set the modes wanted afterwards.
    void CheckFiles(TorrentResumeRecord record, CheckDone done);
    // Bytes the running check will hash, and has hashed (any thread).
    int64_t CheckTotal() const { return m_nCheckTotal.load(); }
    int64_t CheckDoneBytes() const { return m_nCheckDone.load(); }
    // One mode per file, in one job.
    void SetFileModes(std::vector<int32_t> modes, Done done);
    void SetFileMode(size_t file, int32_t mode, Done done);
    void CreateEmptyFiles(Done done);

    // Worker-side figures for tests and benchmarks; read them while idle.
    const BlockCache& Cache() const { return m_cache; }
    TorrentStorage& Storage() { return *m_pStorage; }

    // Bytes of blocks waiting for the end of the turn above which they are
    // handed to the worker at once, so that it writes while the engine
    // thread still reads: one read turn of a peer (PeerWireChannel::kReadBudget).
    static constexpr int64_t kMaxBatchBytes = 1024 * 1024;

private:
    struct BlockWrite {
        int64_t m_nOffset = 0;
        std::string m_strData;
        Done m_done;
    };

    void Submit(std::function<void()> work);
    void SubmitWrites();
    // Writes the blocks, each run of adjacent ones in one call; error per block.
    std::vector<int32_t> WriteOnWorker(std::vector<BlockWrite>& writes);
    void Reply(std::function<void()> completion);
    bool VerifyOnWorker(int64_t piece, int32_t& error);
    CheckResult CheckOnWorker(const TorrentResumeRecord& record);

    NetworkThread* m_pThread;
    std::unique_ptr<TorrentStorage> m_pStorage;
    PieceLayout m_layout;
    // One block of 20 bytes a piece: a string per piece cost some 64.
    std::string m_strDigests;
    BlockCache m_cache;
    std::string m_strScratch;  // one block, for verification reads
    std::atomic<bool> m_bCancel{false};
    std::atomic<int64_t> m_nCheckTotal{0};
    std::atomic<int64_t> m_nCheckDone{0};
    std::unique_ptr<WorkerThread> m_pWorker;
    std::unique_ptr<ReplyTarget> m_pReply;
    std::shared_ptr<ReplyChannel> m_pChannel;
    std::unique_ptr<ReplyTarget> m_pDrained;  // Retire's answer comes through it
    // Engine side: blocks not yet handed to the worker, their bytes, and
    // whether the hand-over at the end of the turn is posted.
    std::vector<BlockWrite> m_vecWrites;
    int64_t m_nBatchBytes = 0;
    bool m_bWritesPosted = false;
    // Replaced when the service stops or retires: a batch's completions
    // still on their way are dropped as a whole.
    std::shared_ptr<char> m_pSession;
};

}  // namespace quarvel
