#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "core/piece_layout.h"

namespace quarvel {

enum PickerKind : int32_t { kPickerWebSeed = 1, kPickerPeer = 2 };

// What a connection shows a piece picker.
class PickerConnection {
public:
    virtual ~PickerConnection() = default;
    // 1 web seed, 2 BitTorrent peer; any other kind is given nothing.
    virtual int32_t PickerKind() const = 0;
    // Requested and not yet received, in the order issued.
    virtual const std::vector<ByteRange>& OutstandingRequests() const = 0;
    // A peer that chokes us has only the allowed-fast pieces it holds; a
    // web seed has every piece.
    virtual bool PickerHasPiece(int64_t piece) const = 0;
    // Pieces the remote suggested, ascending; empty for a web seed.
    virtual std::vector<int64_t> SuggestedPieces() const = 0;
    // The highest sample of the connection's download rate, bytes per
    // second; 0 while nothing was measured. The streaming picker sizes
    // its requests by it.
    virtual int64_t PickerPeakRate() const { return 0; }
};

// Every connection of a task, sources in order and each source's
// connections in order.
class ConnectionRegistry {
public:
    virtual ~ConnectionRegistry() = default;
    virtual void ForEachPickerConnection(const std::function<void(const PickerConnection&)>& visit) const = 0;
};

// Where a web seed with nothing to continue starts: the first piece of the
// longest stretch of missing pieces whose first piece nobody is fetching
// (the earlier stretch on a tie); when every stretch's first piece is busy,
// the piece in the middle of the longest stretch if it is longer than one
// piece, else 0. -1 when no piece is missing.
int64_t LongestGapStart(const PieceLayout& layout, const std::function<bool(int64_t)>& missing,
                        const std::function<bool(int64_t)>& busy);

// Chooses the blocks a connection requests next.
class PiecePicker {
public:
    virtual ~PiecePicker() = default;
    // Up to `quota` blocks as (offset, length) in `out`; true when the
    // caller is to request them. `continueOffset` is -1 for peers; a web
    // seed passes the offset just past what it has outstanding.
    virtual bool Pick(const PickerConnection& connection, std::vector<ByteRange>& out, int64_t quota,
                      int64_t continueOffset) = 0;
    // On the task's tick.
    virtual void Housekeeping() {}
    // Pieces each to be fetched whole by one connection (the core's suspect
    // pieces); null for none. Must outlive the picker.
    void SetSoleSourcePieces(const std::set<int64_t>* pieces) { m_pSoleSource = pieces; }

protected:
    bool IsSoleSource(int64_t piece) const { return m_pSoleSource != nullptr && m_pSoleSource->count(piece) != 0; }

private:
    const std::set<int64_t>* m_pSoleSource = nullptr;
};

}  // namespace quarvel
