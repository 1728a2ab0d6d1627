#include "url/http_message.h"

#include "text/text.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace quarvel {

namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view Trim(std::string_view text) { return TrimWhitespace(text); }

// Reads a decimal number at text[pos] after optional blanks, moving pos past
// it. A negative number or one beyond int64 is refused rather than wrapped.
bool ReadCount(std::string_view text, size_t& pos, int64_t& value) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    const char* begin = text.data() + pos;
    auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
    if (ec != std::errc() || value < 0) return false;
    pos += static_cast<size_t>(end - begin);
    return true;
}

// Content-Range: "bytes first-last/total", or "bytes */total" for a range
// the server could not satisfy (a 416): first and last stay -1.
bool ParseContentRange(std::string_view value, int64_t& first, int64_t& last, int64_t& total) {
    size_t star = value.find_first_not_of(" \t", value.starts_with("bytes") ? 5 : 0);
    if (star != std::string_view::npos && value[star] == '*') {
        star = value.find_first_not_of(" \t", star + 1);
        if (star == std::string_view::npos || value[star] != '/') return false;
        ++star;
        return ReadCount(value, star, total);
    }
    size_t pos = value.find_first_of("0123456789");
    if (pos == std::string_view::npos || !ReadCount(value, pos, first)) return false;
    pos = value.find('-', pos);
    if (pos == std::string_view::npos || !ReadCount(value, ++pos, last)) return false;
    pos = value.find('/', pos);
    return pos != std::string_view::npos && ReadCount(value, ++pos, total);
}

std::string DispositionName(std::string_view value) {
    constexpr std::string_view kKey = "filename=";
    size_t key = value.find(kKey);
    if (key == std::string_view::npos) return {};
    std::string_view rest = value.substr(key + kKey.size());
    if (rest.empty()) return {};
    std::string_view name;
    if (rest[0] == '"' || rest[0] == '\'') {
        name = rest.substr(0, rest.find(rest[0], 1));
    } else {
        name = rest.substr(0, rest.find(';'));
    }
    std::string out;
    for (char c : name) {
        if (c != '"' && c != '\'') out += c;
    }
    return std::string(Trim(out));
}

bool IsTokenChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Splits a head into its first line and header lines. The text must end
// with its empty line: at least three pieces at "\n", the last one empty.
// A line that begins with a blank continues the previous one (obs-fold):
// that is refused rather than read as a header of its own, and so is a
// name that is empty or not a token, since a proxy in front may have
// framed the message by another reading of it.
bool SplitHead(std::string_view text, std::string_view& firstLine, HttpHeaderMap& headers,
               std::vector<std::pair<std::string_view, std::string_view>>& lines) {
    std::vector<std::string_view> pieces;
    for (size_t start = 0;;) {
        size_t lf = text.find('\n', start);
        pieces.push_back(text.substr(start, lf == std::string_view::npos ? lf : lf - start));
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    if (pieces.size() < 3 || !pieces.back().empty()) return false;
    // Checked too, or the last header line would pass for the empty line.
    std::string_view emptyLine = pieces[pieces.size() - 2];
    if (!emptyLine.empty() && emptyLine != "\r") return false;
    firstLine = pieces[0];
    for (size_t i = 1; i + 2 < pieces.size(); ++i) {
        if (pieces[i].empty() || pieces[i][0] == ' ' || pieces[i][0] == '\t') return false;
        size_t colon = pieces[i].find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        std::string_view name = pieces[i].substr(0, colon);
        for (char c : name)
            if (!IsTokenChar(c)) return false;
        std::string_view value = Trim(pieces[i].substr(colon + 1));
        headers.emplace(std::string(name), std::string(value));
        lines.emplace_back(name, value);
    }
    return true;
}

std::string FirstValue(const HttpHeaderMap& headers, std::string_view name) {
    // Equal keys keep their insertion order, so lower_bound is the first.
    auto it = headers.lower_bound(name);
    return it != headers.end() && HeaderNameEquals(it->first, name) ? it->second : std::string();
}

// Content-Length may repeat, or list values ("5, 5"); all must agree.
bool ReadContentLength(std::string_view value, int64_t& length) {
    for (size_t start = 0; start <= value.size();) {
        size_t comma = value.find(',', start);
        std::string_view item = Trim(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
        int64_t n = 0;
        size_t at = 0;
        if (!ReadCount(item, at, n) || at != item.size()) return false;
        if (length >= 0 && n != length) return false;
        length = n;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return true;
}

// Whether "chunked" is the last coding of a Transfer-Encoding list.
bool EndsWithChunked(std::string_view value) {
    size_t comma = value.rfind(',');
    std::string_view last = Trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
    return last.size() == 7 && HeaderNameEquals(last, "chunked");
}

}  // namespace

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char x = Lower(a[i]), y = Lower(b[i]);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    return a.size() < b.size();
}

bool HeaderNameEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// --- HttpRequest -------------------------------------------------------------

void HttpRequest::SetHeader(std::string_view name, std::string_view value) {
    RemoveHeader(name);
    m_mapHeaders.emplace(std::string(name), std::string(value));
}

void HttpRequest::RemoveHeader(std::string_view name) {
    std::erase_if(m_mapHeaders, [&](const auto& entry) { return HeaderNameEquals(entry.first, name); });
}

bool HttpRequest::HasHeader(std::string_view name) const {
    return std::any_of(m_mapHeaders.begin(), m_mapHeaders.end(),
                       [&](const auto& entry) { return HeaderNameEquals(entry.first, name); });
}

std::string HttpRequest::RequestLine() const {
    std::string line = m_nMethod == 1 ? "POST " : "GET ";
    line += PercentEncode(m_bAbsoluteTarget ? m_url.m_strUrl : m_url.m_strPath, false);
    line += " HTTP/1.1\r\n";
    return line;
}

std::string HttpRequest::Serialize() const {
    std::string out = RequestLine();
    for (const auto& [name, value] : m_mapHeaders) {
        // A name that is no token, or a CR, LF or NUL in a value (a cookie
        // or referer handed in from a web page), would start a header or a
        // request of its own: such a name is dropped, such bytes blanked.
        if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) continue;
        out += name;
        out += ": ";
        for (char c : value) out += c == '\r' || c == '\n' || c == '\0' ? ' ' : c;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

// --- HttpResponseHead --------------------------------------------------------

bool HttpResponseHead::Parse(std::string_view text) {
    *this = HttpResponseHead();
    m_strRaw = text;
    std::string_view statusLine;
    std::vector<std::pair<std::string_view, std::string_view>> lines;
    if (!SplitHead(text, statusLine, m_mapHeaders, lines)) return false;

    size_t pos = statusLine.find_first_not_of(kSpace);
    if (pos == std::string_view::npos) return false;
    pos = statusLine.find_first_of(kSpace, pos);
    if (pos == std::string_view::npos) return false;
    pos = statusLine.find_first_not_of(kSpace, pos);
    if (pos == std::string_view::npos) return false;
    const char* last = statusLine.data() + statusLine.size();
    if (std::from_chars(statusLine.data() + pos, last, m_nStatus).ec != std::errc()) return false;

    for (const auto& [name, value] : lines) {
        if (HeaderNameEquals(name, "Content-Length")) {
            if (!ReadContentLength(value, m_nContentLength)) return false;
        } else if (HeaderNameEquals(name, "Content-Range")) {
            if (!ParseContentRange(value, m_nRangeFirst, m_nRangeLast, m_nRangeTotal)) return false;
        } else if (HeaderNameEquals(name, "Location")) {
            m_strLocation = value;
        } else if (HeaderNameEquals(name, "Transfer-Encoding")) {
            // Only the last coding frames the body; the last header decides.
            m_bTransferCoded = true;
            m_bChunked = EndsWithChunked(value);
        } else if (HeaderNameEquals(name, "Content-Disposition")) {
            m_strDispositionName = DispositionName(value);
        }
    }
    return true;
}

std::string HttpResponseHead::Header(std::string_view name) const {
    return FirstValue(m_mapHeaders, name);
}

bool HttpResponseHead::Has(std::string_view name) const {
    return m_mapHeaders.find(name) != m_mapHeaders.end();
}

int64_t HttpResponseHead::ContentLength() const {
    if (Has("Content-Range")) return m_nRangeTotal;
    return BodyLength();
}

// --- HttpRequestHead ---------------------------------------------------------

bool HttpRequestHead::Parse(std::string_view text) {
    *this = HttpRequestHead();
    m_strRaw = text;
    std::string_view requestLine;
    std::vector<std::pair<std::string_view, std::string_view>> lines;
    if (!SplitHead(text, requestLine, m_mapHeaders, lines)) return false;
    if (requestLine.ends_with('\r')) requestLine.remove_suffix(1);

    size_t first = requestLine.find(' ');
    if (first == std::string_view::npos) return false;
    size_t second = requestLine.find(' ', first + 1);
    if (second == std::string_view::npos || requestLine.find(' ', second + 1) != std::string_view::npos) {
        return false;
    }
    m_strMethod = requestLine.substr(0, first);
    m_strTarget = requestLine.substr(first + 1, second - first - 1);
    m_strVersion = requestLine.substr(second + 1);
    if (m_strMethod.empty() || m_strTarget.empty() || m_strVersion.empty()) return false;

    std::string url = "http://" + Header("Host");
    if (!m_strTarget.starts_with('/')) url += '/';
    url += m_strTarget;
    return m_url.Parse(url);
}

std::string HttpRequestHead::Header(std::string_view name) const {
    return FirstValue(m_mapHeaders, name);
}

bool HttpRequestHead::Has(std::string_view name) const {
    return m_mapHeaders.find(name) != m_mapHeaders.end();
}

}  // namespace quarvel
