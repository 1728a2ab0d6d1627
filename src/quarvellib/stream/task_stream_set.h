#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/network_thread.h"
#include "core/piece_layout.h"

namespace quarvel {

// What a task stream set needs from its torrent task. Engine thread.
class StreamDataHost {
public:
    virtual ~StreamDataHost() = default;
    virtual const PieceLayout& StreamLayout() const = 0;
    // Only pieces that passed verification are read for a stream.
    virtual bool IsPieceReadable(int64_t piece) const = 0;
    // Reads [offset, offset + length) on the disk worker; `done` comes back
    // on the engine thread, or never when the task stops first.
    virtual void ReadForStream(int64_t offset, int64_t length,
                               std::function<void(int32_t error, std::string data)> done) = 0;
};

// The byte ranges the open streams want next, sorted by offset and merged.
class WantedRangeProvider {
public:
    virtual ~WantedRangeProvider() = default;
    virtual std::vector<ByteRange> GetWantedRanges() = 0;
};

// The read streams of one torrent task: each keeps a read-ahead buffer
// filled from the disk with data of verified pieces, starting at its
// position, and tells the streaming picker what it wants next. Open runs
// on the engine thread; Read, Release and Query on any thread, under the
// set's lock, and never wait for the engine thread.
class TaskStreamSet : public MessageTarget, public WantedRangeProvider {
public:
    // Read-ahead of one stream never grows past this, whatever its window.
    static constexpr int32_t kMaxBuffered = 8 * 1024 * 1024;
    enum ReadResult : int32_t { kNotYet = -1, kUnknownHandle = -3, kWrongPosition = -5 };
    enum : uint32_t { kMsgFill = 1, kMsgFillAll = 2 };

    TaskStreamSet(NetworkThread* thread, StreamDataHost* host);
    ~TaskStreamSet() override;

    // Engine thread. A new stream's handle (a non-zero number never given
    // out before in this process); 0 when the start is not inside the
    // torrent or the window is not positive.
    int32_t Open(int64_t start, int32_t window);
    // Bytes copied (>= 0); kNotYet when nothing is buffered; kWrongPosition
    // when `position` is not the stream's; kUnknownHandle.
    int32_t Read(int32_t handle, int64_t position, void* buffer, int32_t capacity);
    void Release(int32_t handle);
    // The stream's position, or kUnknownHandle.
    int64_t Query(int32_t handle);
    std::vector<ByteRange> GetWantedRanges() override;
    // A piece passed verification: streams waiting for it go on.
    void OnPieceComplete() { Post(kMsgFillAll); }
    size_t StreamCount();

    int32_t HandleMessage(uint32_t message, void* param, int64_t value, bool& handled) override;

private:
    struct Stream {
        int64_t m_nPosition = 0;
        int32_t m_nWindow = 0;
        int32_t m_nBuffered = 0;
        std::deque<std::string> m_deqBlocks;
        size_t m_nFrontUsed = 0;  // bytes of the front block already taken
        bool m_bFilling = true;
        uint64_t m_nJob = 0;  // the outstanding read, 0 when none
    };

    void Fill(int32_t handle, Stream& stream);  // lock held
    void OnReadDone(int32_t handle, uint64_t job, int32_t error, std::string data);

    StreamDataHost* m_pHost;
    std::mutex m_mutex;
    std::map<int32_t, std::unique_ptr<Stream>> m_mapStreams;
    uint64_t m_nNextJob = 1;
    std::shared_ptr<char> m_life = std::make_shared<char>();
};

}  // namespace quarvel
