#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "url/url.h"

namespace quarvel {

// Header names are case-insensitive (RFC 9110 section 5.1).
struct HeaderNameLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};
bool HeaderNameEquals(std::string_view a, std::string_view b);

using HttpHeaderMap = std::multimap<std::string, std::string, HeaderNameLess>;

// A client request. Headers serialise in byte order of their names.
class HttpRequest {
public:
    // Inserts the header, replacing one whose name differs only in case.
    void SetHeader(std::string_view name, std::string_view value);
    void RemoveHeader(std::string_view name);
    bool HasHeader(std::string_view name) const;
    std::string RequestLine() const;
    // Request line, headers and the empty line; the body is sent after it.
    std::string Serialize() const;

    int32_t m_nMethod = 0;  // 0 GET, 1 POST
    bool m_bAbsoluteTarget = false;  // the whole URL as target, for an HTTP proxy
    Url m_url;
    std::map<std::string, std::string> m_mapHeaders;
};

// A response head, status line to the empty line.
class HttpResponseHead {
public:
    // Accepts "\r\n" and bare "\n" line ends. False on a malformed status
    // line or header line (a folded line included), a Content-Length or
    // Content-Range that is not a number from 0 to the int64 maximum, or
    // Content-Lengths that disagree (RFC 9112 section 6.3).
    bool Parse(std::string_view text);
    // 1xx: an interim head that another head follows.
    bool IsInterim() const { return m_nStatus >= 100 && m_nStatus <= 199; }
    // The first value of the header, or empty.
    std::string Header(std::string_view name) const;
    bool Has(std::string_view name) const;
    // The total of Content-Range when present, else Content-Length, else -1.
    // A body with a transfer coding has no length of its own.
    int64_t ContentLength() const;
    // The body's length on the wire: Content-Length unless a transfer
    // coding frames it (or leaves it to the close); -1 when unknown.
    int64_t BodyLength() const { return m_bTransferCoded ? -1 : m_nContentLength; }

    std::string m_strRaw;
    int32_t m_nStatus = 0;
    int64_t m_nContentLength = -1;
    int64_t m_nRangeFirst = -1;
    int64_t m_nRangeLast = -1;
    int64_t m_nRangeTotal = -1;
    std::string m_strLocation;
    bool m_bChunked = false;        // chunked is the final transfer coding
    bool m_bTransferCoded = false;  // any Transfer-Encoding: it wins over Content-Length
    std::string m_strDispositionName;  // file name from Content-Disposition
    HttpHeaderMap m_mapHeaders;        // every header line, in order
};

// A request head as the local streaming server receives it.
class HttpRequestHead {
public:
    // The request line must have exactly three parts separated by single
    // spaces. The URL is "http://" + Host + target.
    bool Parse(std::string_view text);
    std::string Header(std::string_view name) const;
    bool Has(std::string_view name) const;

    std::string m_strRaw;
    std::string m_strMethod;
    std::string m_strTarget;
    std::string m_strVersion;
    Url m_url;
    HttpHeaderMap m_mapHeaders;
};

}  // namespace quarvel
