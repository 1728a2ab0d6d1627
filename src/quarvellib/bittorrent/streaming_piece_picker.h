#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "bittorrent/piece_picker.h"
#include "core/bitfield.h"
#include "core/piece_layout.h"
#include "core/piece_state.h"
#include "stream/task_stream_set.h"

namespace quarvel {

// The picker of a task whose file is being played. While the task's
// streams want data that is missing ("window mode"), it downloads only
// inside their wanted ranges, nearest the play position first, and gives
// each connection only what it can deliver within a short deadline
// (estimated from its peak rate), handing urgent blocks of slow holders to
// faster connections as well. With nothing wanted it downloads the wanted
// pieces in index order. Engine thread; nothing survives between calls.
class StreamingPiecePicker : public PiecePicker {
public:
    static constexpr int64_t kSlotMs = 1000;          // per outstanding request in an estimate
    static constexpr int64_t kPeerDeadlineMs = 1000;
    static constexpr int64_t kSeedDeadlineMs = 500;
    static constexpr int64_t kPeerFreeRequests = 4;   // before the deadline applies
    // With nothing waited for, a peer's queue holds what it delivers in
    // this long: a seek then waits behind little that is not cancelled.
    static constexpr int64_t kInOrderQueueMs = 2000;

    // `startWebSeeds` wakes every idle web-seed connection (housekeeping).
    StreamingPiecePicker(const PieceState& pieces, const PieceLayout& layout, const Bitfield& wantedPieces,
                         WantedRangeProvider& streams, const ConnectionRegistry& registry,
                         std::function<void()> startWebSeeds = {});

    bool Pick(const PickerConnection& connection, std::vector<ByteRange>& out, int64_t quota,
              int64_t continueOffset) override;
    void Housekeeping() override;

    // The ranges Pick works in: wanted ranges holding an incomplete piece,
    // else their successors (the next window of the same length); empty
    // means in-order mode. For tests.
    std::vector<ByteRange> WindowRanges(bool withSuccessors = true);

private:
    using Block = std::pair<int64_t, int64_t>;  // piece, block

    // Per call.
    struct Call {
        const PickerConnection* m_pConnection = nullptr;
        std::vector<ByteRange>* m_pOut = nullptr;
        int64_t m_nQuota = 0;
        int64_t m_nPending = 0;
        int64_t m_nRate = 0;
        int64_t m_nChosen = 0;
        std::set<Block> m_setOwn;     // the connection's own outstanding blocks
        std::set<Block> m_setChosen;  // chosen in this call
    };

    void Rebuild(bool window);
    bool RangeHasIncompletePiece(const ByteRange& range) const;
    bool PieceOverlapsWanted(int64_t piece) const;
    bool IsMissing(int64_t piece) const { return m_wanted.Get(piece) && !m_pieces.HasPiece(piece); }
    bool IsDone(const Block& block) const { return m_pieces.IsBlockDone(block.first, block.second); }
    // Estimated ms until the connection has delivered its pending requests and k more.
    int64_t Estimate(const Call& call, int64_t k) const;
    bool Choose(Call& call, const Block& block);
    bool NextBlock(Block& block) const;

    bool PeerInWindow(Call& call);
    bool WebSeedInWindow(Call& call, int64_t continueOffset);
    bool PeerInOrder(Call& call);
    bool WebSeedInOrder(Call& call, int64_t continueOffset);
    int64_t WebSeedStartPiece() const;

    const PieceState& m_pieces;
    const PieceLayout& m_layout;
    const Bitfield& m_wanted;
    WantedRangeProvider& m_streams;
    const ConnectionRegistry& m_registry;
    std::function<void()> m_fnStartWebSeeds;

    // Working state, rebuilt by every Pick.
    std::vector<ByteRange> m_vecRanges;
    std::set<int64_t> m_setBusy;
    std::set<Block> m_setPeerRequested;   // in-order mode
    std::set<Block> m_setSeedRequested;   // in-order mode
    std::vector<int64_t> m_vecPeerPieces;  // in-order mode, first seen first
    std::map<Block, int64_t> m_mapEstimated;  // window mode: the best estimate (ms)
    std::set<Block> m_setReserved;         // window mode
};

}  // namespace quarvel
