/*
 * Keeps a uTP connection's received payload in two stores: a deque of fixed-size blocks holding
 * in-order bytes for Read, and a map keyed by sequence number holding packets that arrived past a
 * gap. Add sorts each packet into one or the other. When the expected packet arrives, Append
 * copies it into the blocks, followed by every held packet that now follows on. m_nReadable and
 * m_nHeld count the bytes in each store, and Window and MemoryUse are worked out from them.
 */
#include "utp/utp_receive_buffer.h"

#include <algorithm>
#include <cstring>

#include "utp/utp_packet.h"

namespace quarvel {

void UtpReceiveBuffer::Reset(uint16_t nextSeq) {
    m_nNextSeq = nextSeq;
    m_bHaveEnd = false;
    m_deqReady.clear();
    m_nReadable = 0;
    m_mapAhead.clear();
    m_nHeld = 0;
}

void UtpReceiveBuffer::SetEnd(uint16_t endSeq) {
    m_bHaveEnd = true;
    m_nEndSeq = endSeq;
    for (auto it = m_mapAhead.begin(); it != m_mapAhead.end();) {
        // Entries at or past the end are erased, and their bytes are taken out of m_nHeld so
        // Window gives that room back.
        if (!UtpSeqBefore(it->first, endSeq)) {
            m_nHeld -= it->second.size();
            it = m_mapAhead.erase(it);
        } else {
            ++it;
        }
    }
}

UtpReceiveBuffer::Added UtpReceiveBuffer::Add(uint16_t seq, const uint8_t* data, size_t length) {
    if (UtpSeqBefore(seq, m_nNextSeq)) return Added::kDuplicate;
    if (m_bHaveEnd && !UtpSeqBefore(seq, m_nEndSeq)) return Added::kDropped;
    // The distance wraps as 16 bits: with next 65534 and seq 2 it is 4, so the packet is held
    // rather than refused.
    uint16_t distance = static_cast<uint16_t>(seq - m_nNextSeq);
    if (distance > kMaxReorderPackets) return Added::kDropped;
    if (distance > 0) {
        if (m_mapAhead.count(seq)) return Added::kDuplicate;
        // A held packet must fit beside both stores together.
        if (m_nReadable + m_nHeld + length > m_nCapacity) return Added::kDropped;
        m_mapAhead.emplace(seq, std::vector<uint8_t>(data, data + length));
        m_nHeld += length;
        return Added::kStored;
    }
    // An in-order packet is checked only against the unread bytes, so the gap can be filled even
    // when held packets use up the capacity.
    if (m_nReadable + length > m_nCapacity) return Added::kDropped;
    Append(data, length);
    ++m_nNextSeq;
    // Join up what waited behind the gap.
    for (auto it = m_mapAhead.find(m_nNextSeq); it != m_mapAhead.end(); it = m_mapAhead.find(m_nNextSeq)) {
        m_nHeld -= it->second.size();
        Append(it->second.data(), it->second.size());
        m_mapAhead.erase(it);
        ++m_nNextSeq;
    }
    return Added::kInOrder;
}

void UtpReceiveBuffer::Append(const uint8_t* data, size_t length) {
    m_nReadable += length;
    while (length > 0) {
        // A new block is started when there is none or the last one is full.
        if (m_deqReady.empty() || m_deqReady.back().m_nEnd == kBlockSize) m_deqReady.emplace_back();
        Block& back = m_deqReady.back();
        size_t n = std::min(length, kBlockSize - back.m_nEnd);
        std::memcpy(back.m_pBytes.get() + back.m_nEnd, data, n);
        back.m_nEnd += n;
        data += n;
        length -= n;
    }
}

size_t UtpReceiveBuffer::Read(uint8_t* out, size_t capacity) {
    size_t copied = 0;
    // Clamping to m_nReadable keeps the loop from reaching an empty deque.
    capacity = std::min(capacity, m_nReadable);
    while (copied < capacity) {
        Block& front = m_deqReady.front();
        size_t n = std::min(capacity - copied, front.m_nEnd - front.m_nBegin);
        std::memcpy(out + copied, front.m_pBytes.get() + front.m_nBegin, n);
        copied += n;
        front.m_nBegin += n;
        if (front.m_nBegin < front.m_nEnd) continue;
        if (m_deqReady.size() > 1)
            m_deqReady.pop_front();
        else
            front.m_nBegin = front.m_nEnd = 0;  // the last block is kept for what comes next
    }
    m_nReadable -= copied;
    return copied;
}

uint32_t UtpReceiveBuffer::Window() const {
    size_t used = m_nReadable + m_nHeld;
    return used >= m_nCapacity ? 0 : static_cast<uint32_t>(m_nCapacity - used);
}

size_t UtpReceiveBuffer::BuildSack(uint8_t* out) const {
    if (m_mapAhead.empty()) return 0;
    std::memset(out, 0, kUtpMaxSackBytes);
    size_t bytes = 0;
    for (const auto& [seq, payload] : m_mapAhead) {
        // Sequence next + 1 is bit 0. For example, with next 10 and seq 13 the bit is 2, which
        // sets 0x04 in byte 0.
        size_t bit = static_cast<uint16_t>(seq - m_nNextSeq) - 1u;
        if (bit >= kUtpMaxSackBytes * 8) continue;
        out[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
        // The length is rounded up to whole 4-byte words: bit 2 gives 4 bytes, bit 35 gives 8.
        bytes = std::max(bytes, (bit / 32 + 1) * 4);
    }
    return bytes;
}

size_t UtpReceiveBuffer::MemoryUse() const {
    return m_deqReady.size() * (kBlockSize + sizeof(Block)) + m_nHeld + m_mapAhead.size() * kEntryCost;
}

}  // namespace quarvel
