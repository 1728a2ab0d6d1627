/*
 * Buffers outgoing bytes for one peer in a deque of strings, merging small messages into the last
 * buffer, and drains them into a stream starting from an offset into the front buffer. m_nSize
 * counts unsent bytes across pushes and partial writes. Flush turns a stream failure, or a queue
 * past the hard limit, into the error that closes the peer.
 */
#include "bittorrent/send_queue.h"

#include <algorithm>

#include "core/error_codes.h"

namespace quarvel {

namespace {
// A push under this size onto a last buffer under this size is appended, so a merged buffer stays
// under 8192 bytes.
constexpr size_t kCoalesce = 4096;
}

void SendQueue::Push(std::string bytes) {
    if (bytes.empty()) return;
    m_nSize += bytes.size();
    m_nPeak = std::max(m_nPeak, m_nSize);
    // The front buffer is being written from: it is not appended to.
    if (!m_deqBuffers.empty() && m_deqBuffers.back().size() < kCoalesce && bytes.size() < kCoalesce &&
        !(m_deqBuffers.size() == 1 && m_nOffset > 0))
        m_deqBuffers.back() += bytes;
    else
        m_deqBuffers.push_back(std::move(bytes));
}

int SendQueue::WriteTo(Stream& stream, bool& wrote) {
    wrote = false;
    while (!m_deqBuffers.empty()) {
        const std::string& front = m_deqBuffers.front();
        size_t count = 0;
        int result = stream.Write(front.data() + m_nOffset, front.size() - m_nOffset, count);
        if (result != Stream::kOk) return result;
        if (count == 0) return Stream::kWouldBlock;  // a stream that took nothing is full
        wrote = wrote || count > 0;
        m_nOffset += count;
        m_nSize -= count;
        if (m_nOffset == front.size()) {
            m_deqBuffers.pop_front();
            m_nOffset = 0;
        }
    }
    return Stream::kOk;
}

int32_t SendQueue::Flush(Stream& stream, bool& wrote) {
    // When the stream reports error 0, the peer is still closed, with the generic send error.
    if (WriteTo(stream, wrote) == Stream::kFailed) return stream.GetError() ? stream.GetError() : kErrorSendDataFailed;
    return Overflowing() ? kErrorSendDataFailed : 0;
}

void SendQueue::Clear() {
    m_deqBuffers.clear();
    m_nOffset = 0;
    m_nSize = 0;
}

}  // namespace quarvel
