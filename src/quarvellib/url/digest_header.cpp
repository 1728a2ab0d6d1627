/*
 * Picks an expected whole-file checksum out of response headers. ResponseDigest checks the status
 * and content coding, then joins repeated header lines with JoinedField. It tries Repr-Digest
 * through a small structured-field dictionary reader first, and the older comma-separated Digest
 * form after that. Both parsers keep only sha-256 or sha-512 values whose decoded length equals
 * DigestSize, preferring sha-512, and a syntax error rejects the whole field.
 */
#include "url/digest_header.h"

#include <string>

namespace quarvel {

namespace {

// A field longer than this is no digest we would use: it is not read.
constexpr size_t kMaxFieldLength = 8192;

// Anything outside the standard alphabet, including '=' and the URL-safe '-' and '_', gives -1.
int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard Base64; padding may be left out (RFC 8941 section 4.2.7 lets a
// parser accept that). False on any other character.
bool DecodeBase64(std::string_view text, std::string& out) {
    out.clear();
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int value = Base64Value(c);
        if (value < 0) return false;
        // Bits accumulate high-first; once 8 are pending the top byte goes out, so four characters
        // give three bytes.
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    // Trace: "QQ" is 12 bits (16, 16), which emits 0x41 with 4 bits left over, so it is true; a
    // lone "Q" leaves 6 bits, so it is false.
    return count < 6;  // a lone sixth of a byte is no Base64
}

// Keeps the stronger of two candidates.
void Consider(std::optional<ExpectedChecksum>& best, HashAlgorithm algorithm, std::string digest) {
    // Once a sha-512 is held nothing replaces it; otherwise the newer candidate wins, so sha-512
    // displaces an earlier sha-256 and a later sha-256 displaces an earlier one.
    if (digest.size() != DigestSize(algorithm)) return;
    if (best && best->m_nAlgorithm == HashAlgorithm::kSha512) return;
    best = ExpectedChecksum{algorithm, std::move(digest)};
}

// Every other name HashAlgorithmFromName knows becomes kNone, which callers skip.
HashAlgorithm UsableAlgorithm(std::string_view name) {
    HashAlgorithm algorithm = HashAlgorithmFromName(name);
    return algorithm == HashAlgorithm::kSha256 || algorithm == HashAlgorithm::kSha512 ? algorithm
                                                                                       : HashAlgorithm::kNone;
}

// A structured-field dictionary (RFC 8941 section 4.2.2), read only as far
// as a digest needs: each member's key and, when the value is a byte
// sequence, its bytes. Every other value and every parameter is parsed
// (so a malformed field is refused whole) and passed over.
class DictionaryReader {
public:
    // Only a view is kept: the caller's text must outlive the reader.
    explicit DictionaryReader(std::string_view text) : m_text(text) {}

    // Calls member(key, bytes, isByteSequence) for each member; false when
    // the field is malformed.
    template <class F>
    bool Read(F member) {
        SkipSpaces();
        if (AtEnd()) return false;  // an empty field is no dictionary of use
        for (;;) {
            std::string key;
            if (!ReadKey(key)) return false;
            std::string bytes;
            bool isBytes = false;
            // A key with no "=" is a bare boolean member and is reported with isBytes false.
            if (Peek() == '=') {
                ++m_nPos;
                if (Peek() == '(') {
                    if (!SkipInnerList()) return false;
                } else if (!ReadBareItem(bytes, isBytes)) {
                    return false;
                }
            }
            // Parameters after the value are checked and dropped.
            if (!SkipParameters()) return false;
            member(key, bytes, isBytes);
            SkipOws();
            if (AtEnd()) return true;
            if (Peek() != ',') return false;
            ++m_nPos;
            SkipOws();
            // For example, "sha-256=:AAAA:," fails here.
            if (AtEnd()) return false;  // a trailing comma
        }
    }

private:
    bool AtEnd() const { return m_nPos >= m_text.size(); }
    char Peek() const { return AtEnd() ? '\0' : m_text[m_nPos]; }
    void SkipSpaces() {
        while (Peek() == ' ') ++m_nPos;
    }
    void SkipOws() {
        while (Peek() == ' ' || Peek() == '\t') ++m_nPos;
    }
    static bool IsLcAlpha(char c) { return c >= 'a' && c <= 'z'; }
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
    static bool IsAlpha(char c) { return IsLcAlpha(c) || (c >= 'A' && c <= 'Z'); }

    // A key starts with a lowercase letter or '*', so "SHA-256" fails at its first character.
    bool ReadKey(std::string& key) {
        char c = Peek();
        if (!IsLcAlpha(c) && c != '*') return false;
        size_t start = m_nPos;
        while (!AtEnd()) {
            c = Peek();
            if (!IsLcAlpha(c) && !IsDigit(c) && c != '_' && c != '-' && c != '.' && c != '*') break;
            ++m_nPos;
        }
        key.assign(m_text.substr(start, m_nPos - start));
        return true;
    }

    bool ReadBareItem(std::string& bytes, bool& isBytes) {
        char c = Peek();
        if (c == ':') {
            // The byte sequence runs to the next colon; "::" decodes to empty bytes.
            size_t close = m_text.find(':', m_nPos + 1);
            if (close == std::string_view::npos) return false;
            if (!DecodeBase64(m_text.substr(m_nPos + 1, close - m_nPos - 1), bytes)) return false;
            m_nPos = close + 1;
            isBytes = true;
            return true;
        }
        if (c == '-' || IsDigit(c)) return SkipNumber();
        if (c == '"') return SkipString();
        if (c == '?') {
            ++m_nPos;
            if (Peek() != '0' && Peek() != '1') return false;
            ++m_nPos;
            return true;
        }
        if (IsAlpha(c) || c == '*') {
            while (!AtEnd()) {
                c = Peek();
                // tchar, ":" and "/" (RFC 8941 section 3.3.4)
                if (!IsAlpha(c) && !IsDigit(c) && std::string_view("!#$%&'*+-.^_`|~:/").find(c) == std::string_view::npos)
                    break;
                ++m_nPos;
            }
            return true;
        }
        return false;
    }

    // Up to 15 integer digits, or up to 12 digits before a point and 1 to 3 after it: "1.5"
    // passes, while "1.", "1.2345" and a lone "-" fail.
    bool SkipNumber() {
        if (Peek() == '-') ++m_nPos;
        size_t digits = 0, fraction = 0;
        bool point = false;
        while (!AtEnd() && (IsDigit(Peek()) || (Peek() == '.' && !point))) {
            if (Peek() == '.') {
                point = true;
            } else if (point) {
                ++fraction;
            } else {
                ++digits;
            }
            ++m_nPos;
        }
        if (digits == 0) return false;
        return point ? digits <= 12 && fraction >= 1 && fraction <= 3 : digits <= 15;
    }

    bool SkipString() {
        ++m_nPos;
        while (!AtEnd()) {
            char c = m_text[m_nPos++];
            if (c == '\\') {
                if (AtEnd() || (Peek() != '"' && Peek() != '\\')) return false;
                ++m_nPos;
            } else if (c == '"') {
                return true;
            } else if (c < 0x20 || c > 0x7e) {
                return false;
            }
        }
        return false;
    }

    // Each parameter is "; key", optionally followed by "=" and a bare item, with spaces allowed
    // after the semicolon.
    bool SkipParameters() {
        while (Peek() == ';') {
            ++m_nPos;
            SkipSpaces();
            std::string key;
            if (!ReadKey(key)) return false;
            if (Peek() == '=') {
                ++m_nPos;
                std::string ignored;
                bool isBytes = false;
                if (!ReadBareItem(ignored, isBytes)) return false;
            }
        }
        return true;
    }

    // Items are separated by spaces: "(a b)" passes, but "(a,b)" fails at the comma and "(a" fails
    // at the end.
    bool SkipInnerList() {
        ++m_nPos;  // "("
        for (;;) {
            SkipSpaces();
            if (Peek() == ')') {
                ++m_nPos;
                return SkipParameters();
            }
            std::string ignored;
            bool isBytes = false;
            if (!ReadBareItem(ignored, isBytes) || !SkipParameters()) return false;
            if (Peek() != ' ' && Peek() != ')') return false;
        }
    }

    std::string_view m_text;
    size_t m_nPos = 0;
};

// Trims spaces and tabs from both ends.
std::string_view TrimSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Every line of the header joined as one field (RFC 9110 section 5.3);
// empty when absent or too long to be of use.
std::string JoinedField(const HttpResponseHead& head, std::string_view name, bool& present) {
    std::string field;
    present = false;
    // Lines with this name come in map order and are joined with ", ".
    auto [first, last] = head.m_mapHeaders.equal_range(name);
    for (auto it = first; it != last; ++it) {
        if (present) field += ", ";
        field += it->second;
        present = true;
        // Here present stays true, but the empty text makes both parsers return no digest.
        if (field.size() > kMaxFieldLength) return {};
    }
    return field;
}

}  // namespace

std::optional<ExpectedChecksum> ParseReprDigest(std::string_view value) {
    // The length is checked before any parsing.
    if (value.size() > kMaxFieldLength) return std::nullopt;
    // A key given twice counts with its last value (RFC 8941 section 4.2.2).
    std::optional<std::string> sha256, sha512;
    bool parsed = DictionaryReader(TrimSpaces(value)).Read([&](const std::string& key, std::string& bytes, bool isBytes) {
        HashAlgorithm algorithm = UsableAlgorithm(key);
        if (algorithm == HashAlgorithm::kNone) return;
        // A repeated key resets its slot first, so "sha-256=:<good>:, sha-256=?1" leaves no
        // sha-256 at all.
        std::optional<std::string>& slot = algorithm == HashAlgorithm::kSha512 ? sha512 : sha256;
        slot.reset();
        if (isBytes && bytes.size() == DigestSize(algorithm)) slot = std::move(bytes);
    });
    if (!parsed) return std::nullopt;
    // sha-512 wins whatever the order of the keys.
    if (sha512) return ExpectedChecksum{HashAlgorithm::kSha512, std::move(*sha512)};
    if (sha256) return ExpectedChecksum{HashAlgorithm::kSha256, std::move(*sha256)};
    return std::nullopt;
}

std::optional<ExpectedChecksum> ParseLegacyDigest(std::string_view value) {
    if (value.size() > kMaxFieldLength) return std::nullopt;
    std::optional<ExpectedChecksum> best;
    // instance-digest = digest-algorithm "=" <encoded digest output>, in a
    // comma-separated list; algorithm names are not case-sensitive.
    while (!value.empty()) {
        // Each member is cut at the next comma and trimmed; a trailing comma leaves an empty
        // member with no '=', which rejects the header.
        size_t comma = value.find(',');
        std::string_view member = TrimSpaces(value.substr(0, comma));
        // After the last member the remaining text is empty, which ends the loop.
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        size_t equals = member.find('=');
        if (equals == std::string_view::npos || equals == 0) return std::nullopt;
        HashAlgorithm algorithm = UsableAlgorithm(member.substr(0, equals));
        // Unusable algorithms such as md5 are skipped without decoding their values.
        if (algorithm == HashAlgorithm::kNone) continue;
        std::string digest;
        // A usable name with bad Base64 rejects the whole header, unlike an unknown name.
        if (!DecodeBase64(member.substr(equals + 1), digest)) return std::nullopt;
        Consider(best, algorithm, std::move(digest));
    }
    return best;
}

std::optional<ExpectedChecksum> ResponseDigest(const HttpResponseHead& head) {
    // Only 200 and 206 responses are considered.
    if (head.m_nStatus != 200 && head.m_nStatus != 206) return std::nullopt;
    bool present = false;
    std::string coding = JoinedField(head, "Content-Encoding", present);
    std::string_view codingValue = TrimSpaces(coding);
    // An absent, blank or "identity" coding lets the check go on; "gzip" or "identity, gzip" gives
    // nothing.
    if (present && !codingValue.empty() && codingValue != "identity") return std::nullopt;
    std::string repr = JoinedField(head, "Repr-Digest", present);
    if (present) {
        // A Repr-Digest that yields no usable digest falls through to Digest.
        if (std::optional<ExpectedChecksum> digest = ParseReprDigest(repr)) return digest;
    }
    // A 206 stops here.
    if (head.m_nStatus != 200) return std::nullopt;
    std::string legacy = JoinedField(head, "Digest", present);
    // The legacy result is returned as is, nullopt included.
    if (present) return ParseLegacyDigest(legacy);
    return std::nullopt;
}

}  // namespace quarvel
