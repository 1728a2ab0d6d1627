#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "url/url.h"

namespace quarvel {

// One cookie as a Set-Cookie header gave it. Text is bytes as received.
struct Cookie {
    std::string m_strName;
    std::string m_strValue;
    std::string m_strDomain;
    std::string m_strPath;
    int64_t m_nExpires = 0;  // seconds since 1970; 0 for a session cookie
    bool m_bSecure = false;

    // Reads a Set-Cookie value received for a request to requestHost at
    // requestPath (without its query). False when the header is to be
    // ignored: malformed, or a domain attribute the host may not set.
    static bool Parse(std::string_view value, std::string_view requestHost, std::string_view requestPath,
                      Cookie& cookie);

    bool Expired(int64_t now) const { return m_nExpires != 0 && m_nExpires <= now; }
    // Whether the cookie goes with a request for url at time now.
    bool AppliesTo(const Url& url, int64_t now) const;
};

// Seconds since 1970 (UTC) of a cookie date in any of the usual forms
// (RFC 1123, RFC 850, asctime and looser ones); -1 when the text is not a date.
int64_t ParseCookieDate(std::string_view text);

// The request-side rules, exposed for the tests.
bool CookieDomainMatches(std::string_view host, std::string_view domain);
bool CookiePathMatches(std::string_view requestPath, std::string_view cookiePath);
// The path part of a URL path: its query removed.
std::string_view PathWithoutQuery(std::string_view path);

}  // namespace quarvel
