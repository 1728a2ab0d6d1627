/*
 * Parses a bencoded buffer into a flat array of values in pre-order: each container comes before
 * its contents and stores in m_nEnd the index just past its subtree, which lets lookups skip whole
 * subtrees. Strings and raw spans are views into the caller's buffer, so that buffer must outlive
 * the tree. The lookup methods take and return pointers into the array filled by the last Parse.
 */
#include "dht/dht_value.h"

namespace quarvel {

bool DhtValueTree::Parse(const uint8_t* data, size_t length) {
    m_vecValues.clear();
    m_pData = data;
    m_nLength = data ? length : 0;
    m_nPos = 0;
    // The input must be exactly one value with nothing after it, and a failure leaves the tree
    // empty.
    bool ok = m_nLength > 0 && ParseValue(0) && m_nPos == m_nLength;
    if (!ok) m_vecValues.clear();
    return ok;
}

// Reads decimal digits (an optional '-' first) up to `terminator`. Overflow,
// an empty number and a missing terminator are errors.
bool DhtValueTree::ParseInteger(char terminator, int64_t& out) {
    bool negative = false;
    if (m_nPos < m_nLength && m_pData[m_nPos] == '-') {
        negative = true;
        ++m_nPos;
    }
    uint64_t value = 0;
    size_t digits = 0;
    while (m_nPos < m_nLength && m_pData[m_nPos] >= '0' && m_pData[m_nPos] <= '9') {
        uint64_t digit = m_pData[m_nPos] - '0';
        // Rejects a digit that would push the value past INT64_MAX, or one more than that for a
        // negative number. At 922337203685477580, a positive number accepts a last digit 7 but not
        // 8.
        if (value > (uint64_t{INT64_MAX} + (negative ? 1 : 0) - digit) / 10) return false;
        value = value * 10 + digit;
        ++digits;
        ++m_nPos;
    }
    if (digits == 0 || m_nPos >= m_nLength || m_pData[m_nPos] != terminator) return false;
    ++m_nPos;
    // The negation wraps in unsigned arithmetic, so a magnitude one past INT64_MAX becomes
    // INT64_MIN.
    out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
    return true;
}

bool DhtValueTree::ParseValue(size_t depth) {
    if (m_nPos >= m_nLength || m_vecValues.size() >= kMaxValues) return false;
    // The slot is reserved before any children so that a parent comes before them. Later code goes
    // by index because the emplace_back calls of nested values may move the array.
    size_t index = m_vecValues.size();
    size_t start = m_nPos;
    m_vecValues.emplace_back();
    uint8_t c = m_pData[m_nPos];
    if (c == 'i') {
        ++m_nPos;
        int64_t value = 0;
        if (!ParseInteger('e', value)) return false;
        m_vecValues[index].m_nType = DhtValue::kInteger;
        m_vecValues[index].m_nInteger = value;
    } else if (c >= '0' && c <= '9') {
        int64_t size = 0;
        // The declared length must fit in the bytes left, so the view never reaches past the
        // buffer.
        if (!ParseInteger(':', size) || size < 0 || static_cast<uint64_t>(size) > m_nLength - m_nPos) return false;
        m_vecValues[index].m_nType = DhtValue::kString;
        m_vecValues[index].m_bytes =
            std::string_view(reinterpret_cast<const char*>(m_pData + m_nPos), static_cast<size_t>(size));
        m_nPos += static_cast<size_t>(size);
        m_vecValues[index].m_nEnd = static_cast<uint32_t>(index + 1);
        return true;
    } else if (c == 'l' || c == 'd') {
        if (depth + 1 > kMaxDepth) return false;
        ++m_nPos;
        bool dict = c == 'd';
        m_vecValues[index].m_nType = dict ? DhtValue::kDictionary : DhtValue::kList;
        while (m_nPos < m_nLength && m_pData[m_nPos] != 'e') {
            if (dict) {
                size_t key = m_vecValues.size();
                // Each dictionary entry is parsed as a key and then a value, and a key that is not
                // a string fails the whole parse.
                if (!ParseValue(depth + 1) || m_vecValues[key].m_nType != DhtValue::kString) return false;
            }
            if (!ParseValue(depth + 1)) return false;
        }
        if (m_nPos >= m_nLength) return false;
        ++m_nPos;
    } else {
        return false;
    }
    m_vecValues[index].m_nEnd = static_cast<uint32_t>(m_vecValues.size());
    if (m_vecValues[index].m_nType != DhtValue::kString)
        m_vecValues[index].m_bytes = std::string_view(reinterpret_cast<const char*>(m_pData + start), m_nPos - start);
    return true;
}

const DhtValue* DhtValueTree::Get(const DhtValue* dict, std::string_view key) const {
    if (!dict || dict->m_nType != DhtValue::kDictionary) return nullptr;
    // For example, d1:ai1e1:bi2ee flattens to dict, a, 1, b, 2 at 0 to 4. Looking up b, the walk
    // reads key 1, whose value is at 2, jumps to key 3 and returns 4. The first matching key wins.
    size_t i = static_cast<size_t>(dict - m_vecValues.data()) + 1;
    while (i < dict->m_nEnd) {
        size_t value = m_vecValues[i].m_nEnd;
        if (m_vecValues[i].m_bytes == key) return &m_vecValues[value];
        i = m_vecValues[value].m_nEnd;
    }
    return nullptr;
}

const DhtValue* DhtValueTree::GetDictionary(const DhtValue* dict, std::string_view key) const {
    const DhtValue* value = Get(dict, key);
    return value && value->m_nType == DhtValue::kDictionary ? value : nullptr;
}

std::string_view DhtValueTree::GetString(const DhtValue* dict, std::string_view key, int64_t length) const {
    const DhtValue* value = Get(dict, key);
    if (!value || value->m_nType != DhtValue::kString) return {};
    // A negative length accepts any size, while a wrong size counts as absent.
    if (length >= 0 && value->m_bytes.size() != static_cast<size_t>(length)) return {};
    // A present empty string still gets a non-null pointer.
    if (value->m_bytes.empty()) return std::string_view(value->m_bytes.data() ? value->m_bytes.data() : "", 0);
    return value->m_bytes;
}

int64_t DhtValueTree::GetInteger(const DhtValue* dict, std::string_view key, int64_t fallback) const {
    const DhtValue* value = Get(dict, key);
    return value && value->m_nType == DhtValue::kInteger ? value->m_nInteger : fallback;
}

const DhtValue* DhtValueTree::ListItem(const DhtValue* list, size_t index) const {
    if (!list || list->m_nType != DhtValue::kList) return nullptr;
    size_t i = static_cast<size_t>(list - m_vecValues.data()) + 1;
    // Steps over each item's subtree by its m_nEnd, and an index past the last item gives null.
    for (size_t n = 0; i < list->m_nEnd; ++n) {
        if (n == index) return &m_vecValues[i];
        i = m_vecValues[i].m_nEnd;
    }
    return nullptr;
}

}  // namespace quarvel
