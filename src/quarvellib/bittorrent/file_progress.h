#pragma once
#include <cstdint>
#include <set>
#include <vector>

#include "core/bitfield.h"
#include "core/piece_layout.h"

namespace quarvel {

// Per-file accounting of a torrent: which files are wanted, how many of
// each file's bytes are in confirmed pieces, and which pieces overlap a
// wanted file. Engine thread only.
class FileProgress {
public:
    FileProgress(const PieceLayout& layout, const std::vector<int64_t>& fileLengths);

    // An empty selection wants everything; otherwise exactly the listed
    // files (indices out of range are ignored).
    void ApplySelection(const std::set<int32_t>& selection);
    // Piece i is confirmed: every file overlapping it gains the overlap.
    // Returns the files that became complete with it.
    std::vector<int32_t> AddPiece(int64_t piece);

    const Bitfield& WantedPieces() const { return m_wantedPieces; }
    size_t FileCount() const { return m_vecLengths.size(); }
    int64_t FileLength(size_t file) const { return m_vecLengths[file]; }
    int64_t FileStart(size_t file) const { return m_vecStarts[file]; }
    bool IsWanted(size_t file) const { return m_vecWanted[file]; }
    // -1 for an index out of range.
    int64_t CompletedBytes(int64_t file) const;
    bool IsFileComplete(size_t file) const { return m_vecCompleted[file] >= m_vecLengths[file]; }
    // Sum of the completed bytes of the wanted files.
    int64_t SelectedBytesDone() const;
    // The first file holding `offset`, by binary search over the starts.
    size_t FileAt(int64_t offset) const;

private:
    PieceLayout m_layout;
    std::vector<int64_t> m_vecLengths;
    std::vector<int64_t> m_vecStarts;
    std::vector<int64_t> m_vecCompleted;
    std::vector<bool> m_vecWanted;
    Bitfield m_wantedPieces;
    Bitfield m_addedPieces;  // a piece counts once, however often it is added
};

}  // namespace quarvel
