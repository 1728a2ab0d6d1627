#include "bittorrent/normal_piece_picker.h"

#include <algorithm>

namespace quarvel {

NormalPiecePicker::NormalPiecePicker(const PieceState& pieces, const PieceLayout& layout,
                                     const Bitfield& wantedPieces, const ConnectionRegistry& registry)
    : m_pieces(pieces), m_layout(layout), m_wanted(wantedPieces), m_registry(registry) {}

void NormalPiecePicker::Rebuild() {
    m_peerInProgress.m_vecOrder.clear();
    m_peerInProgress.m_mapBlocks.clear();
    m_mapSeedRequested.clear();
    m_setBusy.clear();
    int64_t pieceLength = m_layout.PieceLength();
    m_registry.ForEachPickerConnection([&](const PickerConnection& connection) {
        int32_t kind = connection.PickerKind();
        for (const ByteRange& request : connection.OutstandingRequests()) {
            if (pieceLength <= 0 || request.m_nOffset < 0) continue;
            int64_t piece = request.m_nOffset / pieceLength;
            int64_t block = m_layout.BlockOfOffset(request.m_nOffset);
            if (kind == kPickerPeer) {
                auto [it, added] = m_peerInProgress.m_mapBlocks.try_emplace(piece);
                if (added) m_peerInProgress.m_vecOrder.push_back(piece);
                it->second[block].insert(&connection);
            } else if (kind == kPickerWebSeed) {
                m_mapSeedRequested[{piece, block}].insert(&connection);
            }
            m_setBusy.insert(piece);
        }
    });
    m_nWanted = m_wanted.CountSet();
    m_nMissing = m_wanted.Difference(m_pieces.Have()).CountSet();
}

bool NormalPiecePicker::Pick(const PickerConnection& connection, std::vector<ByteRange>& out, int64_t quota,
                             int64_t continueOffset) {
    switch (connection.PickerKind()) {
    case kPickerPeer: return PickForPeer(connection, out, quota);
    case kPickerWebSeed: return PickForWebSeed(out, quota, continueOffset);
    default: return false;
    }
}

// ---- peers ----

bool NormalPiecePicker::PickForPeer(const PickerConnection& peer, std::vector<ByteRange>& out, int64_t quota) {
    Rebuild();
    if (m_nMissing == 0 || quota <= 0) return false;
    size_t start = out.size();
    auto chosen = [&] { return static_cast<int64_t>(out.size() - start); };

    // Pieces peers already have in progress.
    for (int64_t piece : m_peerInProgress.m_vecOrder) {
        if (chosen() >= quota) break;
        if (!peer.PickerHasPiece(piece)) continue;
        const auto& outstanding = m_peerInProgress.m_mapBlocks[piece];
        int64_t blocks = m_layout.BlocksInPiece(piece);
        for (int64_t block = 0; block < blocks && chosen() < quota; ++block) {
            if (m_pieces.IsBlockDone(piece, block) || outstanding.count(block) != 0) continue;
            out.push_back(BlockRange(piece, block));
        }
    }
    if (chosen() >= quota) return true;
    int64_t fromProgress = chosen();

    // One new piece.
    int64_t piece = NewPieceFor(peer);
    if (piece >= 0) {
        int64_t blocks = m_layout.BlocksInPiece(piece);
        for (int64_t block = 0; block < blocks && chosen() < quota; ++block)
            if (!m_pieces.IsBlockDone(piece, block)) out.push_back(BlockRange(piece, block));
        if (chosen() > 0) return true;
    }
    if (fromProgress > 0) return true;
    if (m_nWanted > 0 && m_nMissing * 100 / m_nWanted <= 4) return Endgame(peer, out, quota);
    return false;
}

int64_t NormalPiecePicker::NewPieceFor(const PickerConnection& peer) const {
    auto usable = [&](int64_t piece) {
        return IsMissing(piece) && m_setBusy.count(piece) == 0 && peer.PickerHasPiece(piece);
    };
    for (int64_t piece : peer.SuggestedPieces())
        if (piece >= 0 && piece < m_layout.PieceCount() && usable(piece)) return piece;
    int64_t count = m_layout.PieceCount();
    if (!m_mapSeedRequested.empty()) {
        for (int64_t piece = count - 1; piece >= 0; --piece)
            if (usable(piece)) return piece;
    } else {
        for (int64_t piece = 0; piece < count; ++piece)
            if (usable(piece)) return piece;
    }
    return -1;
}

bool NormalPiecePicker::Endgame(const PickerConnection& peer, std::vector<ByteRange>& out, int64_t quota) {
    std::vector<ByteRange> candidates;
    for (int64_t piece = 0; piece < m_layout.PieceCount(); ++piece) {
        if (!IsMissing(piece) || !peer.PickerHasPiece(piece)) continue;
        int64_t blocks = m_layout.BlocksInPiece(piece);
        for (int64_t block = 0; block < blocks; ++block)
            if (!m_pieces.IsBlockDone(piece, block)) candidates.push_back(BlockRange(piece, block));
    }
    std::shuffle(candidates.begin(), candidates.end(), m_random);
    size_t take = std::min(candidates.size(), static_cast<size_t>(quota));
    out.insert(out.end(), candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(take));
    return take > 0;
}

// ---- web seeds ----

bool NormalPiecePicker::PickForWebSeed(std::vector<ByteRange>& out, int64_t quota, int64_t continueOffset) {
    Rebuild();
    if (quota <= 0) return false;
    if (continueOffset >= 0 && continueOffset < m_layout.TotalLength()) {
        int64_t piece = m_layout.PieceOfOffset(continueOffset);
        int64_t block = m_layout.BlockOfOffset(continueOffset);
        if (m_wanted.Get(piece) && !m_pieces.IsBlockDone(piece, block) &&
            m_mapSeedRequested.count({piece, block}) == 0) {
            out.push_back({continueOffset, m_layout.BlockSize(piece, block)});
            return true;
        }
    }
    int64_t start = WebSeedStartPiece();
    if (start < 0) return false;
    size_t before = out.size();
    int64_t blocks = m_layout.BlocksInPiece(start);
    for (int64_t block = 0; block < blocks && static_cast<int64_t>(out.size() - before) < quota; ++block)
        if (!m_pieces.IsBlockDone(start, block)) out.push_back(BlockRange(start, block));
    return out.size() > before;
}

int64_t NormalPiecePicker::WebSeedStartPiece() const {
    struct Gap {
        int64_t m_nFirstPiece;
        int64_t m_nStart;
        int64_t m_nLength;
    };
    std::vector<Gap> gaps;
    int64_t count = m_layout.PieceCount();
    for (int64_t piece = 0; piece < count;) {
        if (!IsMissing(piece)) {
            ++piece;
            continue;
        }
        int64_t first = piece;
        while (piece < count && IsMissing(piece)) ++piece;
        int64_t begin = m_layout.PieceOffset(first);
        int64_t end = piece < count ? m_layout.PieceOffset(piece) : m_layout.TotalLength();
        gaps.push_back({first, begin, end - begin});
    }
    if (gaps.empty()) {
        if (!m_peerInProgress.m_vecOrder.empty()) return m_peerInProgress.m_vecOrder.front();
        if (!m_mapSeedRequested.empty()) return m_mapSeedRequested.begin()->first.first;
        return -1;
    }
    std::stable_sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.m_nLength > b.m_nLength; });
    for (const Gap& gap : gaps)
        if (m_setBusy.count(gap.m_nFirstPiece) == 0) return gap.m_nFirstPiece;
    const Gap& longest = gaps.front();
    if (longest.m_nLength > m_layout.PieceLength())
        return m_layout.PieceOfOffset(longest.m_nStart + longest.m_nLength / 2);
    return 0;
}

}  // namespace quarvel
