/*
 * Reads and writes bencode in two ways: as a tree of BencodeValue subclasses, each with its own
 * Parse, Encode and Clone, and as functions that walk the raw input without building values. Both
 * ways advance a shared BencodeInput cursor, whose NestingGuard bounds recursion depth. Both use
 * ReadStringBytes for string syntax and BencodeInteger::Parse for integers. ParseBencodeValue
 * picks a subclass from the first byte, and lists and dictionaries call back into it for each
 * element. Encoding appends to the caller's string and writes dictionaries in key order.
 */
#include "core/bencode.h"

#include <charconv>
#include <limits>

namespace quarvel {

namespace {

// Takes an int so that Peek's -1 at the end of input simply reads as not a digit.
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// 24 bytes hold any int64_t, since the longest form, "-9223372036854775808", is 20 characters. So
// result.ptr always marks the end of the written digits.
void AppendDecimal(std::string& output, int64_t value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    output.append(buffer, result.ptr);
}

// Writes the length prefix, a colon and the raw bytes, so "spam" becomes "4:spam".
void EncodeBytes(std::string& output, std::string_view bytes) {
    AppendDecimal(output, static_cast<int64_t>(bytes.size()));
    output.push_back(':');
    output.append(bytes);
}

// A string's bytes, left in the input. The length must fit a signed 32-bit
// integer; leading zeros are accepted.
bool ReadStringBytes(BencodeInput& input, std::string_view& out) {
    // Requiring a digit first rejects an empty length such as ":abc".
    if (!IsDigit(input.Peek())) return false;
    int64_t length = 0;
    while (IsDigit(input.Peek())) {
        length = length * 10 + (input.Get() - '0');
        // Checking after each digit stops the int64_t from ever overflowing and keeps the later
        // size_t casts in range.
        if (length > std::numeric_limits<int32_t>::max()) return false;
    }
    // Get returns -1 at the end of input, so a missing colon and a truncated prefix both fail
    // here. The digits read so far stay consumed.
    if (input.Get() != ':') return false;
    // A length longer than what remains fails. For example, "5:abc" fails here after "5:" has been
    // consumed.
    if (static_cast<size_t>(length) > input.Rest().size()) return false;
    // The result is a view into the cursor's buffer, not a copy, so it is valid only as long as
    // that buffer.
    out = input.Rest().substr(0, static_cast<size_t>(length));
    input.Skip(static_cast<size_t>(length));
    return true;
}

}  // namespace

// The remaining size is compared instead of adding count to the position, so a huge count cannot
// wrap. The position never exceeds the size, because the constructor, Get and Skip all clamp it.
bool BencodeInput::Read(size_t count, std::string& out) {
    if (count > m_data.size() - m_nPosition) return false;
    out.assign(m_data.substr(m_nPosition, count));
    m_nPosition += count;
    return true;
}

// ---- Base ---------------------------------------------------------------

bool BencodeValue::Parse(BencodeInput&) { return false; }

// The base class appends nothing and reports failure.
bool BencodeValue::Encode(std::string&) const { return false; }

// The type tag is set by each subclass constructor, so checking it first makes the static_cast
// reach the right class.
bool BencodeValue::GetInteger(int64_t& out) const {
    if (m_nType != kBencodeInteger) return false;
    out = static_cast<const BencodeInteger*>(this)->Value();
    return true;
}

bool BencodeValue::GetString(std::string& out) const {
    if (m_nType != kBencodeString) return false;
    out = static_cast<const BencodeString*>(this)->Value();
    return true;
}

// Encode's result is ignored. On failure the returned string holds whatever was appended before
// the failing element.
std::string BencodeValue::Encoded() const {
    std::string output;
    Encode(output);
    return output;
}

// ---- Integer ------------------------------------------------------------

bool BencodeInteger::Parse(BencodeInput& input) {
    // Everything up to and including the first 'e' is consumed before the digits are checked. For
    // example, "i12xe" is consumed in full and then fails, which leaves the cursor past the bad
    // value.
    if (input.Get() != 'i') return false;
    std::string_view rest = input.Rest();
    size_t end = rest.find('e');
    input.Skip(end == std::string_view::npos ? rest.size() : end + 1);
    if (end == std::string_view::npos) return false;
    std::string_view text = rest.substr(0, end);

    // "ie" has no digits and is rejected.
    if (text.empty()) return false;
    bool negative = false;
    // A leading '-' or '+' is accepted, and so are leading zeros. "i007e" reads as 7.
    if (!IsDigit(static_cast<unsigned char>(text[0]))) {
        if (text[0] != '-' && text[0] != '+') return false;
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // Accumulated unsigned and bounded, so out-of-range input fails instead
    // of overflowing a signed integer.
    const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
    uint64_t magnitude = 0;
    for (char c : text) {
        if (!IsDigit(static_cast<unsigned char>(c))) return false;
        auto digit = static_cast<uint64_t>(c - '0');
        // This is the overflow test done before multiplying. For positive input, at the last digit
        // of "9223372036854775808" the magnitude is 922337203685477580, which is greater than
        // (2^63 - 1 - 8) / 10 = 922337203685477579, so it fails. For negative input the limit is
        // 2^63, so "-9223372036854775808" passes.
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    // Negating in unsigned arithmetic wraps modulo 2^64. A magnitude of 2^63 therefore converts to
    // INT64_MIN without signed overflow.
    m_nValue = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// Writes the minimal form, such as "i-3e", with no plus sign and no leading zeros.
bool BencodeInteger::Encode(std::string& output) const {
    output.push_back('i');
    AppendDecimal(output, m_nValue);
    output.push_back('e');
    return true;
}

std::unique_ptr<BencodeValue> BencodeInteger::Clone() const { return std::make_unique<BencodeInteger>(m_nValue); }

// ---- String -------------------------------------------------------------

bool BencodeString::Parse(BencodeInput& input) {
    std::string_view bytes;
    if (!ReadStringBytes(input, bytes)) return false;
    m_strValue.assign(bytes);
    return true;
}

bool BencodeString::Encode(std::string& output) const {
    EncodeBytes(output, m_strValue);
    return true;
}

std::unique_ptr<BencodeValue> BencodeString::Clone() const { return std::make_unique<BencodeString>(m_strValue); }

// ---- List ---------------------------------------------------------------

bool BencodeList::Parse(BencodeInput& input) {
    // Clearing first keeps a reused object from appending to old items. On failure, the items
    // parsed so far remain.
    m_vecItems.clear();
    // The guard is held for the whole loop, and each nested list or dictionary reached through
    // ParseBencodeValue adds one more level. At kMaxBencodeDepth, Entered is false, and the check
    // below fails before the 'l' is consumed.
    BencodeInput::NestingGuard nesting(input);
    if (!nesting.Entered() || input.Get() != 'l') return false;
    for (;;) {
        int next = input.Peek();
        // Running out of input before 'e' fails an unterminated list.
        if (next < 0) return false;
        if (next == 'e') {
            input.Get();
            return true;
        }
        std::unique_ptr<BencodeValue> item = ParseBencodeValue(input);
        if (!item) return false;
        m_vecItems.push_back(std::move(item));
    }
}

// Stops at the first element that fails to encode, leaving a partial encoding in output.
bool BencodeList::Encode(std::string& output) const {
    output.push_back('l');
    for (const auto& item : m_vecItems) {
        if (!item->Encode(output)) return false;
    }
    output.push_back('e');
    return true;
}

std::unique_ptr<BencodeValue> BencodeList::Clone() const {
    auto copy = std::make_unique<BencodeList>();
    copy->m_vecItems.reserve(m_vecItems.size());
    // Each item is cloned in turn, so the copy owns a fully separate tree.
    for (const auto& item : m_vecItems) copy->m_vecItems.push_back(item->Clone());
    return copy;
}

// ---- Dictionary ---------------------------------------------------------

bool BencodeDictionary::Parse(BencodeInput& input) {
    // Clearing first works as it does in the list parser. Entries read before a failure remain.
    m_mapEntries.clear();
    BencodeInput::NestingGuard nesting(input);
    if (!nesting.Entered() || input.Get() != 'd') return false;
    for (;;) {
        int next = input.Peek();
        if (next < 0) return false;
        if (next == 'e') {
            input.Get();
            return true;
        }
        // Both key and value are parsed before the key's type is checked, so a non-string key is
        // consumed whole and only then rejected.
        std::unique_ptr<BencodeValue> key = ParseBencodeValue(input);
        std::unique_ptr<BencodeValue> value = ParseBencodeValue(input);
        if (!key || !value || key->Type() != kBencodeString) return false;
        // A repeated key replaces the earlier value.
        m_mapEntries[static_cast<BencodeString&>(*key).Value()] = std::move(value);
    }
}

// The map iterates in key order, so entries are written sorted whatever order they were read in.
// For example, "d1:bi1e1:ai2ee" re-encodes as "d1:ai2e1:bi1ee".
bool BencodeDictionary::Encode(std::string& output) const {
    output.push_back('d');
    for (const auto& [key, value] : m_mapEntries) {
        EncodeBytes(output, key);
        if (!value->Encode(output)) return false;
    }
    output.push_back('e');
    return true;
}

std::unique_ptr<BencodeValue> BencodeDictionary::Clone() const {
    auto copy = std::make_unique<BencodeDictionary>();
    // Plain emplace is enough here, because the source map's keys are already unique.
    for (const auto& [key, value] : m_mapEntries) copy->m_mapEntries.emplace(key, value->Clone());
    return copy;
}

// The transparent std::less<> comparator lets find take a string_view without building a
// std::string.
const BencodeValue* BencodeDictionary::Find(std::string_view key) const {
    auto it = m_mapEntries.find(key);
    return it == m_mapEntries.end() ? nullptr : it->second.get();
}

BencodeValue* BencodeDictionary::Find(std::string_view key) {
    auto it = m_mapEntries.find(key);
    return it == m_mapEntries.end() ? nullptr : it->second.get();
}

void BencodeDictionary::Set(std::string key, std::unique_ptr<BencodeValue> value) {
    m_mapEntries.insert_or_assign(std::move(key), std::move(value));
}

// ---- Reading ------------------------------------------------------------

std::unique_ptr<BencodeValue> ParseBencodeValue(BencodeInput& input) {
    // Peek does not consume, so a byte that starts no value, or the end of input, returns null
    // with the cursor unmoved.
    int next = input.Peek();
    std::unique_ptr<BencodeValue> value;
    if (next == 'i') {
        value = std::make_unique<BencodeInteger>();
    } else if (next == 'l') {
        value = std::make_unique<BencodeList>();
    } else if (next == 'd') {
        value = std::make_unique<BencodeDictionary>();
    } else if (IsDigit(next)) {
        value = std::make_unique<BencodeString>();
    } else {
        return nullptr;
    }
    // On failure the partly built value is destroyed, and any bytes it consumed stay consumed.
    if (!value->Parse(input)) return nullptr;
    return value;
}

// ---- Reading without building values ----------------------------------

bool SkipBencodeValue(BencodeInput& input, std::string_view& raw) {
    // The start position is recorded so the value's raw bytes can be sliced out once the cursor
    // has moved past it.
    size_t start = input.Position();
    int next = input.Peek();
    if (next == 'i') {
        // A throwaway integer gives the same syntax and range checks as the tree parser.
        BencodeInteger value;
        if (!value.Parse(input)) return false;
    } else if (IsDigit(next)) {
        std::string_view bytes;
        if (!ReadStringBytes(input, bytes)) return false;
    } else if (next == 'l' || next == 'd') {
        // The guard uses the same depth counter as the tree parser, so recursion here hits the
        // same limit.
        BencodeInput::NestingGuard nesting(input);
        if (!nesting.Entered()) return false;
        input.Get();
        bool dictionary = next == 'd';
        // In a dictionary keys and values alternate; the end may only come
        // where a key would.
        for (bool atKey = true;; atKey = !dictionary || !atKey) {
            int c = input.Peek();
            if (c < 0) return false;
            if (c == 'e' && atKey) {
                input.Get();
                break;
            }
            std::string_view item;
            // Keys go through ReadStringBytes, so a key that is not a string fails. Values
            // recurse, and their raw view is not needed here.
            if (dictionary && atKey ? !ReadStringBytes(input, item) : !SkipBencodeValue(input, item)) return false;
        }
    } else {
        return false;
    }
    // raw is a view into the input buffer from the value's first byte to the cursor.
    raw = input.Data().substr(start, input.Position() - start);
    return true;
}

bool ForEachBencodeEntry(std::string_view raw, const std::function<bool(std::string_view, std::string_view)>& fn) {
    BencodeInput input(raw);
    // Empty input makes Get return -1, so it fails here.
    if (input.Get() != 'd') return false;
    for (;;) {
        int next = input.Peek();
        if (next < 0) return false;
        // Returns on the first top-level 'e' without checking what follows it.
        if (next == 'e') return true;
        std::string_view key;
        std::string_view value;
        // key and value are views into raw. A false result from fn stops the walk and makes the
        // whole call return false.
        if (!ReadStringBytes(input, key) || !SkipBencodeValue(input, value) || !fn(key, value)) return false;
    }
}

bool ForEachBencodeItem(std::string_view raw, const std::function<bool(std::string_view)>& fn) {
    BencodeInput input(raw);
    if (input.Get() != 'l') return false;
    for (;;) {
        int next = input.Peek();
        if (next < 0) return false;
        if (next == 'e') return true;
        std::string_view item;
        // Each item is a raw view into raw. fn returning false stops the walk, as for dictionary
        // entries.
        if (!SkipBencodeValue(input, item) || !fn(item)) return false;
    }
}

bool BencodeIntegerOf(std::string_view raw, int64_t& out) {
    BencodeInput input(raw);
    BencodeInteger value;
    // Peek is checked first because Parse would consume a wrong first byte. AtEnd rejects trailing
    // bytes, so "i1ei2e" fails.
    if (input.Peek() != 'i' || !value.Parse(input) || !input.AtEnd()) return false;
    out = value.Value();
    return true;
}

bool BencodeStringOf(std::string_view raw, std::string_view& out) {
    BencodeInput input(raw);
    std::string_view bytes;
    // "3:abc" gives "abc". "3:abcx" fails because of the trailing byte.
    if (!ReadStringBytes(input, bytes) || !input.AtEnd()) return false;
    out = bytes;
    return true;
}

}  // namespace quarvel
