/*
 * Parses the request parts the streaming server needs. RequestHeadReader turns raw bytes into a
 * head of LF-ended lines, and ParseRangeHeader reads a single byte range. ResolveRange turns that
 * range into a status and inclusive bounds for a known size. IsLoopbackHost checks the Host header
 * against this server. The number, trimming and case helpers serve these parsers.
 */
#include "stream/request_head.h"

#include <limits>

namespace quarvel {

RequestHeadReader::Status RequestHeadReader::EndLine() {
    bool empty = m_strLine.empty();
    // The head plus this line and its LF must stay under kMaxHead. With 4000 bytes kept, a 95-byte
    // line makes 4096 and overflows.
    if (m_strHead.size() + m_strLine.size() + 1 >= kMaxHead) return m_status = kOverflow;
    m_strHead += m_strLine;
    m_strHead += '\n';
    m_strLine.clear();
    // The empty line is kept too, so a finished head ends in two LFs.
    return m_status = empty ? kDone : kMore;
}

RequestHeadReader::Status RequestHeadReader::Feed(char byte) {
    // Once the head is done or has overflowed, further bytes change nothing.
    if (m_status != kMore) return m_status;
    if (m_bAfterCr) {
        m_bAfterCr = false;
        if (byte == '\n') return EndLine();
        // A bare CR ended the line; this byte starts the next one.
        if (EndLine() != kMore) return m_status;
    }
    if (byte == '\n') return EndLine();
    if (byte == '\r') {
        m_bAfterCr = true;
        return kMore;
    }
    // Bytes past kMaxLine are dropped, but the line still ends at its LF or CR.
    if (m_strLine.size() < kMaxLine) m_strLine += byte;
    return kMore;
}

RequestHeadReader::Status RequestHeadReader::Feed(std::string_view bytes, size_t& used) {
    used = 0;
    while (used < bytes.size() && m_status == kMore) Feed(bytes[used++]);
    return m_status;
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    return text;
}

// 1*DIGIT into an int64; false when empty, not digits or too large.
bool ParseNumber(std::string_view text, int64_t& value) {
    if (text.empty()) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        int digit = c - '0';
        // Checked before multiplying. With value 922337203685477580, a last digit 7 still fits
        // (the int64 maximum), but an 8 is refused.
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

bool UnitIsBytes(std::string_view unit) {
    if (unit.size() != 5) return false;
    const char* bytes = "bytes";
    for (size_t i = 0; i < 5; ++i)
        if ((unit[i] | 0x20) != bytes[i]) return false;
    return true;
}

bool EqualsIgnoringCase(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

bool IsLoopbackHost(std::string_view host, uint16_t port) {
    host = Trim(host);
    // A bracketed IPv6 name ends at ']'; any other name ends at the first ':'.
    size_t nameEnd = host.starts_with('[') ? host.find(']') : host.find(':');
    if (nameEnd == std::string_view::npos) nameEnd = host.size();
    else if (host.starts_with('[')) ++nameEnd;  // the bracket belongs to the name
    std::string_view name = host.substr(0, nameEnd);
    if (!EqualsIgnoringCase(name, "127.0.0.1") && !EqualsIgnoringCase(name, "localhost") && name != "[::1]")
        return false;
    std::string_view rest = host.substr(nameEnd);
    // No port given: the name alone is enough.
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    rest.remove_prefix(1);
    int64_t number = 0;
    // At most five digits, equal to the server's port. "localhost:08080" matches port 8080, while
    // "localhost:" and "localhost:1@x" fail.
    return rest.size() <= 5 && ParseNumber(rest, number) && number == port;
}

ByteRangeSpec ParseRangeHeader(std::string_view value) {
    ByteRangeSpec none;
    size_t equals = value.find('=');
    // A missing '=' or another unit makes the header ignored.
    if (equals == std::string_view::npos || !UnitIsBytes(Trim(value.substr(0, equals)))) return none;
    std::string_view set = Trim(value.substr(equals + 1));
    // Several ranges would need a multipart answer: the whole
    // representation is the other answer RFC 7233 allows.
    if (set.find(',') != std::string_view::npos) return none;
    size_t dash = set.find('-');
    if (dash == std::string_view::npos) return none;
    std::string_view first = Trim(set.substr(0, dash));
    std::string_view last = Trim(set.substr(dash + 1));
    ByteRangeSpec spec;
    // "bytes=-500" is a suffix of 500 bytes; "bytes=-" fails in ParseNumber.
    if (first.empty()) {
        if (!ParseNumber(last, spec.m_nSuffix)) return none;
        spec.m_nKind = ByteRangeSpec::kSuffix;
        return spec;
    }
    if (!ParseNumber(first, spec.m_nFirst)) return none;
    // "bytes=500-" keeps m_nLast at -1, meaning to the end.
    if (!last.empty()) {
        if (!ParseNumber(last, spec.m_nLast)) return none;
        if (spec.m_nLast < spec.m_nFirst) return none;  // invalid: ignored
    }
    spec.m_nKind = ByteRangeSpec::kFromTo;
    return spec;
}

RangeAnswer ResolveRange(const ByteRangeSpec& range, int64_t size) {
    RangeAnswer answer;
    switch (range.m_nKind) {
    case ByteRangeSpec::kNone:
        answer.m_nFirst = 0;
        // For size 0 this gives 0..-1, an empty body with status 200.
        answer.m_nLast = size - 1;
        return answer;
    case ByteRangeSpec::kSuffix:
        if (range.m_nSuffix == 0 || size == 0) return {416, 0, -1};
        answer.m_nStatus = 206;
        // For size 1000, a suffix of 300 gives 700..999, and a suffix of 5000 gives the whole
        // 0..999.
        answer.m_nFirst = range.m_nSuffix >= size ? 0 : size - range.m_nSuffix;
        answer.m_nLast = size - 1;
        return answer;
    case ByteRangeSpec::kFromTo:
        // A start at or past the size cannot be served. For size 1000, "bytes=1000-" gives 416,
        // while "bytes=500-2000" gives 500..999.
        if (range.m_nFirst >= size) return {416, 0, -1};
        answer.m_nStatus = 206;
        answer.m_nFirst = range.m_nFirst;
        // An end past the last byte means the last byte.
        answer.m_nLast = range.m_nLast < 0 || range.m_nLast >= size ? size - 1 : range.m_nLast;
        return answer;
    }
    return answer;
}

}  // namespace quarvel
