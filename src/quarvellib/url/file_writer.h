#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/network_thread.h"
#include "core/piece_layout.h"
#include "core/background_work.h"
#include "core/worker_thread.h"
#include "net/stream.h"

namespace quarvel {

// What the file writer reports back, on the engine thread.
class FileWriterListener {
public:
    virtual ~FileWriterListener() = default;
    // These byte ranges are in the file (not yet synced).
    virtual void OnRangesWritten(const std::vector<ByteRange>& ranges) = 0;
    // Everything written before Sync(token) was queued is on the disk.
    virtual void OnSynced(uint64_t token) = 0;
    virtual void OnWriteFailed(int32_t error) = 0;
};

// Caches received data in memory and writes it to the file on its own
// thread in large runs, so a slow disk never stalls the network loop.
// Memory stays bounded: data queued for the disk still counts as cached
// until it is written, and above the limit the writer takes nothing more.
class FileWriter {
public:
    static constexpr size_t kBufferSize = 256 * 1024;

    FileWriter(NetworkThread* thread, std::string path, int64_t cacheLimit, FileWriterListener* listener);
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Opens (creating when missing, unless mustExist) without truncating,
    // or truncating when asked. 0 or the errno. Never through a symbolic
    // link, never a file with a second name; a fresh file (truncate
    // without mustExist) is created anew with O_EXCL.
    int32_t Open(bool mustExist, bool truncate);
    bool IsOpen() const { return m_fd >= 0; }
    void Write(int64_t offset, const char* data, size_t length);
    // Room in the cache for up to `wanted` bytes at `offset`, filled by the
    // caller and then handed in with Commit, before any other call.
    char* Reserve(int64_t offset, size_t wanted, size_t& granted);
    void Commit(int64_t offset, size_t length);
    // Moves up to `wanted` bytes for `offset` from `from` into the cache
    // without copying them through this process: they wait in a kernel
    // pipe, count as cached like any other, and the disk thread moves them
    // on into the file. The stream's result with `moved`, or
    // kSpliceUnavailable when no pipe can be had (Reserve still works).
    static constexpr int kSpliceUnavailable = -1;
    int Splice(Stream& from, int64_t offset, size_t wanted, size_t& moved);
    bool CanAccept() const { return m_nCached < m_nLimit; }
    // Queues everything cached for the disk.
    void Flush();
    // Queues a sync behind the writes queued so far.
    uint64_t Sync();
    // Writes what is cached, syncs, waits for the disk thread, reports what
    // happened to the listener and closes the file. 0 or the first error.
    // Blocks the calling thread for as long as the disk takes: never on the
    // engine thread (CloseAsync, Abandon).
    int32_t Close();
    // The same without waiting: the writes, the length (when `length` is 0
    // or more: nothing past it, even from an older, longer file), the sync
    // and the close all run on the disk thread. Back on the engine thread the
    // listener hears what happened (OnSynced last, when the sync succeeded)
    // and then `done` gets 0 or the first error. The writer takes no more
    // data; `done` may destroy it.
    void CloseAsync(int64_t length, std::function<void(int32_t)> done);
    // For an owner that goes before its writer has closed: the listener
    // hears nothing more, a close under way goes on (or one is started),
    // and the writer destroys itself on the engine thread once the disk
    // thread is done with it. Nothing waits for the disk.
    // Counted in BackgroundWork until then.
    static void Abandon(std::unique_ptr<FileWriter> writer);
    // The listener hears nothing more (a close under way goes on).
    void DetachListener() { m_pListener = nullptr; }

    int64_t BytesWritten() const { return m_nWritten; }
    int64_t Cached() const { return m_nCached; }
    // Cache buffers allocated and not yet given back.
    size_t Buffers() const { return m_nBuffers; }
    // Pipes open, in use or kept for reuse.
    size_t Pipes() const { return m_nPipes; }
    // Bytes every writer of this process received through pipes.
    static int64_t SplicedTotal();
    const std::string& Path() const { return m_strPath; }

    // At most this many pipes per writer (two descriptors each).
    static constexpr size_t kMaxPipes = 32;
    static constexpr size_t kPipeSize = 1024 * 1024;

private:
    // A kernel pipe that holds received bytes on their way to the file.
    class Pipe {
    public:
        Pipe() = default;
        Pipe(Pipe&& other) noexcept;
        Pipe& operator=(Pipe&& other) noexcept;
        ~Pipe();
        // 0 or the errno; the capacity asked for when the kernel allows it.
        int32_t Open(size_t capacity);
        bool IsOpen() const { return m_nRead >= 0; }
        int ReadEnd() const { return m_nRead; }
        int WriteEnd() const { return m_nWrite; }
        size_t Capacity() const { return m_nCapacity; }
        // Whether the pipe takes no more: its capacity counts pages, and
        // bytes moved from a socket may fill a page only in part.
        bool Full() const;

    private:
        void Reset();
        int m_nRead = -1;
        int m_nWrite = -1;
        size_t m_nCapacity = 0;
    };
    // Cached bytes at a file offset: in a buffer, or in a pipe.
    struct Extent {
        int64_t m_nOffset;
        std::unique_ptr<char[]> m_pData;
        size_t m_nSize;
        Pipe m_pipe;
        bool m_bSealed = false;  // a pipe that takes no more
    };
    struct Result {
        std::vector<Extent> m_extents;  // written (buffers come back with them)
        std::vector<Extent> m_unwritten;
        uint64_t m_nSyncToken = 0;
        int32_t m_nError = 0;
        bool m_bClosed = false;  // the close job's result: the last one
    };
    class WriteJob;
    class SyncJob;
    class CloseJob;

    // 0 when fd is a regular file with no other name, else an errno.
    static int32_t CheckOwnFile(int fd);
    std::unique_ptr<char[]> TakeBuffer();
    // The cached extent that ends at `offset` and has room, or a new one.
    Extent& ExtentAt(int64_t offset);
    // The index in m_open of the pipe extent that ends at `offset` and
    // takes more, else of a new one; -1 when no pipe can be had.
    int64_t PipeExtentAt(int64_t offset);
    int64_t NewPipeExtent(int64_t offset);
    // Gives a buffer or an emptied pipe back for reuse.
    void Recycle(Extent& extent);
    void Complete(Result result);
    void DrainResults();
    void EnsurePool();

    NetworkThread* m_pThread;
    std::string m_strPath;
    int64_t m_nLimit;
    FileWriterListener* m_pListener;
    int m_fd = -1;
    std::unique_ptr<ThreadPool> m_pPool;
    std::unique_ptr<ReplyTarget> m_pReply;
    std::vector<Extent> m_open;  // cached, not yet queued
    std::vector<std::unique_ptr<char[]>> m_free;
    size_t m_nBuffers = 0;
    std::vector<Pipe> m_freePipes;
    size_t m_nPipes = 0;
    bool m_bNoPipes = false;  // the kernel gave none: never asked again
    int64_t m_nCached = 0;     // in memory: open and queued
    int64_t m_nOpenBytes = 0;  // open, not yet queued
    int64_t m_nWritten = 0;
    uint64_t m_nNextToken = 1;
    int32_t m_nError = 0;
    std::function<void(int32_t)> m_closed;  // CloseAsync's completion
    bool m_bCloseQueued = false;
    bool m_bCloseDone = false;

    std::mutex m_resultsMutex;
    std::vector<Result> m_results;  // filled by the disk thread
};

}  // namespace quarvel
