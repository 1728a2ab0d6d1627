#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace quarvel {

// What a uTP connection has received and not yet handed to its reader: the
// in-order bytes, and the packets that arrived ahead of a gap.
//
// Bounded whatever the peer sends: a packet ahead of the gap is kept only
// when it lies within kMaxReorderPackets of the next expected one and the
// bytes held stay within the capacity; an in-order packet is taken while the
// unread bytes stay within the capacity (the gap must be fillable even when
// packets ahead of it use the space). So the payload held never passes twice
// the capacity, plus a small bookkeeping cost per packet ahead of the gap.
class UtpReceiveBuffer {
public:
    static constexpr uint16_t kMaxReorderPackets = 2048;
    // Per packet held ahead of the gap: its map node and vector.
    static constexpr size_t kEntryCost = 96;
    // In-order bytes are copied into blocks of this size, so a peer sending
    // one-byte packets costs no more than one sending full ones.
    static constexpr size_t kBlockSize = 16 * 1024;

    enum class Added : uint8_t {
        kInOrder,    // delivered, with whatever it joined up
        kStored,     // kept ahead of the gap
        kDuplicate,  // already had it (or it is before the next expected one)
        kDropped,    // too far ahead, past the end, or no room
    };

    explicit UtpReceiveBuffer(uint32_t capacity) : m_nCapacity(capacity) {}

    void SetCapacity(uint32_t capacity) { m_nCapacity = capacity; }
    uint32_t Capacity() const { return m_nCapacity; }
    // Starts over, expecting `nextSeq`.
    void Reset(uint16_t nextSeq);
    // Sequence numbers at or after `endSeq` carry nothing (the peer's FIN
    // has that number): what is held there goes, and later ones are dropped.
    void SetEnd(uint16_t endSeq);

    Added Add(uint16_t seq, const uint8_t* data, size_t length);
    // Copies up to `capacity` in-order bytes out; returns how many.
    size_t Read(uint8_t* out, size_t capacity);

    uint16_t NextSeq() const { return m_nNextSeq; }
    size_t Readable() const { return m_nReadable; }
    size_t Held() const { return m_nHeld; }
    size_t HeldPackets() const { return m_mapAhead.size(); }
    // The receive window to advertise: the capacity less all bytes kept.
    uint32_t Window() const;
    // The selective-ack bitmap for the packets held (bit i: NextSeq() + 1 + i),
    // at most kUtpMaxSackBytes; 0 when none is held.
    size_t BuildSack(uint8_t* out) const;
    size_t MemoryUse() const;

private:
    uint32_t m_nCapacity;
    uint16_t m_nNextSeq = 0;
    bool m_bHaveEnd = false;
    uint16_t m_nEndSeq = 0;
    struct Block {
        std::unique_ptr<uint8_t[]> m_pBytes{new uint8_t[kBlockSize]};
        size_t m_nBegin = 0;
        size_t m_nEnd = 0;
    };
    void Append(const uint8_t* data, size_t length);

    std::deque<Block> m_deqReady;
    size_t m_nReadable = 0;
    std::map<uint16_t, std::vector<uint8_t>> m_mapAhead;
    size_t m_nHeld = 0;
};

}  // namespace quarvel
