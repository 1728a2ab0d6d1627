#include "bittorrent/disk_service.h"

#include "bittorrent/sha1.h"

namespace quarvel {

class DiskService::FunctionJob : public Job {
public:
    explicit FunctionJob(std::function<void()> work) : m_work(std::move(work)) {}
    void Execute() override {
        m_work();
        delete this;
    }

private:
    std::function<void()> m_work;
};

DiskService::DiskService(NetworkThread* thread, std::unique_ptr<TorrentStorage> storage, const PieceLayout& layout,
                         std::vector<std::string> digests, int64_t cacheBytes)
    : m_pThread(thread),
      m_pStorage(std::move(storage)),
      m_layout(layout),
      m_vecDigests(std::move(digests)),
      m_cache(cacheBytes) {}

DiskService::~DiskService() { Stop(); }

void DiskService::Start() {
    if (m_pWorker) return;
    m_pReply = std::make_unique<ReplyTarget>(m_pThread);
    m_pChannel = m_pReply->Channel();
    m_pWorker = std::make_unique<WorkerThread>();
    m_pWorker->Start();
}

void DiskService::Stop() {
    if (!m_pWorker) return;
    m_pWorker->Stop();
    m_pWorker.reset();
    m_pReply.reset();
}

void DiskService::Submit(std::function<void()> work) {
    if (m_pWorker) m_pWorker->Enqueue(new FunctionJob(std::move(work)));
}

void DiskService::Reply(std::function<void()> completion) { m_pChannel->Post(std::move(completion)); }

void DiskService::WriteBlock(int64_t offset, std::string data, Done done) {
    Submit([this, offset, data = std::move(data), done = std::move(done)]() mutable {
        int32_t error = 0;
        if (m_pStorage->WriteAt(offset, data.data(), static_cast<int64_t>(data.size())))
            m_cache.Insert(offset, std::move(data));
        else
            error = m_pStorage->GetError();
        Reply([error, done = std::move(done)] { done(error); });
    });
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
    if (piece < 0 || piece >= static_cast<int64_t>(m_vecDigests.size())) return false;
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
    return sha.Final() == m_vecDigests[static_cast<size_t>(piece)];
}

void DiskService::VerifyPiece(int64_t piece, VerifyDone done) {
    Submit([this, piece, done = std::move(done)]() mutable {
        int32_t error = 0;
        bool passed = VerifyOnWorker(piece, error);
        if (!passed) {
            int64_t begin = m_layout.PieceOffset(piece);
            m_cache.EraseRange(begin, begin + m_layout.PieceSize(piece));
        }
        Reply([passed, error, done = std::move(done)] { done(passed, error); });
    });
}

void DiskService::Sync(Done done) {
    Submit([this, done = std::move(done)]() mutable {
        int32_t error = m_pStorage->SyncWritten() ? 0 : m_pStorage->GetError();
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
