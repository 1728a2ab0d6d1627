#include "bittorrent/disk_service.h"

#include <algorithm>

#include "bittorrent/sha1.h"

namespace quarvel {

DiskService::DiskService(NetworkThread* thread, std::unique_ptr<TorrentStorage> storage, const PieceLayout& layout,
                         std::string digests, int64_t cacheBytes)
    : m_pThread(thread),
      m_pStorage(std::move(storage)),
      m_layout(layout),
      m_strDigests(std::move(digests)),
      m_cache(cacheBytes) {}

DiskService::~DiskService() { Stop(); }

void DiskService::Start() {
    if (m_pWorker) return;
    m_bCancel = false;
    m_pReply = std::make_unique<ReplyTarget>(m_pThread);
    m_pChannel = m_pReply->Channel();
    m_pSession = std::make_shared<char>();
    m_bWritesPosted = false;
    m_pWorker = std::make_unique<WorkerThread>();
    m_pWorker->Start();
}

void DiskService::Stop() {
    if (!m_pWorker) return;
    SubmitWrites();  // written like every job queued before
    m_pSession.reset();
    m_bCancel = true;
    m_pWorker->Stop();
    m_pWorker.reset();
    m_pReply.reset();
    m_pDrained.reset();
}

void DiskService::Retire(std::unique_ptr<DiskService> disk) {
    if (!disk || !disk->m_pWorker) return;  // no worker: nothing was ever opened
    DiskService* service = disk.get();
    service->SubmitWrites();  // written like every job queued before
    service->m_pSession.reset();
    service->m_bCancel = true;
    service->m_pReply.reset();  // completions still queued are dropped
    service->m_pDrained = std::make_unique<ReplyTarget>(service->m_pThread);
    std::shared_ptr<ReplyChannel> drained = service->m_pDrained->Channel();
    auto ticket = std::make_shared<BackgroundWork::Ticket>();
    // The last job: closing the files may sync them, which a failing disk
    // can make take any time; the engine thread only hears that it is done.
    // The service owns itself until then.
    service->Submit([service, drained, ticket, owned = std::shared_ptr<DiskService>(std::move(disk))]() mutable {
        service->m_pStorage.reset();
        drained->Post([owned = std::move(owned), ticket = std::move(ticket)]() mutable {
            owned.reset();  // joins a worker that has nothing left to run
        });
    });
    service->m_pWorker->StopAfterQueued();
}

void DiskService::Submit(std::function<void()> work) {
    SubmitWrites();
    if (m_pWorker) m_pWorker->Enqueue(std::make_unique<FunctionJob>(std::move(work)));
}

void DiskService::Reply(std::function<void()> completion) { m_pChannel->Post(std::move(completion)); }

// A job, a wake-up of the worker and a reply per 16 KiB block cost more
// CPU than writing the block did (the download benchmark's profile):
// blocks wait for the end of the engine thread's turn and go as one job.
void DiskService::WriteBlock(int64_t offset, std::string data, Done done) {
    if (!m_pWorker) return;
    m_nBatchBytes += static_cast<int64_t>(data.size());
    m_vecWrites.push_back({offset, std::move(data), std::move(done)});
    if (m_nBatchBytes >= kMaxBatchBytes) return SubmitWrites();
    if (m_bWritesPosted) return;
    // Runs after the readiness reports of this turn: posted closures are
    // delivered before the thread waits again. Dropped with the reply target.
    m_bWritesPosted = m_pChannel->Post([this] {
        m_bWritesPosted = false;
        SubmitWrites();
    });
}

void DiskService::SubmitWrites() {
    if (m_vecWrites.empty() || !m_pWorker) return;
    std::vector<BlockWrite> writes;
    writes.swap(m_vecWrites);
    m_nBatchBytes = 0;
    m_pWorker->Enqueue(std::make_unique<FunctionJob>(
        [this, session = std::weak_ptr<char>(m_pSession), writes = std::move(writes)]() mutable {
            std::vector<int32_t> errors = WriteOnWorker(writes);
            std::vector<Done> dones;
            dones.reserve(writes.size());
            for (BlockWrite& write : writes) dones.push_back(std::move(write.m_done));
            Reply([session, dones = std::move(dones), errors = std::move(errors)] {
                // A completion may stop the service: the rest are dropped
                // then, as replies still queued are.
                for (size_t i = 0; i < dones.size() && !session.expired(); ++i)
                    if (dones[i]) dones[i](errors[i]);
            });
        }));
}

std::vector<int32_t> DiskService::WriteOnWorker(std::vector<BlockWrite>& writes) {
    std::vector<int32_t> errors(writes.size(), 0);
    std::vector<iovec> parts;
    for (size_t first = 0; first < writes.size();) {
        // A run: each block starting where the one before it ends.
        size_t end = first + 1;
        int64_t next = writes[first].m_nOffset + static_cast<int64_t>(writes[first].m_strData.size());
        while (end < writes.size() && writes[end].m_nOffset == next) {
            next += static_cast<int64_t>(writes[end].m_strData.size());
            ++end;
        }
        parts.clear();
        for (size_t i = first; i < end; ++i) parts.push_back({writes[i].m_strData.data(), writes[i].m_strData.size()});
        // A failed run is written again block by block, so that only the
        // blocks the failure touched carry it.
        if (!m_pStorage->WriteGathered(writes[first].m_nOffset, parts)) {
            for (size_t i = first; i < end; ++i) {
                const std::string& data = writes[i].m_strData;
                if (!m_pStorage->WriteAt(writes[i].m_nOffset, data.data(), static_cast<int64_t>(data.size())))
                    errors[i] = m_pStorage->GetError();
            }
        }
        for (size_t i = first; i < end; ++i)
            if (errors[i] == 0) m_cache.Insert(writes[i].m_nOffset, std::move(writes[i].m_strData));
        first = end;
    }
    return errors;
}

void DiskService::ReadBlock(int64_t offset, int64_t length, std::string buffer, size_t at, ReadDone done) {
    Submit([this, offset, length, at, buffer = std::move(buffer), done = std::move(done)]() mutable {
        int32_t error = 0;
        if (at + static_cast<size_t>(length) > buffer.size() || length < 0) {
            error = EINVAL;
        } else if (const std::string* cached = m_cache.Find(offset, length)) {
            buffer.replace(at, static_cast<size_t>(length), *cached);
        } else if (!m_pStorage->ReadAt(offset, buffer.data() + at, length)) {
            error = m_pStorage->GetError();
        }
        Reply([error, buffer = std::move(buffer), done = std::move(done)]() mutable { done(error, std::move(buffer)); });
    });
}

bool DiskService::VerifyOnWorker(int64_t piece, int32_t& error) {
    if (piece < 0 || piece >= static_cast<int64_t>(m_strDigests.size() / 20)) return false;
    Sha1 sha;
    int64_t blocks = m_layout.BlocksInPiece(piece);
    for (int64_t block = 0; block < blocks; ++block) {
        int64_t offset = m_layout.BlockOffset(piece, block);
        int64_t length = m_layout.BlockSize(piece, block);
        if (const std::string* cached = m_cache.Find(offset, length)) {
            sha.Update(*cached);
            continue;
        }
        m_strScratch.resize(static_cast<size_t>(length));
        if (!m_pStorage->ReadAt(offset, m_strScratch.data(), length)) {
            error = m_pStorage->GetError();
            return false;
        }
        sha.Update(m_strScratch);
    }
    return sha.Final() == std::string_view(m_strDigests).substr(static_cast<size_t>(piece) * 20, 20);
}

void DiskService::VerifyPiece(int64_t piece, VerifyDone done) {
    Submit([this, piece, done = std::move(done)]() mutable {
        int32_t error = 0;
        bool passed = VerifyOnWorker(piece, error);
        // Either way its blocks are done with: kept, a download filled the
        // whole cache with fresh memory, which cost more CPU than the
        // page-cache reads it saved an upload (the download benchmark).
        int64_t begin = m_layout.PieceOffset(piece);
        m_cache.EraseRange(begin, begin + m_layout.PieceSize(piece));
        Reply([passed, error, done = std::move(done)] { done(passed, error); });
    });
}

void DiskService::Sync(Done done) {
    Submit([this, done = std::move(done)]() mutable {
        int32_t error = m_pStorage->SyncWritten() ? 0 : m_pStorage->GetError();
        Reply([error, done = std::move(done)] { done(error); });
    });
}

void DiskService::SyncAndStamp(StampedDone done) {
    Submit([this, done = std::move(done)]() mutable {
        int32_t error = m_pStorage->SyncWritten() ? 0 : m_pStorage->GetError();
        std::vector<std::pair<size_t, FileStamp>> stamps;
        if (error == 0) stamps = m_pStorage->TakeWrittenStamps();
        Reply([error, stamps = std::move(stamps), done = std::move(done)]() mutable { done(error, std::move(stamps)); });
    });
}

void DiskService::CheckFiles(TorrentResumeRecord record, CheckDone done) {
    Submit([this, record = std::move(record), done = std::move(done)]() mutable {
        CheckResult result = CheckOnWorker(record);
        Reply([result = std::move(result), done = std::move(done)]() mutable { done(std::move(result)); });
    });
}

DiskService::CheckResult DiskService::CheckOnWorker(const TorrentResumeRecord& record) {
    TorrentStorage& storage = *m_pStorage;
    size_t files = storage.FileCount();
    int64_t pieceCount = m_layout.PieceCount();
    CheckResult result;
    result.m_present.Resize(pieceCount);
    // Read-only while checking: nothing is created, and a file the user
    // made read-only can still be checked and seeded.
    std::vector<bool> trusted(files, false);
    bool stamped = record.m_pieces.Size() == pieceCount && record.m_vecStamps.size() == files;
    for (size_t file = 0; file < files; ++file) {
        storage.SetFileMode(file, TorrentStorage::kReadOnly);
        FileStamp stamp = storage.StampOf(file);
        // Bytes past the torrent's end of the file would stay in it after
        // every piece checks out.
        if (stamp.m_nSize > storage.FileLength(file) && storage.CutToLength(file)) stamp = storage.StampOf(file);
        trusted[file] = stamped && stamp.m_nSize >= 0 && stamp == record.m_vecStamps[file];
        result.m_vecStamps.push_back(stamp);
    }
    std::vector<int64_t> toHash;
    int64_t total = 0;
    for (int64_t piece = 0; piece < pieceCount; ++piece) {
        int64_t begin = m_layout.PieceOffset(piece);
        int64_t end = begin + m_layout.PieceSize(piece);
        bool available = true;
        bool unchanged = true;
        for (size_t file = storage.FileAt(begin); file < files && storage.FileStart(file) < end; ++file) {
            int64_t start = storage.FileStart(file);
            int64_t needed = std::min(end, start + storage.FileLength(file)) - start;
            if (needed <= 0) continue;
            available = available && result.m_vecStamps[file].m_nSize >= needed;
            unchanged = unchanged && trusted[file];
        }
        if (!available) continue;
        if (unchanged) {
            // Untouched since the record: what it says holds, either way.
            if (record.m_pieces.Get(piece)) result.m_present.Set(piece);
            continue;
        }
        toHash.push_back(piece);
        total += end - begin;
    }
    m_nCheckDone = 0;
    m_nCheckTotal = total;
    for (int64_t piece : toHash) {
        if (m_bCancel) break;
        int64_t size = m_layout.PieceSize(piece);
        int32_t ignored = 0;
        if (storage.IsWritten(m_layout.PieceOffset(piece), size)) {
            result.m_nHashedBytes += size;
            if (VerifyOnWorker(piece, ignored)) result.m_present.Set(piece);
        }
        m_nCheckDone += size;
    }
    return result;
}

void DiskService::SetFileModes(std::vector<int32_t> modes, Done done) {
    Submit([this, modes = std::move(modes), done = std::move(done)]() mutable {
        int32_t error = 0;
        for (size_t file = 0; file < modes.size() && error == 0; ++file)
            if (!m_pStorage->SetFileMode(file, modes[file])) error = m_pStorage->GetError();
        Reply([error, done = std::move(done)] { done(error); });
    });
}

void DiskService::SetFileMode(size_t file, int32_t mode, Done done) {
    Submit([this, file, mode, done = std::move(done)]() mutable {
        int32_t error = m_pStorage->SetFileMode(file, mode) ? 0 : m_pStorage->GetError();
        Reply([error, done = std::move(done)] { done(error); });
    });
}

void DiskService::CreateEmptyFiles(Done done) {
    Submit([this, done = std::move(done)]() mutable {
        int32_t error = m_pStorage->CreateEmptyFiles() ? 0 : m_pStorage->GetError();
        Reply([error, done = std::move(done)] { done(error); });
    });
}

}  // namespace quarvel
