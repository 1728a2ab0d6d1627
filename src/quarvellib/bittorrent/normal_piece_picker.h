#pragma once
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "bittorrent/piece_picker.h"
#include "core/bitfield.h"
#include "core/piece_layout.h"
#include "core/piece_state.h"

namespace quarvel {

// The picker of a task that is not streaming. A peer first finishes pieces
// peers already have in progress, then starts one new piece per call in
// index order (its suggestions first); while a web seed is busy, peers
// start new pieces from the end so the two work from opposite ends. Below
// 5 % of the wanted pieces missing, a peer with nothing new gets duplicate
// requests in random order (endgame). A web seed continues where it is, or
// starts at the longest stretch of missing pieces nobody works on.
class NormalPiecePicker : public PiecePicker {
public:
    NormalPiecePicker(const PieceState& pieces, const PieceLayout& layout, const Bitfield& wantedPieces,
                      const ConnectionRegistry& registry);

    bool Pick(const PickerConnection& connection, std::vector<ByteRange>& out, int64_t quota,
              int64_t continueOffset) override;

private:
    using Block = std::pair<int64_t, int64_t>;  // piece, block

    void Rebuild();
    bool IsPeerRequested(int64_t piece, int64_t block) const;
    bool IsSeedRequested(int64_t piece, int64_t block) const;
    bool IsBusy(int64_t piece) const;
    bool IsMissing(int64_t piece) const { return m_wanted.Get(piece) && !m_pieces.HasPiece(piece); }
    bool PickForPeer(const PickerConnection& peer, std::vector<ByteRange>& out, int64_t quota);
    bool PickForWebSeed(const PickerConnection& seed, std::vector<ByteRange>& out, int64_t quota,
                        int64_t continueOffset);
    // A sole-source piece another connection works on is not for this one.
    bool HeldByOther(int64_t piece, const PickerConnection& connection) const;
    int64_t NewPieceFor(const PickerConnection& peer) const;
    bool Endgame(const PickerConnection& peer, std::vector<ByteRange>& out, int64_t quota);
    int64_t WebSeedStartPiece() const;
    ByteRange BlockRange(int64_t piece, int64_t block) const {
        return {m_layout.BlockOffset(piece, block), m_layout.BlockSize(piece, block)};
    }

    const PieceState& m_pieces;
    const PieceLayout& m_layout;
    const Bitfield& m_wanted;
    const ConnectionRegistry& m_registry;
    std::minstd_rand m_random{std::random_device{}()};

    // Working state, rebuilt by every Pick from the outstanding requests.
    // Sorted vectors rather than trees: a peer asks after every block, and
    // the vectors keep their memory from one call to the next.
    std::vector<int64_t> m_vecPeerPieces;     // pieces peers have in progress, first seen first
    std::vector<Block> m_vecPeerRequested;    // sorted
    std::vector<Block> m_vecSeedRequested;    // sorted
    std::vector<int64_t> m_vecBusy;           // sorted: pieces with any outstanding request
    // Sole-source pieces with outstanding requests: the one connection
    // holding them, or null when several do.
    std::map<int64_t, const PickerConnection*> m_mapHolder;
    int64_t m_nMissing = 0;
    int64_t m_nWanted = 0;
};

}  // namespace quarvel
