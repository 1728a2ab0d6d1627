/*
 * Writes and reads a resume record: the bitfield's own bytes, then, only when there are stamps, a
 * tag and 24 bytes per file stamp. Parse sizes the bitfield from its leading count to find where
 * the stamps begin.
 */
#include "bittorrent/torrent_resume_record.h"

#include <cstdint>

namespace quarvel {

namespace {

constexpr std::string_view kStampTag = "FST1";
// Three 8-byte fields per stamp: size, modified, changed.
constexpr size_t kStampBytes = 24;

void Put64(std::string& out, int64_t value) {
    auto bits = static_cast<uint64_t>(value);
    // Low byte first; the value goes through uint64_t so the shifts are defined for negatives.
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>((bits >> shift) & 0xffu));
}

int64_t Get64(std::string_view data) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(static_cast<uint8_t>(data[i])) << (8 * i);
    return static_cast<int64_t>(bits);
}

}  // namespace

std::string TorrentResumeRecord::Serialize(const Bitfield& pieces, const std::vector<FileStamp>& stamps) {
    std::string out = pieces.Serialize();
    if (stamps.empty()) return out;
    out.reserve(out.size() + kStampTag.size() + stamps.size() * kStampBytes);
    out += kStampTag;
    for (const FileStamp& stamp : stamps) {
        Put64(out, stamp.m_nSize);
        Put64(out, stamp.m_nModified);
        Put64(out, stamp.m_nChanged);
    }
    return out;
}

bool TorrentResumeRecord::Parse(std::string_view data) {
    m_vecStamps.clear();
    if (data.size() < 4) return false;
    uint32_t count = 0;
    for (int i = 0; i < 4; ++i) count |= static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << (8 * i);
    // The count's bits round up to whole bytes: 10 pieces take 4 + 2 = 6 bytes.
    size_t bitfieldBytes = 4 + (static_cast<size_t>(count) + 7) / 8;
    if (data.size() < bitfieldBytes || !m_pieces.Deserialize(data.substr(0, bitfieldBytes))) return false;
    std::string_view rest = data.substr(bitfieldBytes);
    // A missing tag, or a tail that is not whole stamps, leaves no stamps but keeps the bitfield.
    if (rest.size() < kStampTag.size() || rest.substr(0, kStampTag.size()) != kStampTag ||
        (rest.size() - kStampTag.size()) % kStampBytes != 0)
        return true;
    for (rest.remove_prefix(kStampTag.size()); !rest.empty(); rest.remove_prefix(kStampBytes))
        m_vecStamps.push_back({Get64(rest), Get64(rest.substr(8)), Get64(rest.substr(16))});
    return true;
}

}  // namespace quarvel
