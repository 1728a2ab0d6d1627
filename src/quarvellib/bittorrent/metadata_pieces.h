#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

// A magnet task's table of metadata pieces: one slot per 16384 bytes of the
// size it was built from, each empty or holding what a peer sent. Engine
// thread.
class MetadataPieces {
public:
    // A table of this many pieces or more is never built (16 MiB of metadata).
    static constexpr int64_t kMaxPieces = 1024;

    // Builds an empty table for `size` bytes; false (no table) when the size
    // is not positive or needs kMaxPieces pieces or more.
    bool Create(int64_t size);
    void Clear();

    bool Empty() const { return m_vecSlots.empty(); }
    // The size the table was built from; -1 when there is none.
    int64_t Size() const { return m_nSize; }
    int64_t Count() const { return static_cast<int64_t>(m_vecSlots.size()); }
    // The bytes piece `piece` must hold: 16384, less for the last one.
    int64_t ExpectedLength(int64_t piece) const;
    bool IsFilled(int64_t piece) const;
    // Keeps a copy of the bytes when the slot exists, is empty and the
    // length is the piece's; false otherwise (the slot is left as it was).
    bool Fill(int64_t piece, std::string_view bytes);
    bool Complete() const { return !Empty() && m_nFilled == Count(); }
    // The sum of the filled slots.
    int64_t BytesReceived() const { return m_nBytes; }
    const std::vector<std::string>& Slots() const { return m_vecSlots; }
    // The empty slot with the fewest requests on it, the lowest index on
    // ties; `requests` holds one count per slot. -1 when every slot is filled.
    int64_t Pick(const std::vector<int32_t>& requests) const;

private:
    int64_t m_nSize = -1;
    std::vector<std::string> m_vecSlots;
    std::vector<bool> m_vecFilled;
    int64_t m_nFilled = 0;
    int64_t m_nBytes = 0;
};

}  // namespace quarvel
