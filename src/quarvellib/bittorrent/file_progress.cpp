/*
 * Tracks per-file progress of a torrent whose files lie back to back in one byte range. The
 * constructor derives each file's start from the running sum of lengths. ApplySelection turns
 * chosen file indices into a bitfield of the pieces touching them. AddPiece credits each
 * overlapping file once per piece, using FileAt to find the first file the piece touches.
 */
#include "bittorrent/file_progress.h"

#include <algorithm>

namespace quarvel {

FileProgress::FileProgress(const PieceLayout& layout, const std::vector<int64_t>& fileLengths)
    : m_layout(layout),
      m_vecLengths(fileLengths),
      m_vecCompleted(fileLengths.size(), 0),
      m_vecWanted(fileLengths.size(), true),
      m_wantedPieces(layout.PieceCount()),
      m_addedPieces(layout.PieceCount()) {
    // Lengths 5, 0, 7 give starts 0, 5, 5.
    int64_t start = 0;
    for (int64_t length : m_vecLengths) {
        m_vecStarts.push_back(start);
        start += length;
    }
    m_wantedPieces.SetAll();
}

void FileProgress::ApplySelection(const std::set<int32_t>& selection) {
    if (selection.empty()) {
        std::fill(m_vecWanted.begin(), m_vecWanted.end(), true);
        m_wantedPieces.SetAll();
        return;
    }
    // A piece shared by a wanted and an unwanted file stays wanted, since any wanted file sets it.
    m_wantedPieces.ClearAll();
    int64_t pieceLength = m_layout.PieceLength();
    for (size_t file = 0; file < m_vecLengths.size(); ++file) {
        m_vecWanted[file] = selection.count(static_cast<int32_t>(file)) != 0;
        // An empty file overlaps no piece.
        if (!m_vecWanted[file] || m_vecLengths[file] == 0 || pieceLength <= 0) continue;
        int64_t first = m_vecStarts[file] / pieceLength;
        // With piece length 4, a file at start 6 of length 5 covers bytes 6 to 10, so pieces 1 to
        // 2.
        int64_t last = (m_vecStarts[file] + m_vecLengths[file] - 1) / pieceLength;
        for (int64_t piece = first; piece <= last; ++piece) m_wantedPieces.Set(piece);
    }
}

size_t FileProgress::FileAt(int64_t offset) const {
    // The last file whose start is not above the offset: an empty file
    // shares its start with the next one, so taking the last skips it.
    auto it = std::upper_bound(m_vecStarts.begin(), m_vecStarts.end(), offset);
    // An offset before the first start falls back to file 0.
    return it == m_vecStarts.begin() ? 0 : static_cast<size_t>(it - m_vecStarts.begin() - 1);
}

std::vector<int32_t> FileProgress::AddPiece(int64_t piece) {
    std::vector<int32_t> completed;
    // A repeated or out-of-range piece credits nothing, so the same bytes are never counted twice.
    if (piece < 0 || piece >= m_layout.PieceCount() || m_addedPieces.Get(piece)) return completed;
    m_addedPieces.Set(piece);
    int64_t begin = m_layout.PieceOffset(piece);
    int64_t end = begin + m_layout.PieceSize(piece);
    for (size_t file = FileAt(begin); file < m_vecLengths.size() && m_vecStarts[file] < end; ++file) {
        int64_t fileEnd = m_vecStarts[file] + m_vecLengths[file];
        int64_t overlap = std::min(end, fileEnd) - std::max(begin, m_vecStarts[file]);
        if (overlap <= 0) continue;
        // Checking before and after the credit reports a file once, at the piece that completes
        // it; an empty file overlaps nothing and is never reported.
        bool wasComplete = IsFileComplete(file);
        m_vecCompleted[file] += overlap;
        if (!wasComplete && IsFileComplete(file)) completed.push_back(static_cast<int32_t>(file));
    }
    return completed;
}

int64_t FileProgress::CompletedBytes(int64_t file) const {
    if (file < 0 || file >= static_cast<int64_t>(m_vecCompleted.size())) return -1;
    return m_vecCompleted[static_cast<size_t>(file)];
}

int64_t FileProgress::SelectedBytesDone() const {
    int64_t sum = 0;
    for (size_t file = 0; file < m_vecCompleted.size(); ++file)
        if (m_vecWanted[file]) sum += m_vecCompleted[file];
    return sum;
}

}  // namespace quarvel
