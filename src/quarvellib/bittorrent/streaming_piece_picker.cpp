/*
 * Picks blocks for peers and web seeds so that the wanted byte ranges of the streams come first.
 * Each Pick asks the stream provider for its ranges and keeps those that still hold an incomplete
 * piece. With any left it works in window mode, otherwise in in-order mode. Rebuild then rescans
 * the outstanding requests of every connection to mark busy pieces and requested blocks, and in
 * window mode each reserved block's earliest estimated arrival. One of four routines, chosen by
 * mode and kind, fills the caller's vector through Choose.
 */
#include "bittorrent/streaming_piece_picker.h"

#include <algorithm>
#include <limits>

namespace quarvel {

StreamingPiecePicker::StreamingPiecePicker(const PieceState& pieces, const PieceLayout& layout,
                                           const Bitfield& wantedPieces, WantedRangeProvider& streams,
                                           const ConnectionRegistry& registry, std::function<void()> startWebSeeds)
    : m_pieces(pieces),
      m_layout(layout),
      m_wanted(wantedPieces),
      m_streams(streams),
      m_registry(registry),
      m_fnStartWebSeeds(std::move(startWebSeeds)) {}

bool StreamingPiecePicker::RangeHasIncompletePiece(const ByteRange& range) const {
    // Empty ranges, and ranges that PieceOfOffset cannot place, count as having nothing
    // incomplete.
    if (range.m_nLength <= 0) return false;
    int64_t first = m_layout.PieceOfOffset(range.m_nOffset);
    int64_t last = m_layout.PieceOfOffset(range.m_nOffset + range.m_nLength - 1);
    if (first < 0 || last < 0) return false;
    for (int64_t piece = first; piece <= last; ++piece)
        if (!m_pieces.HasPiece(piece)) return true;
    return false;
}

std::vector<ByteRange> StreamingPiecePicker::WindowRanges(bool withSuccessors) {
    std::vector<ByteRange> wanted = m_streams.GetWantedRanges();
    std::vector<ByteRange> kept;
    for (const ByteRange& range : wanted)
        if (RangeHasIncompletePiece(range)) kept.push_back(range);
    // Housekeeping passes false, so it sees only the current windows and never their successors.
    if (!kept.empty() || !withSuccessors) return kept;
    // Each window is complete: look one window further.
    int64_t total = m_layout.TotalLength();
    for (const ByteRange& range : m_streams.GetWantedRanges()) {
        int64_t end = range.m_nOffset + range.m_nLength;
        if (end >= total) continue;
        // Example: a 4 MiB window ending at 10 MiB of a 12 MiB total gives the next range at 10
        // MiB with length 2 MiB, clipped at the end.
        ByteRange next{end, std::min(range.m_nLength, total - end)};
        if (RangeHasIncompletePiece(next)) kept.push_back(next);
    }
    return kept;
}

bool StreamingPiecePicker::PieceOverlapsWanted(int64_t piece) const {
    int64_t begin = m_layout.PieceOffset(piece);
    int64_t end = begin + m_layout.PieceSize(piece);
    for (const ByteRange& range : m_vecRanges)
        if (range.m_nOffset < end && begin < range.m_nOffset + range.m_nLength) return true;
    return false;
}

void StreamingPiecePicker::Rebuild(bool window) {
    // Every Pick starts from empty sets, so they reflect only the requests outstanding now.
    m_setBusy.clear();
    m_setPeerRequested.clear();
    m_setSeedRequested.clear();
    m_vecPeerPieces.clear();
    m_mapEstimated.clear();
    m_setReserved.clear();
    int64_t total = m_layout.TotalLength();
    m_registry.ForEachPickerConnection([&](const PickerConnection& connection) {
        int32_t kind = connection.PickerKind();
        int64_t rate = connection.PickerPeakRate();
        int64_t clock = 0;
        for (const ByteRange& request : connection.OutstandingRequests()) {
            // Each request further back in a connection's queue waits one more slot: the third
            // request has a clock of 3 * kSlotMs.
            clock += kSlotMs;
            if (request.m_nOffset < 0 || request.m_nOffset >= total) continue;
            Block block{m_layout.PieceOfOffset(request.m_nOffset), m_layout.BlockOfOffset(request.m_nOffset)};
            if (IsDone(block)) {
                // In window mode a done block is still reserved, which stops a web seed's run at
                // it.
                if (window) m_setReserved.insert(block);
            } else if (!window) {
                if (kind == kPickerPeer) {
                    m_setPeerRequested.insert(block);
                    if (std::find(m_vecPeerPieces.begin(), m_vecPeerPieces.end(), block.first) == m_vecPeerPieces.end())
                        m_vecPeerPieces.push_back(block.first);
                } else if (kind == kPickerWebSeed) {
                    m_setSeedRequested.insert(block);
                }
            } else if (rate > 0) {
                int64_t estimate = clock * m_layout.BlockSize(block.first, block.second) / rate;
                m_setReserved.insert(block);
                // When two connections hold the same block, the smaller estimate is kept.
                auto [it, inserted] = m_mapEstimated.emplace(block, estimate);
                if (!inserted) it->second = std::min(it->second, estimate);
            }
            // A piece is busy once any connection has any request in it, whether that block is
            // done or not.
            m_setBusy.insert(block.first);
        }
    });
}

int64_t StreamingPiecePicker::Estimate(const Call& call, int64_t k) const {
    // With no measured rate the arrival is as late as possible, so every deadline test stops at
    // once.
    if (call.m_nRate <= 0) return std::numeric_limits<int64_t>::max();
    // Example: 16 KiB blocks, 10 pending, k = 2 and 65536 bytes/s give 16384 * 12 * 1000 / 65536 =
    // 3000 ms.
    return m_layout.BlockLength() * (call.m_nPending + k) * 1000 / call.m_nRate;
}

bool StreamingPiecePicker::Choose(Call& call, const Block& block) {
    // Never a block this connection already has on its way, nor one twice.
    if (call.m_setOwn.count(block) != 0 || !call.m_setChosen.insert(block).second) return false;
    call.m_pOut->push_back({m_layout.BlockOffset(block.first, block.second), m_layout.BlockSize(block.first, block.second)});
    ++call.m_nChosen;
    return true;
}

bool StreamingPiecePicker::NextBlock(Block& block) const {
    // Steps to the next block, crossing into the next piece; false past the last piece.
    if (block.second + 1 < m_layout.BlocksInPiece(block.first)) {
        ++block.second;
        return true;
    }
    if (block.first + 1 >= m_layout.PieceCount()) return false;
    block = {block.first + 1, 0};
    return true;
}

bool StreamingPiecePicker::Pick(const PickerConnection& connection, std::vector<ByteRange>& out, int64_t quota,
                                int64_t continueOffset) {
    int32_t kind = connection.PickerKind();
    // Other kinds, a quota of zero or less, and a layout without pieces get nothing.
    if ((kind != kPickerPeer && kind != kPickerWebSeed) || quota <= 0 || m_layout.PieceCount() <= 0) return false;
    m_vecRanges = WindowRanges();
    bool window = !m_vecRanges.empty();
    Rebuild(window);
    Call call;
    call.m_pConnection = &connection;
    call.m_pOut = &out;
    call.m_nQuota = quota;
    // The pending count and rate are fixed for the whole call; Estimate adds the blocks chosen so
    // far to the pending count.
    call.m_nPending = static_cast<int64_t>(connection.OutstandingRequests().size());
    call.m_nRate = connection.PickerPeakRate();
    for (const ByteRange& request : connection.OutstandingRequests())
        if (request.m_nOffset >= 0 && request.m_nOffset < m_layout.TotalLength())
            call.m_setOwn.insert({m_layout.PieceOfOffset(request.m_nOffset), m_layout.BlockOfOffset(request.m_nOffset)});
    if (window) return kind == kPickerPeer ? PeerInWindow(call) : WebSeedInWindow(call, continueOffset);
    return kind == kPickerPeer ? PeerInOrder(call) : WebSeedInOrder(call, continueOffset);
}

void StreamingPiecePicker::Housekeeping() {
    // The callback runs on every tick while any current window still has an incomplete piece.
    if (m_fnStartWebSeeds && !WindowRanges(false).empty()) m_fnStartWebSeeds();
}

// ---- window mode ----

bool StreamingPiecePicker::PeerInWindow(Call& call) {
    const PickerConnection& peer = *call.m_pConnection;
    int64_t rate = call.m_nRate;
    int64_t count = m_layout.PieceCount();
    int64_t walkEnd = -1;
    for (const ByteRange& range : m_vecRanges) {
        int64_t first = m_layout.PieceOfOffset(range.m_nOffset);
        int64_t last = m_layout.PieceOfOffset(range.m_nOffset + range.m_nLength - 1);
        int64_t start = -1;
        // start becomes the first incomplete piece of this range; a range with none is skipped.
        for (int64_t piece = first; piece <= last && start < 0; ++piece)
            if (!m_pieces.HasPiece(piece)) start = piece;
        if (start < 0) continue;
        int64_t b0 = 0;
        while (b0 < m_layout.BlocksInPiece(start) && IsDone({start, b0})) ++b0;
        int64_t piece = start;
        // The walk can run past the range's last piece, as long as pieces overlap any wanted
        // range.
        for (; piece < count && PieceOverlapsWanted(piece); ++piece) {
            if (!peer.PickerHasPiece(piece)) continue;
            // From the end of the piece back to its first missing block;
            // later pieces of the walk down to their first block.
            int64_t lowest = piece == start ? b0 : 0;
            for (int64_t b = m_layout.BlocksInPiece(piece) - 1; b >= lowest; --b) {
                Block block{piece, b};
                if (IsDone(block)) continue;
                if (rate == 0) {
                    if (Choose(call, block)) return true;  // one block, to be measured
                    continue;
                }
                // Blocks another connection is expected to deliver are skipped here; the pass
                // below may still duplicate them.
                if (m_mapEstimated.count(block) != 0 || !Choose(call, block)) continue;
                if (call.m_nChosen >= call.m_nQuota) return true;
                // Until the peer has kPeerFreeRequests requests in all, it is filled regardless of
                // time; after that it stops once the chosen blocks reach kPeerDeadlineMs.
                if (call.m_nPending + call.m_nChosen >= kPeerFreeRequests &&
                    Estimate(call, call.m_nChosen) >= kPeerDeadlineMs)
                    return true;
            }
            if (rate == 0) return call.m_nChosen > 0;
            // Blocks a slower holder would bring much later than this peer.
            for (const auto& [block, best] : m_mapEstimated) {
                if (IsDone(block) || !PieceOverlapsWanted(block.first) || !peer.PickerHasPiece(block.first)) continue;
                // A reserved block is duplicated only when this peer's estimate is at most half
                // the best one already known.
                if (best / 2 >= Estimate(call, call.m_nChosen + 1)) Choose(call, block);
            }
        }
        // walkEnd is the first piece past the walk, or the piece count.
        walkEnd = piece;
    }
    if (call.m_nChosen > 0) return true;
    // Everything wanted is taken: a fast peer starts on the piece after.
    if (rate > 0 && Estimate(call, 1) < kPeerDeadlineMs && walkEnd >= 0 && walkEnd < count &&
        peer.PickerHasPiece(walkEnd)) {
        for (int64_t b = m_layout.BlocksInPiece(walkEnd) - 1; b >= 0; --b) {
            Block block{walkEnd, b};
            if (IsDone(block) || m_mapEstimated.count(block) != 0 || !Choose(call, block)) continue;
            // The break comes after the block is taken, so a fast peer gets at least one block of
            // that piece.
            if (call.m_nChosen >= call.m_nQuota || Estimate(call, call.m_nChosen + 1) >= kPeerDeadlineMs) break;
        }
    }
    return call.m_nChosen > 0;
}

bool StreamingPiecePicker::WebSeedInWindow(Call& call, int64_t continueOffset) {
    int64_t rate = call.m_nRate;
    // A web seed with no rate takes one block per call; otherwise it stops at the quota or once
    // the chosen blocks reach kSeedDeadlineMs.
    auto enough = [&] {
        return rate == 0 || Estimate(call, call.m_nChosen) >= kSeedDeadlineMs || call.m_nChosen >= call.m_nQuota;
    };
    // Continue in place. A complete block ends the run as a reserved one
    // does: the seed would fetch bytes the task already has.
    if (continueOffset >= 0 && continueOffset < m_layout.TotalLength() &&
        PieceOverlapsWanted(m_layout.PieceOfOffset(continueOffset))) {
        Block block{m_layout.PieceOfOffset(continueOffset), m_layout.BlockOfOffset(continueOffset)};
        // Choose fails on the connection's own and already chosen blocks, and that also ends the
        // run.
        while (m_setReserved.count(block) == 0 && !IsDone(block) && Choose(call, block)) {
            if (enough() || !NextBlock(block) || !PieceOverlapsWanted(block.first)) break;
        }
        if (call.m_nChosen > 0) return true;
    }
    auto forEachBlock = [&](auto visit) {
        for (const ByteRange& range : m_vecRanges) {
            int64_t first = m_layout.PieceOfOffset(range.m_nOffset);
            int64_t last = m_layout.PieceOfOffset(range.m_nOffset + range.m_nLength - 1);
            for (int64_t piece = first; piece <= last; ++piece)
                for (int64_t b = 0; b < m_layout.BlocksInPiece(piece); ++b)
                    if (visit(Block{piece, b})) return;
        }
    };
    // The first run of blocks nobody has asked for.
    bool inRun = false;
    bool finished = false;
    forEachBlock([&](const Block& block) {
        bool free = m_setReserved.count(block) == 0 && !IsDone(block) && call.m_setOwn.count(block) == 0;
        // Before a run begins, taken blocks are passed over; once it has begun, the first taken
        // block stops the scan.
        if (!free) return inRun;  // a run ends at the first taken block
        inRun = true;
        Choose(call, block);
        finished = enough();
        return finished;
    });
    if (call.m_nChosen > 0) return true;
    // Every block is asked for: duplicate the first ones still missing.
    forEachBlock([&](const Block& block) {
        // Choose refuses this connection's own requests, so only blocks other connections asked
        // for are duplicated.
        if (IsDone(block) || !Choose(call, block)) return false;
        return enough();
    });
    return call.m_nChosen > 0;
}

// ---- in-order mode ----

bool StreamingPiecePicker::PeerInOrder(Call& call) {
    const PickerConnection& peer = *call.m_pConnection;
    int64_t count = m_layout.PieceCount();
    int64_t missing = 0;
    int64_t wanted = 0;
    for (int64_t piece = 0; piece < count; ++piece) {
        if (!m_wanted.Get(piece)) continue;
        ++wanted;
        if (!m_pieces.HasPiece(piece)) ++missing;
    }
    // Nothing wanted is missing, so there is nothing to pick; since wanted is at least missing,
    // the division below never sees zero.
    if (missing == 0) return false;
    auto takePiece = [&](int64_t piece, bool duplicates) {
        for (int64_t b = 0; b < m_layout.BlocksInPiece(piece); ++b) {
            Block block{piece, b};
            if (IsDone(block) || (!duplicates && m_setPeerRequested.count(block) != 0)) continue;
            Choose(call, block);
            if (call.m_nChosen >= call.m_nQuota) return true;
            if (call.m_nRate > 0 && call.m_nPending + call.m_nChosen >= kPeerFreeRequests &&
                Estimate(call, call.m_nChosen) >= kInOrderQueueMs)
                return true;
        }
        return false;
    };
    // Pieces peers already work on are finished first, in the order Rebuild met them.
    for (int64_t piece : m_vecPeerPieces)
        if (peer.PickerHasPiece(piece) && takePiece(piece, false)) return true;
    for (int64_t piece = 0; piece < count; ++piece) {
        if (!peer.PickerHasPiece(piece) || !IsMissing(piece) || m_setBusy.count(piece) != 0) continue;
        takePiece(piece, false);
        break;  // one new piece per call
    }
    if (call.m_nChosen > 0) return true;
    // Endgame: the last twentieth of the wanted pieces, whoever has them asked.
    if (20 * missing / wanted > 1) return false;
    for (int64_t piece = 0; piece < count; ++piece) {
        if (!IsMissing(piece) || !peer.PickerHasPiece(piece)) continue;
        if (takePiece(piece, true)) return true;
    }
    return call.m_nChosen > 0;
}

bool StreamingPiecePicker::WebSeedInOrder(Call& call, int64_t continueOffset) {
    if (continueOffset >= 0 && continueOffset < m_layout.TotalLength()) {
        Block block{m_layout.PieceOfOffset(continueOffset), m_layout.BlockOfOffset(continueOffset)};
        // Only one block is taken in place, and only if no web seed has requested it.
        if (m_wanted.Get(block.first) && !IsDone(block) && m_setSeedRequested.count(block) == 0 &&
            Choose(call, block))
            return true;
    }
    int64_t start = WebSeedStartPiece();
    if (start < 0) return false;
    // Every block of the start piece that is not done, up to the quota.
    for (int64_t b = 0; b < m_layout.BlocksInPiece(start) && call.m_nChosen < call.m_nQuota; ++b)
        if (!IsDone({start, b})) Choose(call, {start, b});
    return call.m_nChosen > 0;
}

int64_t StreamingPiecePicker::WebSeedStartPiece() const {
    int64_t start = LongestGapStart(
        m_layout, [this](int64_t piece) { return IsMissing(piece); },
        [this](int64_t piece) { return m_setBusy.count(piece) != 0; });
    if (start >= 0) return start;
    // With no run found, the picker falls back to the lowest piece a peer has a request in, then
    // the lowest a web seed has one in.
    if (!m_setPeerRequested.empty()) return m_setPeerRequested.begin()->first;
    if (!m_setSeedRequested.empty()) return m_setSeedRequested.begin()->first;
    return -1;
}

}  // namespace quarvel
