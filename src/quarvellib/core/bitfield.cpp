/*
 * Keeps a fixed count of bits, most significant bit first, in a byte string that also serves as
 * the wire form. SetAll, Invert and AssignBytes each finish with ClearSpareBits, which zeroes the
 * unused low bits of the last byte. CountSet, NoneSet and the defaulted equality depend on those
 * bits being zero. Serialize and Deserialize put a 4-byte little-endian count in front of the same
 * bytes.
 */
#include "core/bitfield.h"

#include <algorithm>
#include <bit>

namespace quarvel {

namespace {

// Rounds up to whole bytes. For example, 9 bits need 2 bytes, and 0 or a negative count needs
// none.
int64_t ByteLength(int64_t count) { return count <= 0 ? 0 : (count + 7) / 8; }

// Index 10 lies in byte 1 with mask 0x80 >> 2 = 0x20.
uint8_t Mask(int64_t index) { return static_cast<uint8_t>(0x80u >> (index % 8)); }

}  // namespace

void Bitfield::Resize(int64_t count) {
    m_nCount = count < 0 ? 0 : count;
    m_strBytes.assign(static_cast<size_t>(ByteLength(m_nCount)), '\0');
}

bool Bitfield::Get(int64_t index) const {
    if (index < 0 || index >= m_nCount) return false;
    return (static_cast<uint8_t>(m_strBytes[static_cast<size_t>(index / 8)]) & Mask(index)) != 0;
}

void Bitfield::Set(int64_t index, bool value) {
    if (index < 0 || index >= m_nCount) return;
    // The char is viewed as uint8_t so the mask operations work on unsigned bits.
    auto& byte = reinterpret_cast<uint8_t&>(m_strBytes[static_cast<size_t>(index / 8)]);
    if (value) {
        byte |= Mask(index);
    } else {
        byte &= static_cast<uint8_t>(~Mask(index));
    }
}

void Bitfield::ClearAll() { m_strBytes.assign(m_strBytes.size(), '\0'); }

void Bitfield::SetAll() {
    m_strBytes.assign(m_strBytes.size(), '\xff');
    ClearSpareBits();
}

void Bitfield::Invert() {
    for (char& c : m_strBytes) c = static_cast<char>(~static_cast<uint8_t>(c));
    ClearSpareBits();
}

int64_t Bitfield::CountSet() const {
    int64_t n = 0;
    for (char c : m_strBytes) n += std::popcount(static_cast<uint8_t>(c));
    return n;
}

// This counts set bits, so it is correct only because spare bits stay zero.
bool Bitfield::AllSet() const { return CountSet() == m_nCount; }

bool Bitfield::NoneSet() const { return m_strBytes.find_first_not_of('\0') == std::string::npos; }

Bitfield Bitfield::Difference(const Bitfield& other) const {
    Bitfield result = *this;
    // Only the bytes both sets have are combined. Bytes of this set past the end of other are
    // copied unchanged, and extra bytes of other are ignored.
    size_t shared = std::min(m_strBytes.size(), other.m_strBytes.size());
    for (size_t i = 0; i < shared; ++i) {
        result.m_strBytes[i] = static_cast<char>(static_cast<uint8_t>(m_strBytes[i]) &
                                                 ~static_cast<uint8_t>(other.m_strBytes[i]));
    }
    return result;
}

bool Bitfield::AssignBytes(int64_t count, std::string_view bytes) {
    if (count < 0 || static_cast<int64_t>(bytes.size()) != ByteLength(count)) return false;
    m_nCount = count;
    m_strBytes.assign(bytes);
    ClearSpareBits();
    return true;
}

std::string Bitfield::Serialize() const {
    auto count = static_cast<uint32_t>(m_nCount);
    std::string out;
    out.reserve(4 + m_strBytes.size());
    // The lowest byte comes first. A count of 300 (0x12C) is written as 2C 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((count >> shift) & 0xffu));
    out += m_strBytes;
    return out;
}

bool Bitfield::Deserialize(std::string_view data) {
    if (data.size() < 4) return false;
    uint32_t count = 0;
    for (int i = 0; i < 4; ++i) count |= static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << (8 * i);
    // AssignBytes checks the length before assigning anything, so a mismatch leaves the set as it
    // was.
    return AssignBytes(count, data.substr(4));
}

void Bitfield::ClearSpareBits() {
    if (m_nCount % 8 == 0 || m_strBytes.empty()) return;
    // For a count of 10, 10 % 8 = 2, and 0xff << 6 truncates to 0xC0, which keeps only the top two
    // bits of the last byte.
    auto keep = static_cast<uint8_t>(0xffu << (8 - m_nCount % 8));
    m_strBytes.back() = static_cast<char>(static_cast<uint8_t>(m_strBytes.back()) & keep);
}

}  // namespace quarvel
