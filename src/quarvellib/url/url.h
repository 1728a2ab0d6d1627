#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quarvel {

enum UrlScheme : int32_t {
    kSchemeHttp = 0,
    kSchemeHttps = 1,
    kSchemeFtp = 2,
    kSchemeUdp = 3,
    kSchemeHttpu = 4,
    kSchemeOther = 5,
};

// A URL split into its parts. All text is UTF-8 bytes.
class Url {
public:
    // False when the text has no "://", nothing after it, or ends with the
    // credentials' "@". Every field is reset first.
    bool Parse(std::string_view text);

    int32_t m_nScheme = kSchemeOther;
    std::string m_strUrl;
    std::string m_strHost;  // an IPv6 literal without its brackets
    uint16_t m_nPort = 0;
    std::string m_strPath = "/";  // path and query
    std::string m_strDirectory;   // path up to and including its last "/"
    std::string m_strFileName;    // path after its last "/"
    std::string m_strUserName;    // percent-decoded
    std::string m_strPassword;    // percent-decoded
};

uint16_t DefaultPort(int32_t scheme);

bool IsValidUrl(std::string_view text);

// The file part of the URL without its query, percent-decoded when that
// gives valid UTF-8; empty when the URL does not parse or has no file part.
std::u16string FileNameFromUrl(std::string_view url);

// Existing "%XX" escapes are kept; reserved characters are encoded only
// when asked (a request line leaves them alone).
std::string PercentEncode(std::string_view text, bool encodeReserved);
std::string PercentDecode(std::string_view text);

// Parses only a text with exactly one "?": base is what precedes it, items
// are "name=value" pairs split at "&" (a later name replaces an earlier
// one; items without exactly one "=" are skipped). Returns whether the text
// was parsed; the outputs are cleared either way.
bool ParseQuery(std::string_view text, std::string& base, std::map<std::string, std::string>& query);

// Names the file system of any platform accepts: 1 to 260 UTF-16 units,
// none of \ / : * ? " < > | + ,
bool IsValidFileName(std::u16string_view name);
std::u16string MakeValidFileName(std::u16string_view name);

// Same scheme, host (case-insensitive) and port: what a login or a cookie
// given for one URL may be sent to.
bool SameOrigin(const Url& a, const Url& b);

// The Referer to send with a request for `target`: the referring URL
// without its credentials and fragment, and nothing at all from an https
// page to a plain http one (RFC 9110 section 10.1.3).
std::string RefererFor(std::string_view referer, const Url& target);

// The target of a redirect: location resolved against the current URL as a
// URI reference (RFC 3986 section 5), so a relative location keeps the
// current scheme, credentials, host and port. The fragment is dropped since
// it is never sent to a server.
std::string ResolveRedirect(const Url& current, std::string_view location);

}  // namespace quarvel
