#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace quarvel {

// A bit set in wire order: bit i is bit (7 - i % 8) of byte i / 8, most
// significant bit first. Spare bits of the last byte are always 0, so the
// bytes can go on the wire and equality can compare them directly.
class Bitfield {
public:
    Bitfield() = default;
    explicit Bitfield(int64_t count) { Resize(count); }

    // Every bit is cleared, including those that were kept.
    void Resize(int64_t count);
    int64_t Size() const { return m_nCount; }

    // Indices outside the set read as clear and are ignored on write.
    bool Get(int64_t index) const;
    void Set(int64_t index, bool value = true);

    void ClearAll();
    void SetAll();
    void Invert();
    int64_t CountSet() const;
    bool AllSet() const;
    bool NoneSet() const;
    // This AND NOT other, sized like this; bits past other's end count as clear.
    Bitfield Difference(const Bitfield& other) const;

    bool operator==(const Bitfield&) const = default;

    // ceiling(Size() / 8) bytes, as sent in a bitfield message.
    const std::string& Bytes() const { return m_strBytes; }
    // Fails unless bytes has exactly the byte length of count bits; spare
    // bits that arrive set are cleared.
    bool AssignBytes(int64_t count, std::string_view bytes);

    // The bit count as 4 bytes little-endian, then the bytes.
    std::string Serialize() const;
    // Fails, leaving the set unchanged, unless the byte length matches the count.
    bool Deserialize(std::string_view data);

private:
    void ClearSpareBits();

    int64_t m_nCount = 0;
    std::string m_strBytes;
};

}  // namespace quarvel
