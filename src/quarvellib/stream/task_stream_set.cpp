/*
 * Keeps a read-ahead buffer for each open stream of one torrent task and reports which bytes those
 * streams want next. Open registers a stream under a fresh handle and posts a fill message.
 * HandleMessage then runs Fill on the engine thread, which starts at most one disk read per
 * stream, never past the current piece, the window or kMaxBuffered. OnReadDone appends the block,
 * fills again and signals waiting readers. Read takes bytes from the front of the block deque and
 * posts another fill when none is running. All stream state is guarded by m_mutex, and m_life lets
 * late read callbacks see that the set is gone.
 */
#include "stream/task_stream_set.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "stream/data_signal.h"

namespace quarvel {

namespace {

// Stream handles are our own numbers, not addresses: one that was released
// stays unknown, even when a new stream takes the old one's memory.
int32_t NextStreamHandle() {
    // One counter serves every set in the process; relaxed ordering is enough because only
    // uniqueness of the returned value matters.
    static std::atomic<int32_t> next{1};
    int32_t value = next.fetch_add(1, std::memory_order_relaxed);
    // Once the counter has passed INT32_MAX and wrapped negative, numbering starts again at 1 and
    // the next caller gets 2, so 0 stays free to mean failure in Open.
    if (value <= 0) {  // after 2^31 opens: start over above 0
        next.store(2, std::memory_order_relaxed);
        value = 1;
    }
    return value;
}

}  // namespace

TaskStreamSet::TaskStreamSet(NetworkThread* thread, StreamDataHost* host) : MessageTarget(thread), m_pHost(host) {}

TaskStreamSet::~TaskStreamSet() {
    // Reads still on the disk worker find the set gone and drop their bytes.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Resetting m_life expires the weak_ptr held by every pending read callback, so those
    // callbacks skip OnReadDone.
    m_life.reset();
    m_mapStreams.clear();
}

int32_t TaskStreamSet::Open(int64_t start, int32_t window) {
    const PieceLayout& layout = m_pHost->StreamLayout();
    if (start < 0 || start >= layout.TotalLength() || window <= 0) return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    int32_t handle = NextStreamHandle();
    while (m_mapStreams.count(handle) != 0) handle = NextStreamHandle();
    auto stream = std::make_unique<Stream>();
    stream->m_nPosition = start;
    stream->m_nWindow = window;
    m_mapStreams.emplace(handle, std::move(stream));
    // The first fill runs on the engine thread through the message queue, with the handle passed
    // as the message value.
    Post(kMsgFill, nullptr, handle);
    return handle;
}

int32_t TaskStreamSet::Read(int32_t handle, int64_t position, void* buffer, int32_t capacity) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mapStreams.find(handle);
    if (it == m_mapStreams.end()) return kUnknownHandle;
    Stream& stream = *it->second;
    // With nothing buffered the reader gets kNotYet, and a stalled stream (after a disk error or a
    // wait for a piece) is restarted here, because m_bFilling is false only when no read or fill
    // is pending.
    if (stream.m_nBuffered <= 0) {
        if (!stream.m_bFilling) Post(kMsgFill, nullptr, handle);
        return kNotYet;
    }
    // The position is checked only when bytes are buffered, so a reader that moved elsewhere gets
    // kWrongPosition.
    if (position != stream.m_nPosition) return kWrongPosition;
    // A negative capacity copies nothing, and because n never exceeds m_nBuffered, the loop never
    // runs out of blocks.
    int32_t n = std::min(std::max(capacity, 0), stream.m_nBuffered);
    auto* out = static_cast<char*>(buffer);
    int32_t copied = 0;
    while (copied < n) {
        std::string& front = stream.m_deqBlocks.front();
        // Example: with the front block at 32768 bytes, 30000 already used and n = 5000, 2768
        // bytes come from this block, it is popped, and 2232 come from the next.
        size_t part = std::min(front.size() - stream.m_nFrontUsed, static_cast<size_t>(n - copied));
        std::memcpy(out + copied, front.data() + stream.m_nFrontUsed, part);
        copied += static_cast<int32_t>(part);
        stream.m_nFrontUsed += part;
        if (stream.m_nFrontUsed == front.size()) {
            stream.m_deqBlocks.pop_front();
            stream.m_nFrontUsed = 0;
        }
    }
    stream.m_nBuffered -= n;
    stream.m_nPosition += n;
    if (!stream.m_bFilling) Post(kMsgFill, nullptr, handle);
    return n;
}

void TaskStreamSet::Release(int32_t handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapStreams.erase(handle);  // an outstanding read finds no stream when it completes
}

int64_t TaskStreamSet::Query(int32_t handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mapStreams.find(handle);
    return it == m_mapStreams.end() ? int64_t{kUnknownHandle} : it->second->m_nPosition;
}

size_t TaskStreamSet::StreamCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mapStreams.size();
}

std::vector<ByteRange> TaskStreamSet::GetWantedRanges() {
    int64_t total = m_pHost->StreamLayout().TotalLength();
    std::vector<ByteRange> ranges;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [handle, stream] : m_mapStreams) {
            // Example: at position 990 with window 100 and total 1000, end is 1000 and length 10.
            // The stored window shrinks to 10, which also limits later Fill calls.
            int64_t end = std::min(stream->m_nPosition + stream->m_nWindow, total);
            int64_t length = end - stream->m_nPosition;
            if (length < 0) length = 0;
            // Near the end the window shrinks to what is left.
            stream->m_nWindow = static_cast<int32_t>(length);
            if (length > 0) ranges.push_back({stream->m_nPosition, length});
        }
    }
    // Sorting by offset lets one pass merge overlapping or touching ranges: {0,100} and {100,50}
    // become {0,150}, and {0,100} and {20,30} stay {0,100}.
    std::sort(ranges.begin(), ranges.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.m_nOffset < b.m_nOffset; });
    std::vector<ByteRange> merged;
    for (const ByteRange& range : ranges) {
        if (!merged.empty() && range.m_nOffset <= merged.back().m_nOffset + merged.back().m_nLength) {
            ByteRange& last = merged.back();
            last.m_nLength = std::max(last.m_nOffset + last.m_nLength, range.m_nOffset + range.m_nLength) - last.m_nOffset;
        } else {
            merged.push_back(range);
        }
    }
    return merged;
}

int32_t TaskStreamSet::HandleMessage(uint32_t message, void*, int64_t value, bool& handled) {
    handled = true;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (message == kMsgFill) {
        auto it = m_mapStreams.find(static_cast<int32_t>(value));
        if (it != m_mapStreams.end()) Fill(it->first, *it->second);
    } else if (message == kMsgFillAll) {
        for (auto& [handle, stream] : m_mapStreams) Fill(handle, *stream);
    }
    return 0;
}

void TaskStreamSet::Fill(int32_t handle, Stream& stream) {
    // The buffer is full at min(window, 8 MiB). Clearing m_bFilling lets the next Read post a fill
    // once bytes are consumed.
    if (stream.m_nBuffered >= std::min(stream.m_nWindow, kMaxBuffered)) {
        stream.m_bFilling = false;
        return;
    }
    if (stream.m_nJob != 0) return;  // its completion fills again
    const PieceLayout& layout = m_pHost->StreamLayout();
    int64_t next = stream.m_nPosition + stream.m_nBuffered;
    if (next >= layout.TotalLength()) {
        stream.m_bFilling = false;
        return;
    }
    int64_t piece = layout.PieceOfOffset(next);
    // An unverified piece stops the stream here, and OnPieceComplete posts kMsgFillAll to try
    // again.
    if (!m_pHost->IsPieceReadable(piece)) {
        stream.m_bFilling = false;  // the piece's verification starts it again
        return;
    }
    stream.m_bFilling = true;
    int64_t pieceEnd = layout.PieceOffset(piece) + layout.PieceSize(piece);
    // A read never crosses a piece boundary, because the next piece may not be readable. Example:
    // with a window of 1 MiB, 256 KiB buffered and the piece ending 100 KiB after next, 100 KiB is
    // read.
    int64_t length = std::min<int64_t>(stream.m_nWindow - stream.m_nBuffered, pieceEnd - next);
    uint64_t job = m_nNextJob++;
    stream.m_nJob = job;
    std::weak_ptr<char> life = m_life;
    // The callback captures the handle, not the Stream, so a stream released meanwhile is looked
    // up again and not found.
    m_pHost->ReadForStream(next, length, [this, life, handle, job](int32_t error, std::string data) {
        if (!life.expired()) OnReadDone(handle, job, error, std::move(data));
    });
}

void TaskStreamSet::OnReadDone(int32_t handle, uint64_t job, int32_t error, std::string data) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_mapStreams.find(handle);
        // A completion counts only while the stream still exists and still waits for this job
        // number; otherwise its bytes are dropped.
        if (it == m_mapStreams.end() || it->second->m_nJob != job) return;
        Stream& stream = *it->second;
        stream.m_nJob = 0;
        if (error != 0 || data.empty()) {
            // The disk failed: the stream stays idle; a reader's next try
            // asks again.
            stream.m_bFilling = false;
            return;
        }
        stream.m_nBuffered += static_cast<int32_t>(data.size());
        stream.m_deqBlocks.push_back(std::move(data));
        // The next read is chained right away, still under the lock, so the buffer keeps filling
        // without a new message.
        Fill(handle, stream);
    }
    // Readers are notified only after the lock is released.
    StreamDataSignal::Instance().Notify();
}

}  // namespace quarvel
