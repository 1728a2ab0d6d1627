#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

enum BencodeType : int32_t {
    kBencodeNone = 0,
    kBencodeInteger = 1,
    kBencodeString = 2,
    kBencodeList = 3,
    kBencodeDictionary = 4,
};

// Lists and dictionaries nested deeper than this fail to parse, so that
// outside input cannot exhaust the stack through recursion.
constexpr int32_t kMaxBencodeDepth = 256;

// A read cursor over a byte buffer. Parsing advances it; after a value is
// read, Position() is the first byte after it, so a caller can read several
// values from one buffer or take the bytes that follow. The buffer must
// outlive the cursor.
class BencodeInput {
public:
    explicit BencodeInput(std::string_view data, size_t position = 0)
        : m_data(data), m_nPosition(position < data.size() ? position : data.size()) {}

    std::string_view Data() const { return m_data; }
    size_t Position() const { return m_nPosition; }
    bool AtEnd() const { return m_nPosition >= m_data.size(); }
    std::string_view Rest() const { return m_data.substr(m_nPosition); }
    // The next byte as 0-255 without consuming it; -1 at the end.
    int Peek() const { return AtEnd() ? -1 : static_cast<unsigned char>(m_data[m_nPosition]); }
    // The next byte as 0-255, consumed; -1 at the end.
    int Get() { return AtEnd() ? -1 : static_cast<unsigned char>(m_data[m_nPosition++]); }
    // Fails without consuming anything when fewer than count bytes are left.
    bool Read(size_t count, std::string& out);
    void Skip(size_t count) { m_nPosition += count < m_data.size() - m_nPosition ? count : m_data.size() - m_nPosition; }

private:
    friend class BencodeList;
    friend class BencodeDictionary;
    friend bool SkipBencodeValue(BencodeInput& input, std::string_view& raw);

    // Held by a list or dictionary while it parses; Entered() is false once
    // the nesting limit is reached.
    class NestingGuard {
    public:
        explicit NestingGuard(BencodeInput& input) : m_input(input), m_bEntered(input.m_nDepth < kMaxBencodeDepth) {
            if (m_bEntered) ++m_input.m_nDepth;
        }
        ~NestingGuard() {
            if (m_bEntered) --m_input.m_nDepth;
        }
        NestingGuard(const NestingGuard&) = delete;
        NestingGuard& operator=(const NestingGuard&) = delete;
        bool Entered() const { return m_bEntered; }

    private:
        BencodeInput& m_input;
        bool m_bEntered;
    };

    std::string_view m_data;
    size_t m_nPosition;
    int32_t m_nDepth = 0;
};

class BencodeValue {
public:
    virtual ~BencodeValue() = default;
    // Replaces the content by the value read from input. On failure the
    // content is unspecified and the consumed bytes stay consumed.
    virtual bool Parse(BencodeInput& input);
    // Appends the canonical encoding.
    virtual bool Encode(std::string& output) const;
    virtual std::unique_ptr<BencodeValue> Clone() const = 0;

    int32_t Type() const { return m_nType; }
    // Leave out untouched and return false unless the value has that type.
    bool GetInteger(int64_t& out) const;
    bool GetString(std::string& out) const;
    std::string Encoded() const;

protected:
    explicit BencodeValue(int32_t type) : m_nType(type) {}
    BencodeValue(const BencodeValue&) = default;
    BencodeValue& operator=(const BencodeValue&) = default;

private:
    int32_t m_nType;
};

class BencodeInteger : public BencodeValue {
public:
    explicit BencodeInteger(int64_t value = 0) : BencodeValue(kBencodeInteger), m_nValue(value) {}
    bool Parse(BencodeInput& input) override;
    bool Encode(std::string& output) const override;
    std::unique_ptr<BencodeValue> Clone() const override;

    int64_t Value() const { return m_nValue; }
    void SetValue(int64_t value) { m_nValue = value; }

private:
    int64_t m_nValue;
};

class BencodeString : public BencodeValue {
public:
    explicit BencodeString(std::string value = {}) : BencodeValue(kBencodeString), m_strValue(std::move(value)) {}
    bool Parse(BencodeInput& input) override;
    bool Encode(std::string& output) const override;
    std::unique_ptr<BencodeValue> Clone() const override;

    const std::string& Value() const { return m_strValue; }
    void SetValue(std::string value) { m_strValue = std::move(value); }

private:
    std::string m_strValue;
};

class BencodeList : public BencodeValue {
public:
    BencodeList() : BencodeValue(kBencodeList) {}
    bool Parse(BencodeInput& input) override;
    bool Encode(std::string& output) const override;
    std::unique_ptr<BencodeValue> Clone() const override;

    void Append(std::unique_ptr<BencodeValue> value) { m_vecItems.push_back(std::move(value)); }
    size_t Size() const { return m_vecItems.size(); }
    // Borrowed; null past the end.
    const BencodeValue* At(size_t index) const { return index < m_vecItems.size() ? m_vecItems[index].get() : nullptr; }
    const std::vector<std::unique_ptr<BencodeValue>>& Items() const { return m_vecItems; }
    void Clear() { m_vecItems.clear(); }

private:
    std::vector<std::unique_ptr<BencodeValue>> m_vecItems;
};

class BencodeDictionary : public BencodeValue {
public:
    // std::less on std::string compares bytes as unsigned char, shorter
    // prefix first: the order bencoded dictionaries are written in.
    using Map = std::map<std::string, std::unique_ptr<BencodeValue>, std::less<>>;

    BencodeDictionary() : BencodeValue(kBencodeDictionary) {}
    bool Parse(BencodeInput& input) override;
    bool Encode(std::string& output) const override;
    std::unique_ptr<BencodeValue> Clone() const override;

    // Borrowed; null when the key is absent.
    const BencodeValue* Find(std::string_view key) const;
    BencodeValue* Find(std::string_view key);
    // Takes ownership; a value already under key is destroyed.
    void Set(std::string key, std::unique_ptr<BencodeValue> value);
    size_t Size() const { return m_mapEntries.size(); }
    const Map& Entries() const { return m_mapEntries; }
    void Clear() { m_mapEntries.clear(); }

private:
    Map m_mapEntries;
};

// Reads one value starting at the cursor; null on any error. A first byte
// that starts no value is left unread.
std::unique_ptr<BencodeValue> ParseBencodeValue(BencodeInput& input);

// ---- Reading without building values ----------------------------------
// A parsed tree costs tens of bytes per value, many times the input: a
// .torrent of a million files made a tree of over half a gigabyte. These
// read the input where it stands. Each accepts exactly what the tree
// parser accepts.

// Steps over one value; `raw` is then its bytes as they stand in the input
// (a torrent's info hash is of these bytes, not of a re-encoding).
bool SkipBencodeValue(BencodeInput& input, std::string_view& raw);
// fn(key, raw value) for each entry of the dictionary that `raw` holds, in
// input order, repeated keys included; false when `raw` is no dictionary or
// fn returns false. Bytes after the dictionary are ignored.
bool ForEachBencodeEntry(std::string_view raw, const std::function<bool(std::string_view, std::string_view)>& fn);
// fn(raw item) for each item of the list that `raw` holds; as above.
bool ForEachBencodeItem(std::string_view raw, const std::function<bool(std::string_view)>& fn);
// The value `raw` holds when it is exactly one integer, or one string (a
// view into `raw`); false, out untouched, otherwise.
bool BencodeIntegerOf(std::string_view raw, int64_t& out);
bool BencodeStringOf(std::string_view raw, std::string_view& out);

}  // namespace quarvel
