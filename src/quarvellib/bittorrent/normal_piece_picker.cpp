/*
 * Chooses the blocks a peer or web seed should request next. Each Pick first rebuilds a snapshot
 * of every outstanding request from the connection registry: which blocks peers and web seeds
 * asked for, which pieces are in progress, and which sole-source pieces a single connection holds.
 * The picker then answers through binary searches on that snapshot. For a peer it tries
 * in-progress pieces, then one new piece, then endgame. A web seed continues at its offset or
 * starts at the piece WebSeedStartPiece names. Piece state, layout and the wanted set are only
 * read through references; the picker owns just the snapshot and its random generator.
 */
#include "bittorrent/normal_piece_picker.h"

#include <algorithm>

namespace quarvel {

NormalPiecePicker::NormalPiecePicker(const PieceState& pieces, const PieceLayout& layout,
                                     const Bitfield& wantedPieces, const ConnectionRegistry& registry)
    : m_pieces(pieces), m_layout(layout), m_wanted(wantedPieces), m_registry(registry) {}

namespace {

// Bits set in a AND NOT b, without building the difference.
int64_t CountDifference(const Bitfield& a, const Bitfield& b) {
    const std::string& x = a.Bytes();
    const std::string& y = b.Bytes();
    int64_t count = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        // Where b is shorter than a, every set bit of a counts, as if b were clear there.
        unsigned char mask = i < y.size() ? static_cast<unsigned char>(~y[i]) : 0xff;
        count += __builtin_popcount(static_cast<unsigned char>(x[i]) & mask);
    }
    return count;
}

}  // namespace

void NormalPiecePicker::Rebuild() {
    m_vecPeerRequested.clear();
    m_vecSeedRequested.clear();
    m_vecBusy.clear();
    m_vecPeerPieces.clear();
    m_mapHolder.clear();
    int64_t pieceLength = m_layout.PieceLength();
    m_registry.ForEachPickerConnection([&](const PickerConnection& connection) {
        int32_t kind = connection.PickerKind();
        for (const ByteRange& request : connection.OutstandingRequests()) {
            // Without a piece length no index can be computed, and a negative offset maps to no
            // piece, so neither request is counted.
            if (pieceLength <= 0 || request.m_nOffset < 0) continue;
            int64_t piece = request.m_nOffset / pieceLength;
            int64_t block = m_layout.BlockOfOffset(request.m_nOffset);
            if (IsSoleSource(piece)) {
                auto [holder, added] = m_mapHolder.emplace(piece, &connection);
                // The first connection seen becomes the holder. A second, different connection
                // sets the entry to null, and HeldByOther then reports the piece held for every
                // connection, its holders included.
                if (!added && holder->second != &connection) holder->second = nullptr;
            }
            if (kind == kPickerPeer) {
                m_vecPeerRequested.push_back({piece, block});
                // Requests come piece by piece, and few pieces are in
                // progress at once: a short search keeps the first-seen order.
                if (m_vecPeerPieces.empty() || m_vecPeerPieces.back() != piece) {
                    if (std::find(m_vecPeerPieces.begin(), m_vecPeerPieces.end(), piece) == m_vecPeerPieces.end())
                        m_vecPeerPieces.push_back(piece);
                }
            } else if (kind == kPickerWebSeed) {
                m_vecSeedRequested.push_back({piece, block});
                // A seed's requests within one piece come one after another, so comparing with the
                // last entry drops most repeats; sortUnique removes the rest.
                if (m_vecBusy.empty() || m_vecBusy.back() != piece) m_vecBusy.push_back(piece);
            }
        }
    });
    auto sortUnique = [](auto& values) {
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
    };
    sortUnique(m_vecPeerRequested);
    sortUnique(m_vecSeedRequested);
    // m_vecBusy merges the seed pieces with a copy of the peer pieces. m_vecPeerPieces itself
    // stays unsorted, in first-seen order.
    m_vecBusy.insert(m_vecBusy.end(), m_vecPeerPieces.begin(), m_vecPeerPieces.end());
    sortUnique(m_vecBusy);
    m_nWanted = m_wanted.CountSet();
    // Zero here means every wanted piece is already had, and PickForPeer gives nothing.
    m_nMissing = CountDifference(m_wanted, m_pieces.Have());
}

bool NormalPiecePicker::IsPeerRequested(int64_t piece, int64_t block) const {
    return std::binary_search(m_vecPeerRequested.begin(), m_vecPeerRequested.end(), Block{piece, block});
}

bool NormalPiecePicker::IsSeedRequested(int64_t piece, int64_t block) const {
    return std::binary_search(m_vecSeedRequested.begin(), m_vecSeedRequested.end(), Block{piece, block});
}

bool NormalPiecePicker::IsBusy(int64_t piece) const {
    return std::binary_search(m_vecBusy.begin(), m_vecBusy.end(), piece);
}

bool NormalPiecePicker::HeldByOther(int64_t piece, const PickerConnection& connection) const {
    auto holder = m_mapHolder.find(piece);
    return holder != m_mapHolder.end() && holder->second != &connection;
}

bool NormalPiecePicker::Pick(const PickerConnection& connection, std::vector<ByteRange>& out, int64_t quota,
                             int64_t continueOffset) {
    switch (connection.PickerKind()) {
    case kPickerPeer: return PickForPeer(connection, out, quota);
    case kPickerWebSeed: return PickForWebSeed(connection, out, quota, continueOffset);
    default: return false;
    }
}

// ---- peers ----

bool NormalPiecePicker::PickForPeer(const PickerConnection& peer, std::vector<ByteRange>& out, int64_t quota) {
    Rebuild();
    // The rebuild comes first so that HeldByOther, IsBusy and the counts include requests made
    // since the previous call.
    if (m_nMissing == 0 || quota <= 0) return false;
    size_t start = out.size();
    auto chosen = [&] { return static_cast<int64_t>(out.size() - start); };

    // Pieces peers already have in progress.
    for (int64_t piece : m_vecPeerPieces) {
        if (chosen() >= quota) break;
        if (!peer.PickerHasPiece(piece) || HeldByOther(piece, peer)) continue;
        int64_t blocks = m_layout.BlocksInPiece(piece);
        for (int64_t block = 0; block < blocks && chosen() < quota; ++block) {
            // Only peers' requests are skipped here; a block a web seed asked for may still go to
            // this peer.
            if (m_pieces.IsBlockDone(piece, block) || IsPeerRequested(piece, block)) continue;
            out.push_back(BlockRange(piece, block));
        }
    }
    if (chosen() >= quota) return true;
    // Counted so that a call which filled only in-progress blocks still succeeds when no new piece
    // is found.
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
    // Endgame starts only when nothing else was found, by integer percent: with 200 wanted, 9
    // missing gives 900 / 200 = 4 and endgame; 10 missing gives 5 and no blocks.
    if (m_nWanted > 0 && m_nMissing * 100 / m_nWanted <= 4) return Endgame(peer, out, quota);
    return false;
}

int64_t NormalPiecePicker::NewPieceFor(const PickerConnection& peer) const {
    auto usable = [&](int64_t piece) {
        return IsMissing(piece) && !IsBusy(piece) && peer.PickerHasPiece(piece);
    };
    // Out-of-range suggestions are skipped; the first usable one wins over index order.
    for (int64_t piece : peer.SuggestedPieces())
        if (piece >= 0 && piece < m_layout.PieceCount() && usable(piece)) return piece;
    int64_t count = m_layout.PieceCount();
    // While any web seed request is outstanding, peers search from the last piece downward.
    if (!m_vecSeedRequested.empty()) {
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
        if (!IsMissing(piece) || !peer.PickerHasPiece(piece) || HeldByOther(piece, peer)) continue;
        int64_t blocks = m_layout.BlocksInPiece(piece);
        for (int64_t block = 0; block < blocks; ++block)
            if (!m_pieces.IsBlockDone(piece, block)) candidates.push_back(BlockRange(piece, block));
    }
    // Candidates include blocks other connections already asked for. The shuffle lets endgame
    // peers start on different blocks; quota is positive here, because PickForPeer returned
    // earlier otherwise.
    std::shuffle(candidates.begin(), candidates.end(), m_random);
    size_t take = std::min(candidates.size(), static_cast<size_t>(quota));
    out.insert(out.end(), candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(take));
    return take > 0;
}

// ---- web seeds ----

bool NormalPiecePicker::PickForWebSeed(const PickerConnection& seed, std::vector<ByteRange>& out, int64_t quota,
                                       int64_t continueOffset) {
    Rebuild();
    if (quota <= 0) return false;
    // A negative offset, as peers pass, or one past the content skips continuation.
    if (continueOffset >= 0 && continueOffset < m_layout.TotalLength()) {
        int64_t piece = m_layout.PieceOfOffset(continueOffset);
        int64_t block = m_layout.BlockOfOffset(continueOffset);
        if (m_wanted.Get(piece) && !m_pieces.IsBlockDone(piece, block) && !IsSeedRequested(piece, block) &&
            !HeldByOther(piece, seed)) {
            // One range only: the offset exactly as passed, with the length of the block that
            // holds it.
            out.push_back({continueOffset, m_layout.BlockSize(piece, block)});
            return true;
        }
    }
    int64_t start = WebSeedStartPiece();
    // A start piece held by one other connection, or by several, gives this seed nothing.
    if (start < 0 || HeldByOther(start, seed)) return false;
    // Others' requests are duplicated here, never the seed's own: it would
    // fetch the same range again the moment its current one reached it.
    const std::vector<ByteRange>& own = seed.OutstandingRequests();
    size_t before = out.size();
    int64_t blocks = m_layout.BlocksInPiece(start);
    for (int64_t block = 0; block < blocks && static_cast<int64_t>(out.size() - before) < quota; ++block) {
        ByteRange range = BlockRange(start, block);
        if (!m_pieces.IsBlockDone(start, block) && std::find(own.begin(), own.end(), range) == own.end())
            out.push_back(range);
    }
    return out.size() > before;
}

int64_t NormalPiecePicker::WebSeedStartPiece() const {
    // Falls back to the first piece peers took in progress, then to the lowest piece seeds have
    // requested; -1 when there is no request at all.
    int64_t start = LongestGapStart(
        m_layout, [this](int64_t piece) { return IsMissing(piece); },
        [this](int64_t piece) { return IsBusy(piece); });
    if (start >= 0) return start;
    if (!m_vecPeerPieces.empty()) return m_vecPeerPieces.front();
    if (!m_vecSeedRequested.empty()) return m_vecSeedRequested.front().first;
    return -1;
}

}  // namespace quarvel
