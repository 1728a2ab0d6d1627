#include "url/file_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/error_codes.h"

namespace quarvel {

namespace {

std::atomic<int64_t> g_nSpliced{0};

}  // namespace

int64_t FileWriter::SplicedTotal() { return g_nSpliced.load(std::memory_order_relaxed); }

FileWriter::Pipe::Pipe(Pipe&& other) noexcept
    : m_nRead(other.m_nRead), m_nWrite(other.m_nWrite), m_nCapacity(other.m_nCapacity) {
    other.m_nRead = other.m_nWrite = -1;
    other.m_nCapacity = 0;
}

FileWriter::Pipe& FileWriter::Pipe::operator=(Pipe&& other) noexcept {
    if (this != &other) {
        Reset();
        std::swap(m_nRead, other.m_nRead);
        std::swap(m_nWrite, other.m_nWrite);
        std::swap(m_nCapacity, other.m_nCapacity);
    }
    return *this;
}

FileWriter::Pipe::~Pipe() { Reset(); }

void FileWriter::Pipe::Reset() {
    if (m_nRead >= 0) close(m_nRead);
    if (m_nWrite >= 0) close(m_nWrite);
    m_nRead = m_nWrite = -1;
    m_nCapacity = 0;
}

int32_t FileWriter::Pipe::Open(size_t capacity) {
    Reset();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
    m_nRead = fds[0];
    m_nWrite = fds[1];
    // Past the per-user allowance the kernel refuses a larger pipe: the
    // default one still works, with more trips to the disk thread.
    int size = fcntl(m_nWrite, F_SETPIPE_SZ, static_cast<int>(capacity));
    if (size < 0) size = fcntl(m_nWrite, F_GETPIPE_SZ);
    if (size <= 0) {
        int32_t error = errno ? errno : EINVAL;
        Reset();
        return error;
    }
    m_nCapacity = static_cast<size_t>(size);
    return 0;
}

bool FileWriter::Pipe::Full() const {
    pollfd entry{m_nWrite, POLLOUT, 0};
    return poll(&entry, 1, 0) == 0;
}

class FileWriter::WriteJob : public Job {
public:
    WriteJob(FileWriter* writer, int fd, std::vector<Extent> extents)
        : m_pWriter(writer), m_fd(fd), m_extents(std::move(extents)) {}
    void Execute() override {
        Result result;
        for (Extent& extent : m_extents) {
            if (result.m_nError == 0) result.m_nError = WriteAll(extent);
            (result.m_nError == 0 ? result.m_extents : result.m_unwritten).push_back(std::move(extent));
        }
        m_pWriter->Complete(std::move(result));
    }

private:
    int32_t WriteAll(const Extent& extent) {
        if (!extent.m_pData) return MoveAll(extent);
        size_t done = 0;
        while (done < extent.m_nSize) {
            ssize_t n = pwrite(m_fd, extent.m_pData.get() + done, extent.m_nSize - done,
                               static_cast<off_t>(extent.m_nOffset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n < 0 ? errno : kErrorWriteFileFailed;
            done += static_cast<size_t>(n);
        }
        return 0;
    }

    // Bytes waiting in a pipe go to the file inside the kernel.
    int32_t MoveAll(const Extent& extent) {
        size_t done = 0;
        while (done < extent.m_nSize) {
            loff_t offset = static_cast<loff_t>(extent.m_nOffset + static_cast<int64_t>(done));
            ssize_t n = splice(extent.m_pipe.ReadEnd(), nullptr, m_fd, &offset, extent.m_nSize - done, SPLICE_F_MOVE);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n < 0 ? errno : kErrorWriteFileFailed;
            done += static_cast<size_t>(n);
        }
        return 0;
    }

    FileWriter* m_pWriter;
    int m_fd;
    std::vector<Extent> m_extents;
};

class FileWriter::SyncJob : public Job {
public:
    SyncJob(FileWriter* writer, int fd, uint64_t token) : m_pWriter(writer), m_fd(fd), m_nToken(token) {}
    void Execute() override {
        Result result;
        result.m_nSyncToken = m_nToken;
        if (fdatasync(m_fd) != 0) result.m_nError = errno;
        m_pWriter->Complete(std::move(result));
    }

private:
    FileWriter* m_pWriter;
    int m_fd;
    uint64_t m_nToken;
};

class FileWriter::CloseJob : public Job {
public:
    CloseJob(FileWriter* writer, int fd, uint64_t token, int64_t length)
        : m_pWriter(writer), m_fd(fd), m_nToken(token), m_nLength(length) {}
    void Execute() override {
        Result result;
        result.m_nSyncToken = m_nToken;
        result.m_bClosed = true;
        if (m_nLength >= 0 && ftruncate(m_fd, static_cast<off_t>(m_nLength)) != 0) result.m_nError = errno;
        if (fdatasync(m_fd) != 0 && result.m_nError == 0) result.m_nError = errno;
        if (close(m_fd) != 0 && result.m_nError == 0) result.m_nError = errno;
        m_pWriter->Complete(std::move(result));
    }

private:
    FileWriter* m_pWriter;
    int m_fd;
    uint64_t m_nToken;
    int64_t m_nLength;
};

FileWriter::FileWriter(NetworkThread* thread, std::string path, int64_t cacheLimit, FileWriterListener* listener)
    : m_pThread(thread),
      m_strPath(std::move(path)),
      m_nLimit(std::max<int64_t>(cacheLimit, 2 * kBufferSize)),
      m_pListener(listener) {}

FileWriter::~FileWriter() {
    if (m_pPool) m_pPool->Stop();
    m_pReply.reset();
    if (m_fd >= 0) close(m_fd);
}

void FileWriter::Abandon(std::unique_ptr<FileWriter> writer) {
    if (!writer) return;
    writer->m_pListener = nullptr;
    if (writer->m_bCloseDone || (!writer->m_bCloseQueued && writer->m_fd < 0 && !writer->m_pPool))
        return;  // nothing on the disk thread: it goes now
    // The writer owns itself until its close is answered; that answer
    // destroys it, on the engine thread, after the disk thread ended.
    BackgroundWork::Instance().Begin();
    FileWriter* raw = writer.get();
    std::function<void(int32_t)> last = [owned = std::shared_ptr<FileWriter>(std::move(writer))](int32_t) {
        BackgroundWork::Instance().End();
    };
    if (raw->m_bCloseQueued)
        raw->m_closed = std::move(last);
    else
        raw->CloseAsync(-1, std::move(last));
}

int32_t FileWriter::Open(bool mustExist, bool truncate) {
    if (m_fd >= 0) return 0;
    // The save folder may hold what someone else put there: a link named
    // like our file must not send our bytes (or a truncate) to its target,
    // and a second hard link must not let them land in another file.
    if (!mustExist && truncate) {
        // Starting afresh: whatever holds the name goes (unlink never
        // follows a link), and the file is ours from its creation.
        if (unlink(m_strPath.c_str()) != 0 && errno != ENOENT) return errno;
        m_fd = open(m_strPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        return m_fd < 0 ? errno : 0;
    }
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (mustExist ? 0 : O_CREAT) | (truncate ? O_TRUNC : 0);
    m_fd = open(m_strPath.c_str(), flags, 0644);
    if (m_fd < 0) return errno;
    if (int32_t error = CheckOwnFile(m_fd)) {
        close(m_fd);
        m_fd = -1;
        return error;
    }
    return 0;
}

int32_t FileWriter::CheckOwnFile(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0) return errno;
    if (!S_ISREG(info.st_mode)) return EINVAL;
    if (info.st_nlink != 1) return EMLINK;
    return 0;
}

void FileWriter::EnsurePool() {
    if (m_pPool) return;
    m_pPool = std::make_unique<ThreadPool>(1);
    m_pPool->Start();
    m_pReply = std::make_unique<ReplyTarget>(m_pThread);
}

std::unique_ptr<char[]> FileWriter::TakeBuffer() {
    if (m_free.empty()) {
        ++m_nBuffers;
        return std::make_unique_for_overwrite<char[]>(kBufferSize);
    }
    std::unique_ptr<char[]> buffer = std::move(m_free.back());
    m_free.pop_back();
    return buffer;
}

FileWriter::Extent& FileWriter::ExtentAt(int64_t offset) {
    // Connections read sequentially, so each one extends its own extent.
    for (auto it = m_open.rbegin(); it != m_open.rend(); ++it)
        if (it->m_pData && it->m_nOffset + static_cast<int64_t>(it->m_nSize) == offset && it->m_nSize < kBufferSize)
            return *it;
    m_open.push_back({offset, TakeBuffer(), 0, Pipe()});
    return m_open.back();
}

int64_t FileWriter::PipeExtentAt(int64_t offset) {
    int64_t empty = -1;
    for (size_t i = m_open.size(); i-- > 0;) {
        Extent& extent = m_open[i];
        if (!extent.m_pipe.IsOpen() || extent.m_bSealed) continue;
        if (extent.m_nOffset + static_cast<int64_t>(extent.m_nSize) == offset) return static_cast<int64_t>(i);
        if (extent.m_nSize == 0) empty = static_cast<int64_t>(i);
    }
    if (empty >= 0) {
        // A pipe left empty (its socket had nothing more) serves whoever comes next.
        m_open[empty].m_nOffset = offset;
        return empty;
    }
    return NewPipeExtent(offset);
}

int64_t FileWriter::NewPipeExtent(int64_t offset) {
    Pipe pipe;
    if (!m_freePipes.empty()) {
        pipe = std::move(m_freePipes.back());
        m_freePipes.pop_back();
    } else {
        if (m_bNoPipes || m_nPipes >= kMaxPipes) return -1;
        // Smaller than the cache, so that a full pipe never holds more
        // than a small cache allows.
        size_t capacity = std::clamp<size_t>(static_cast<size_t>(m_nLimit / 4), 64 * 1024, kPipeSize);
        if (pipe.Open(capacity) != 0) {
            m_bNoPipes = true;
            return -1;
        }
        ++m_nPipes;
    }
    m_open.push_back({offset, nullptr, 0, std::move(pipe)});
    return static_cast<int64_t>(m_open.size() - 1);
}

void FileWriter::Recycle(Extent& extent) {
    if (extent.m_pData) {
        m_free.push_back(std::move(extent.m_pData));
    } else if (extent.m_pipe.IsOpen()) {
        m_freePipes.push_back(std::move(extent.m_pipe));
    }
}

int FileWriter::Splice(Stream& from, int64_t offset, size_t wanted, size_t& moved) {
    moved = 0;
    if (m_fd < 0 || m_bCloseQueued) return kSpliceUnavailable;
    int64_t index = PipeExtentAt(offset);
    if (index < 0) return kSpliceUnavailable;
    int result = Stream::kWouldBlock;
    for (int attempt = 0; attempt < 2; ++attempt) {
        Extent& extent = m_open[static_cast<size_t>(index)];
        size_t asked = std::min(wanted, extent.m_pipe.Capacity() - extent.m_nSize);
        result = from.Splice(extent.m_pipe.WriteEnd(), asked, moved);
        if (result == Stream::kOk && moved > 0) {
            extent.m_nSize += moved;
            // Fewer bytes than asked: the socket ran dry, or the pipe's
            // pages are taken (a partly filled page counts as taken).
            if (extent.m_nSize >= extent.m_pipe.Capacity() || (moved < asked && extent.m_pipe.Full()))
                extent.m_bSealed = true;
            m_nCached += static_cast<int64_t>(moved);
            m_nOpenBytes += static_cast<int64_t>(moved);
            g_nSpliced.fetch_add(static_cast<int64_t>(moved), std::memory_order_relaxed);
            if (m_nOpenBytes >= m_nLimit / 2) Flush();
            return result;
        }
        // "Would block" may mean a full pipe while the socket has more: the
        // loop reports the socket only once, so a fresh pipe takes them now.
        if (result != Stream::kWouldBlock || extent.m_nSize == 0 || !extent.m_pipe.Full()) break;
        extent.m_bSealed = true;
        index = NewPipeExtent(offset);
        if (index < 0) return kSpliceUnavailable;
    }
    return result;
}

void FileWriter::Write(int64_t offset, const char* data, size_t length) {
    while (length > 0) {
        size_t granted = 0;
        char* room = Reserve(offset, length, granted);
        std::memcpy(room, data, granted);
        Commit(offset, granted);
        offset += static_cast<int64_t>(granted);
        data += granted;
        length -= granted;
    }
}

char* FileWriter::Reserve(int64_t offset, size_t wanted, size_t& granted) {
    Extent& extent = ExtentAt(offset);
    granted = std::min(wanted, kBufferSize - extent.m_nSize);
    return extent.m_pData.get() + extent.m_nSize;
}

void FileWriter::Commit(int64_t offset, size_t length) {
    Extent& extent = ExtentAt(offset);
    extent.m_nSize += length;
    m_nCached += static_cast<int64_t>(length);
    m_nOpenBytes += static_cast<int64_t>(length);
    // Queued in runs of half the cache; what is on its way to the disk
    // still counts against the whole.
    if (m_nOpenBytes >= m_nLimit / 2) Flush();
}

void FileWriter::Flush() {
    if (m_open.empty() || m_fd < 0) return;
    EnsurePool();
    std::vector<Extent> extents;
    for (Extent& extent : m_open) {
        if (extent.m_nSize > 0)
            extents.push_back(std::move(extent));
        else
            Recycle(extent);
    }
    m_open.clear();
    m_nOpenBytes = 0;
    if (extents.empty()) return;
    std::sort(extents.begin(), extents.end(),
              [](const Extent& a, const Extent& b) { return a.m_nOffset < b.m_nOffset; });
    m_pPool->Enqueue(std::make_unique<WriteJob>(this, m_fd, std::move(extents)));
}

uint64_t FileWriter::Sync() {
    uint64_t token = m_nNextToken++;
    if (m_fd < 0) return token;
    EnsurePool();
    m_pPool->Enqueue(std::make_unique<SyncJob>(this, m_fd, token));
    return token;
}

// Disk thread: hand the result over and wake the engine thread.
void FileWriter::Complete(Result result) {
    {
        std::lock_guard<std::mutex> guard(m_resultsMutex);
        m_results.push_back(std::move(result));
    }
    m_pReply->Channel()->Post([this] { DrainResults(); });
}

void FileWriter::DrainResults() {
    std::vector<Result> results;
    {
        std::lock_guard<std::mutex> guard(m_resultsMutex);
        results.swap(m_results);
    }
    bool closed = false;
    for (Result& result : results) {
        closed = closed || result.m_bClosed;
        std::vector<ByteRange> ranges;
        for (Extent& extent : result.m_extents) {
            ranges.push_back({extent.m_nOffset, static_cast<int64_t>(extent.m_nSize)});
            m_nWritten += static_cast<int64_t>(extent.m_nSize);
            m_nCached -= static_cast<int64_t>(extent.m_nSize);
            Recycle(extent);
        }
        for (Extent& extent : result.m_unwritten) {
            m_nCached -= static_cast<int64_t>(extent.m_nSize);
            // A pipe still holding bytes can serve no one else.
            if (extent.m_pData) {
                Recycle(extent);
            } else if (extent.m_pipe.IsOpen()) {
                extent.m_pipe = Pipe();
                --m_nPipes;
            }
        }
        if (result.m_nError != 0 && m_nError == 0) m_nError = result.m_nError;
        // An abandoned writer tells no one.
        if (m_pListener == nullptr) continue;
        if (!ranges.empty()) m_pListener->OnRangesWritten(ranges);
        if (result.m_nError != 0) {
            m_pListener->OnWriteFailed(result.m_nError);
        } else if (result.m_nSyncToken != 0) {
            m_pListener->OnSynced(result.m_nSyncToken);
        }
    }
    // Spare buffers are kept, up to half the cache: fresh memory would cost
    // a page fault per page on every refill, and more would only add to
    // the memory the cache already bounds.
    size_t keep = static_cast<size_t>(closed ? 0 : m_nLimit / kBufferSize / 2);
    if (m_free.size() > keep) {
        m_nBuffers -= m_free.size() - keep;
        m_free.resize(keep);
    }
    if (closed) {
        m_nPipes -= m_freePipes.size();
        m_freePipes.clear();
    }
    if (closed && m_closed) {
        // The disk thread has nothing left to do: it ends at once.
        if (m_pPool) m_pPool->Stop();
        m_bCloseDone = true;
        auto done = std::move(m_closed);
        m_closed = nullptr;
        done(m_nError);  // last: it may destroy this writer (so may its end)
    }
}

int32_t FileWriter::Close() {
    if (m_fd < 0) {
        m_open.clear();
        return m_nError;
    }
    Flush();
    Sync();
    if (m_pPool) m_pPool->Stop();
    DrainResults();
    m_pPool.reset();
    m_pReply.reset();
    m_nPipes -= m_freePipes.size();
    m_freePipes.clear();
    if (close(m_fd) != 0 && m_nError == 0) m_nError = errno;
    m_fd = -1;
    return m_nError;
}

void FileWriter::CloseAsync(int64_t length, std::function<void(int32_t)> done) {
    m_closed = std::move(done);
    m_bCloseQueued = true;
    EnsurePool();
    if (m_fd < 0) {
        // Nothing open: the answer still comes later, as it would otherwise.
        m_open.clear();
        m_nOpenBytes = 0;
        Result result;
        result.m_bClosed = true;
        Complete(std::move(result));
        return;
    }
    Flush();
    int fd = m_fd;
    m_fd = -1;  // the close job owns it now
    m_pPool->Enqueue(std::make_unique<CloseJob>(this, fd, m_nNextToken++, length));
}

}  // namespace quarvel
