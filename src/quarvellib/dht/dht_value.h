#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quarvel {

// One value of a parsed DHT message. Strings point into the received buffer
// (nothing is copied), so a tree is only valid while that buffer lives.
struct DhtValue {
    enum Type : uint8_t { kInteger = 1, kString = 2, kList = 3, kDictionary = 5 };

    Type m_nType = kInteger;
    int64_t m_nInteger = 0;
    // The string's bytes for a string; the value's raw encoding otherwise.
    std::string_view m_bytes;
    // Values are stored in document order; a list's or dictionary's children
    // follow it, and m_nEnd is the index one past its last descendant, so
    // the next sibling of value i is at m_nEnd of i. A dictionary's children
    // alternate key (a string) and value.
    uint32_t m_nEnd = 0;
};

// A bounded bencode reader for datagrams and the routing-table snapshot.
// Input from the network is hostile: nesting, the number of values and the
// input size are bounded, and nothing is read past the buffer. Anything
// beyond a bound is invalid, as is anything that is not one well-formed
// value filling the whole buffer.
class DhtValueTree {
public:
    static constexpr size_t kMaxDepth = 16;
    static constexpr size_t kMaxValues = 1024;

    bool Parse(const uint8_t* data, size_t length);

    const DhtValue* Root() const { return m_vecValues.empty() ? nullptr : &m_vecValues[0]; }
    // A dictionary's child by key, or null (also when `dict` is not a dictionary).
    const DhtValue* Get(const DhtValue* dict, std::string_view key) const;
    const DhtValue* GetDictionary(const DhtValue* dict, std::string_view key) const;
    // A string child; with `length` >= 0 a string of another length counts
    // as absent. Absent is a null data pointer.
    std::string_view GetString(const DhtValue* dict, std::string_view key, int64_t length = -1) const;
    int64_t GetInteger(const DhtValue* dict, std::string_view key, int64_t fallback) const;
    // The index-th element of a list, or null.
    const DhtValue* ListItem(const DhtValue* list, size_t index) const;
    size_t Capacity() const { return m_vecValues.capacity(); }

private:
    bool ParseValue(size_t depth);
    bool ParseInteger(char terminator, int64_t& out);

    std::vector<DhtValue> m_vecValues;
    const uint8_t* m_pData = nullptr;
    size_t m_nLength = 0;
    size_t m_nPos = 0;
};

}  // namespace quarvel
