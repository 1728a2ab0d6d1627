#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "bittorrent/torrent_storage.h"
#include "core/bitfield.h"

namespace quarvel {

// A torrent task's resume record: the pieces confirmed on the disk, then
// (since stamps were kept) each file's stamp as it was when they were
// confirmed. The bitfield comes first, serialised as before, so a record
// written before the stamps still loads: with no stamps, its pieces are
// checked against their hashes rather than believed.
//   bitfield (4-byte little-endian count, then the bits)
//   "FST1", then per file: size, modification ns, change ns (8 bytes
//   little-endian each, signed)
struct TorrentResumeRecord {
    Bitfield m_pieces;
    std::vector<FileStamp> m_vecStamps;  // empty: none kept

    std::string Serialize() const { return Serialize(m_pieces, m_vecStamps); }
    // The same without a record: the stamps of a million files are 24 MB.
    static std::string Serialize(const Bitfield& pieces, const std::vector<FileStamp>& stamps);
    // False when not even the bitfield is there. Stamps that do not parse
    // are dropped (the pieces are then checked).
    bool Parse(std::string_view data);
};

}  // namespace quarvel
