/*
 * Collects the metadata a magnet task downloads as fixed slots built from one announced size.
 * Create sizes the table, Fill takes a peer's piece only at that piece's exact length, and Pick
 * names the next empty slot with the fewest requests on it. Every table method runs on one
 * instance whose slots, fill flags and counters move together.
 */
#include "bittorrent/metadata_pieces.h"

#include "bittorrent/extension_messages.h"

namespace quarvel {

bool MetadataPieces::Create(int64_t size) {
    Clear();
    if (size <= 0) return false;
    int64_t count = (size + kMetadataPieceSize - 1) / kMetadataPieceSize;
    // Clear already ran, so a refused size leaves no table behind and Size() returns -1.
    if (count >= kMaxPieces) return false;
    m_nSize = size;
    m_vecSlots.assign(static_cast<size_t>(count), std::string());
    m_vecFilled.assign(static_cast<size_t>(count), false);
    return true;
}

void MetadataPieces::Clear() {
    m_nSize = -1;
    m_vecSlots.clear();
    m_vecFilled.clear();
    m_nFilled = 0;
    m_nBytes = 0;
}

int64_t MetadataPieces::ExpectedLength(int64_t piece) const {
    if (piece < 0 || piece >= Count()) return 0;
    // A size of 40000 gives three pieces: 0 and 1 hold 16384 bytes each, and piece 2 holds 40000 -
    // 2 * 16384 = 7232.
    return piece + 1 < Count() ? kMetadataPieceSize : m_nSize - piece * kMetadataPieceSize;
}

bool MetadataPieces::IsFilled(int64_t piece) const {
    return piece >= 0 && piece < Count() && m_vecFilled[static_cast<size_t>(piece)];
}

bool MetadataPieces::Fill(int64_t piece, std::string_view bytes) {
    if (piece < 0 || piece >= Count() || IsFilled(piece)) return false;
    // A piece of another length cannot belong to metadata of this size.
    if (static_cast<int64_t>(bytes.size()) != ExpectedLength(piece)) return false;
    m_vecSlots[static_cast<size_t>(piece)] = std::string(bytes);
    m_vecFilled[static_cast<size_t>(piece)] = true;
    ++m_nFilled;
    m_nBytes += static_cast<int64_t>(bytes.size());
    return true;
}

int64_t MetadataPieces::Pick(const std::vector<int32_t>& requests) const {
    auto countOf = [&](int64_t piece) {
        // Slots past the end of `requests` count as having no requests.
        return static_cast<size_t>(piece) < requests.size() ? requests[static_cast<size_t>(piece)] : 0;
    };
    int64_t best = -1;
    for (int64_t piece = 0; piece < Count(); ++piece)
        if (!IsFilled(piece) && (best < 0 || countOf(piece) < countOf(best))) best = piece;
    return best;
}

}  // namespace quarvel
