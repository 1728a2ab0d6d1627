#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "net/stream.h"

namespace quarvel {

// The bytes waiting to go to one peer, with the two caps that keep a peer
// that does not read from growing our memory: above the soft limit the
// connection stops reading the peer's messages (every request it sends
// can make an answer), above the hard limit it closes. A remote that asked
// for blocks or metadata and never read grew the queue to 1.5 GB before
// the caps. Engine thread.
class SendQueue {
public:
    SendQueue(size_t softLimit, size_t hardLimit) : m_nSoftLimit(softLimit), m_nHardLimit(hardLimit) {}

    // Small messages share one buffer; blocks travel in their own.
    void Push(std::string bytes);
    // Writes until the queue is empty or the stream would block. kOk or
    // kWouldBlock, or kFailed (the stream's error stored); `wrote` tells
    // whether any byte went out.
    int WriteTo(Stream& stream, bool& wrote);
    // WriteTo for a connection: the error to close the peer with (the
    // stream's, or a queue past its hard limit), 0 to keep it.
    int32_t Flush(Stream& stream, bool& wrote);
    void Clear();

    size_t Size() const { return m_nSize; }
    bool Empty() const { return m_nSize == 0; }
    // The most bytes ever queued at once.
    size_t Peak() const { return m_nPeak; }
    // Stop reading the peer while this holds.
    bool Full() const { return m_nSize >= m_nSoftLimit; }
    // Close the peer when this holds.
    bool Overflowing() const { return m_nSize > m_nHardLimit; }

private:
    size_t m_nSoftLimit;
    size_t m_nHardLimit;
    std::deque<std::string> m_deqBuffers;
    size_t m_nOffset = 0;  // into m_deqBuffers.front()
    size_t m_nSize = 0;    // unsent bytes
    size_t m_nPeak = 0;
};

}  // namespace quarvel
