/*
 * Parses and builds URL text. Url::Parse splits a URL into scheme, credentials, host, port, path,
 * directory and file name, and the other functions build on it: they percent-encode and decode,
 * derive and repair file names, compare origins, trim a Referer and resolve a redirect's Location
 * against the current URL by RFC 3986 reference resolution. ResolveRedirect copies the current
 * URL's authority exactly as Parse delimits it and escapes "@" in the result's path and query, so
 * re-parsing its output keeps the same host. Only constants are shared; no function keeps state
 * between calls.
 */
#include "url/url.h"

#include <algorithm>
#include <charconv>

#include "text/text.h"

namespace quarvel {

namespace {

// Byte classes PercentEncode consults: unsafe bytes and marks are always escaped, reserved ones
// only when asked; "~" appears in two sets, which changes nothing.
constexpr std::string_view kReserved = ";/?:@&=+$,";
constexpr std::string_view kUnsafe = "<>#%\"{}|\\^[]`~";
constexpr std::string_view kMarks = "!~*()";
// Units MakeValidFileName replaces with "_"; names are capped at kMaxFileName UTF-16 units.
constexpr std::u16string_view kNotInFileName = u"\\/:*?\"<>|+,";
constexpr size_t kMaxFileName = 260;

struct SchemeName {
    std::string_view name;
    int32_t scheme;
};

constexpr SchemeName kSchemes[] = {
    {"http", kSchemeHttp}, {"https", kSchemeHttps}, {"ftp", kSchemeFtp},
    {"udp", kSchemeUdp},   {"httpu", kSchemeHttpu},
};

// Case folding is ASCII only. An unknown scheme is not an error: it yields kSchemeOther, whose
// DefaultPort is 0.
int32_t SchemeFromName(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const SchemeName& entry : kSchemes) {
        if (entry.name == lower) return entry.scheme;
    }
    return kSchemeOther;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bound i + 2 < size keeps both hex digits inside the text, so a trailing "%4" or a "%zz"
// counts as a literal "%".
bool IsEscape(std::string_view text, size_t i) {
    return text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
           HexValue(text[i + 2]) >= 0;
}

// An empty port is the scheme's (RFC 3986 section 3.2.3); anything but
// 1 to 65535 in decimal is no port at all, never silently another one.
bool ReadPort(std::string_view text, int32_t scheme, uint16_t& port) {
    if (text.empty()) {
        port = DefaultPort(scheme);
        return true;
    }
    unsigned value = 0;
    // from_chars accepts no sign or blank, and the end check refuses trailing bytes: "8080" gives
    // 8080, while "0", "65536", "80a", " 80" and "80:90" fail.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// Bytes a host never holds: controls, blanks and the delimiters that would
// let it change a request line or a header (a NUL in a redirect's host
// once reached the wire).
bool IsValidHost(std::string_view host) {
    if (host.empty()) return false;
    for (char c : host) {
        auto byte = static_cast<unsigned char>(c);
        // "@" cannot survive Parse's cut at the last one anyway; "[" and "]" are refused because
        // bracketed IPv6 literals are handled in Parse before this check.
        if (byte <= 0x20 || byte == 0x7f || std::string_view("\"<>\\^`{|}/?#@[]").find(c) != std::string_view::npos)
            return false;
    }
    return true;
}

// --- Reference resolution (RFC 3986 section 5) -----------------------------

struct Reference {
    // Views into the text given to SplitReference, valid only while it lives; the two flags tell
    // "//" or "?" with nothing after them from no authority or query at all, which resolution
    // treats differently.
    std::string_view authority;
    std::string_view path;
    std::string_view query;
    bool hasAuthority = false;
    bool hasQuery = false;
};

// The RFC 3986 scheme syntax: a letter, then letters, digits, "+", "-" or ".".
bool IsSchemeName(std::string_view text) {
    if (text.empty()) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(text[0])) return false;
    for (char c : text) {
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// Splits a reference without scheme and fragment (RFC 3986 appendix B).
Reference SplitReference(std::string_view text) {
    // Example: "//h:81/a?b" gives authority "h:81", path "/a", query "b"; the caller has already
    // cut off the fragment.
    Reference ref;
    if (text.starts_with("//")) {
        size_t end = text.find_first_of("/?", 2);
        ref.hasAuthority = true;
        ref.authority = text.substr(2, end == std::string_view::npos ? end : end - 2);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    }
    size_t question = text.find('?');
    ref.path = text.substr(0, question);
    if (question != std::string_view::npos) {
        ref.hasQuery = true;
        ref.query = text.substr(question + 1);
    }
    return ref;
}

// The RFC 3986 section 5.2.4 loop. Example: "/a/b/../c/./d" gives "/a/c/d"; "/a/.." gives "/".
// Each step consumes input from p and either appends one segment to out or drops its last one.
std::string RemoveDotSegments(std::string_view path) {
    std::string in(path);
    std::string out;
    size_t p = 0;
    auto rest = [&]() { return std::string_view(in).substr(p); };
    auto dropLastSegment = [&]() {
        size_t slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    while (p < in.size()) {
        std::string_view r = rest();
        if (r.starts_with("../")) {
            p += 3;
        } else if (r.starts_with("./")) {
            p += 2;
        } else if (r.starts_with("/./")) {
            p += 2;
        } else if (r == "/.") {
            // A final "/." or "/.." becomes "/" in place, so the next round appends that lone
            // slash and the result keeps its trailing "/".
            in[p + 1] = '/';
            p += 1;
        } else if (r.starts_with("/../")) {
            p += 3;
            dropLastSegment();
        } else if (r == "/..") {
            in[p + 2] = '/';
            p += 2;
            dropLastSegment();
        } else if (r == "." || r == "..") {
            p = in.size();
        } else {
            size_t next = in.find('/', p + 1);
            if (next == std::string::npos) next = in.size();
            out.append(in, p, next - p);
            p = next;
        }
    }
    return out;
}

// Url::Parse takes the last "@" of the whole text as the end of the
// credentials, so one in a resolved path would move the request to another
// host; "%40" reaches the same resource without that reading.
void AppendWithoutAt(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '@') {
            out += "%40";
        } else {
            out += c;
        }
    }
}

}  // namespace

// Schemes without a fixed port get 0, which an empty ":" port also yields for them.
uint16_t DefaultPort(int32_t scheme) {
    switch (scheme) {
    case kSchemeHttp:
        return 80;
    case kSchemeHttps:
        return 443;
    case kSchemeFtp:
        return 21;
    default:
        return 0;
    }
}

// The reset keeps no field of an earlier parse, but a false return may leave the fields reached so
// far set, m_strUrl always among them.
bool Url::Parse(std::string_view text) {
    *this = Url();
    m_strUrl = text;
    size_t separator = text.find("://");
    if (separator == std::string_view::npos) return false;
    m_nScheme = SchemeFromName(text.substr(0, separator));
    std::string_view rest = text.substr(separator + 3);
    if (rest.empty()) return false;

    size_t at = rest.rfind('@');
    if (at != std::string_view::npos) {
        if (at + 1 == rest.size()) return false;
        std::string_view credentials = rest.substr(0, at);
        // The password starts after the first ":", so it may itself hold colons; both parts are
        // percent-decoded.
        size_t colon = credentials.find(':');
        m_strUserName = PercentDecode(credentials.substr(0, colon));
        if (colon != std::string_view::npos) m_strPassword = PercentDecode(credentials.substr(colon + 1));
        rest = rest.substr(at + 1);
    }

    // The authority ends at the first "/", "?" or "#" (RFC 3986 section 3.2);
    // the fragment is never part of what is sent.
    size_t slash = rest.find_first_of("/?#");
    std::string_view hostPart = rest.substr(0, slash);
    if (slash != std::string_view::npos) {
        std::string_view path = rest.substr(slash);
        path = path.substr(0, path.find('#'));
        if (!path.starts_with('/')) m_strPath += path;
        else m_strPath = path;
    }
    // rfind's npos plus 1 wraps to 0, so a path without "/" is all file name. Example:
    // "/a/b.zip?x" gives directory "/a/" and file name "b.zip?x"; the query stays in the file
    // name.
    size_t last = m_strPath.rfind('/');
    m_strDirectory = m_strPath.substr(0, last + 1);
    m_strFileName = m_strPath.substr(last + 1);

    // Set before the host is read so a host without ":port" keeps the scheme's port.
    m_nPort = DefaultPort(m_nScheme);
    if (hostPart.starts_with('[')) {
        // An IPv6 literal holds colons of its own; the port follows "]:".
        size_t close = hostPart.find(']');
        if (close == std::string_view::npos) return false;
        // Only the literal's characters are checked, not its form; anything after "]" other than
        // ":port", e.g. "[::1]x", fails.
        std::string_view literal = hostPart.substr(1, close - 1);
        if (literal.empty() || literal.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
            return false;
        m_strHost = literal;
        std::string_view after = hostPart.substr(close + 1);
        if (after.empty()) return true;
        return after.starts_with(':') && ReadPort(after.substr(1), m_nScheme, m_nPort);
    }
    // The host ends at the first colon; "h:" has an empty port and so the scheme's one.
    size_t colon = hostPart.find(':');
    m_strHost = hostPart.substr(0, colon);
    if (!IsValidHost(m_strHost)) return false;
    return colon == std::string_view::npos || ReadPort(hostPart.substr(colon + 1), m_nScheme, m_nPort);
}

bool IsValidUrl(std::string_view text) {
    Url url;
    return url.Parse(text);
}

std::u16string FileNameFromUrl(std::string_view text) {
    Url url;
    if (!url.Parse(text)) return {};
    std::string_view name = url.m_strFileName;
    name = name.substr(0, name.find('?'));
    if (name.empty()) return {};
    std::string decoded = PercentDecode(name);
    // Example: "f%20a.txt" gives "f a.txt", but "%FF.bin" decodes to bytes that are not UTF-8 and
    // so is kept undecoded. The result is not passed through MakeValidFileName.
    return IsValidUtf8(decoded) ? Utf8ToUtf16(decoded) : Utf8ToUtf16(name);
}

// Output hex digits are lowercase; each byte of 127 or above is escaped on its own, so a UTF-8
// character becomes several escapes. Example: "a b/%41" gives "a%20b/%41", or "a%20b%2f%41" with
// encodeReserved.
std::string PercentEncode(std::string_view text, bool encodeReserved) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Existing escapes are copied as they are, so encoding twice never doubles them ("%41"
        // stays), while a stray "%" becomes "%25".
        if (IsEscape(text, i)) {
            out.append(text.substr(i, 3));
            i += 2;
            continue;
        }
        char c = text[i];
        auto byte = static_cast<unsigned char>(c);
        bool plain = byte > 32 && byte < 127 && kUnsafe.find(c) == std::string_view::npos &&
                     kMarks.find(c) == std::string_view::npos &&
                     !(encodeReserved && kReserved.find(c) != std::string_view::npos);
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

// Malformed escapes pass through unchanged; a valid one may decode to any byte, NUL included.
std::string PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (IsEscape(text, i)) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Example: "a?x=1&y&z=2=3&x=4" gives base "a" and only x = "4": items without "=" or with two are
// skipped, a later key overwrites an earlier one, and values stay percent-encoded.
bool ParseQuery(std::string_view text, std::string& base, std::map<std::string, std::string>& query) {
    base.clear();
    query.clear();
    size_t question = text.find('?');
    if (question == std::string_view::npos || text.find('?', question + 1) != std::string_view::npos) {
        return false;
    }
    base = text.substr(0, question);
    std::string_view items = text.substr(question + 1);
    while (true) {
        size_t amp = items.find('&');
        std::string_view item = items.substr(0, amp);
        size_t equals = item.find('=');
        if (equals != std::string_view::npos && item.find('=', equals + 1) == std::string_view::npos) {
            query[std::string(item.substr(0, equals))] = item.substr(equals + 1);
        }
        if (amp == std::string_view::npos) break;
        items = items.substr(amp + 1);
    }
    return true;
}

namespace {
bool IsControl(char16_t c) { return c <= 31 || c == 127; }
}  // namespace

// Length counts UTF-16 code units.
bool IsValidFileName(std::u16string_view name) {
    return !name.empty() && name.size() <= kMaxFileName && name != u"." && name != u".." &&
           name.find_first_of(kNotInFileName) == std::u16string_view::npos &&
           std::none_of(name.begin(), name.end(), IsControl);
}

// An empty name comes back empty.
std::u16string MakeValidFileName(std::u16string_view name) {
    std::u16string out(name);
    if (IsValidFileName(name)) return out;
    for (char16_t& c : out) {
        if (IsControl(c) || kNotInFileName.find(c) != std::u16string_view::npos) c = u'_';
    }
    if (out.size() > kMaxFileName) out.resize(kMaxFileName);
    if (out == u"." || out == u"..") out = u"_";
    return out;
}

bool SameOrigin(const Url& a, const Url& b) {
    if (a.m_nScheme != b.m_nScheme || a.m_nPort != b.m_nPort || a.m_strHost.size() != b.m_strHost.size()) return false;
    return std::equal(a.m_strHost.begin(), a.m_strHost.end(), b.m_strHost.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string RefererFor(std::string_view referer, const Url& target) {
    referer = referer.substr(0, referer.find('#'));
    size_t separator = referer.find("://");
    if (separator == std::string_view::npos) return std::string(referer);
    Url from;
    if (from.Parse(referer) && from.m_nScheme == kSchemeHttps && target.m_nScheme != kSchemeHttps) return {};
    std::string_view scheme = referer.substr(0, separator);
    std::string_view rest = referer.substr(separator + 3);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    // Unlike Parse, credentials are cut at the last "@" before the first "/" or "?", not in the
    // whole text.
    size_t at = authority.rfind('@');
    std::string out(scheme);
    out += "://";
    out += at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (end != std::string_view::npos) out += rest.substr(end);
    return out;
}

std::string ResolveRedirect(const Url& current, std::string_view location) {
    location = location.substr(0, location.find('#'));
    // A colon counts as a scheme's only before any "/" or "?", so "/a:b" and "?x=a:b" resolve as
    // relative references.
    size_t colon = location.find_first_of(":/?");
    if (colon != std::string_view::npos && location[colon] == ':' &&
        IsSchemeName(location.substr(0, colon))) {
        return std::string(location);
    }

    std::string_view base = current.m_strUrl;
    size_t separator = base.find("://");
    if (separator == std::string_view::npos) return std::string(location);
    std::string_view scheme = base.substr(0, separator);
    // The authority exactly as Url::Parse delimited it, credentials included.
    std::string_view rest = base.substr(separator + 3);
    // The "/" search starts after the last "@", so a "/" inside credentials cannot end the
    // authority early.
    size_t at = rest.rfind('@');
    size_t hostStart = at == std::string_view::npos ? 0 : at + 1;
    size_t pathStart = rest.find('/', hostStart);
    std::string_view baseAuthority = rest.substr(0, pathStart);

    std::string_view basePathAndQuery = current.m_strPath;
    basePathAndQuery = basePathAndQuery.substr(0, basePathAndQuery.find('#'));
    size_t question = basePathAndQuery.find('?');
    std::string_view basePath = basePathAndQuery.substr(0, question);

    Reference ref = SplitReference(location);
    std::string_view authority = baseAuthority;
    std::string path;
    std::string_view query = ref.query;
    bool hasQuery = ref.hasQuery;
    if (ref.hasAuthority) {
        authority = ref.authority;
        path = RemoveDotSegments(ref.path);
    } else if (ref.path.empty()) {
        path = basePath;
        if (!ref.hasQuery && question != std::string_view::npos) {
            query = basePathAndQuery.substr(question + 1);
            hasQuery = true;
        }
    } else if (ref.path.starts_with('/')) {
        path = RemoveDotSegments(ref.path);
    } else {
        // Example: base path "/a/b/c" and reference "../d" merge to "/a/b/../d", which becomes
        // "/a/d".
        std::string merged(basePath.substr(0, basePath.rfind('/') + 1));
        merged += ref.path;
        path = RemoveDotSegments(merged);
    }

    std::string out(scheme);
    out += "://";
    out += authority;
    // The authority is copied as is; only path and query get "@" escaped.
    AppendWithoutAt(out, path);
    if (hasQuery) {
        out += '?';
        AppendWithoutAt(out, query);
    }
    return out;
}

}  // namespace quarvel
