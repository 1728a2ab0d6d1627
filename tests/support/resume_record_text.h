#pragma once
// URL resume records written out by hand, field by field as the engine
// stores them, for tests that plant records the engine must judge:
// l <size> <range support> <primary source> <path as UTF-16LE> <bitfield> <mirrors> e
#include <cstdint>
#include <string>

namespace pellago::test {

inline std::string BencodeText(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

// A record for `url` whose temporary file is `path` (ASCII), with the given
// size (-1 unknown) and serialised bitfield.
inline std::string ResumeRecordText(const std::string& url, const std::string& path, int64_t size = -1,
                                    const std::string& bitfield = "") {
    std::string wide;
    for (char c : path) wide += std::string{c, '\0'};
    std::string source = "l" + BencodeText(url) + "0:0:i0e0:0:0:lee";
    return "li" + std::to_string(size) + "ei0e" + source + BencodeText(wide) + BencodeText(bitfield) + "lee";
}

// A serialised bitfield (32-bit little-endian count, then the bits, most
// significant first) with every one of `pieces` bits set.
inline std::string FullBitfield(uint32_t pieces) {
    std::string out;
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((pieces >> shift) & 0xff);
    std::string bits((pieces + 7) / 8, '\xff');
    if (pieces % 8 != 0) bits.back() = static_cast<char>(0xff << (8 - pieces % 8));
    return out + bits;
}

}  // namespace pellago::test
