#pragma once
// One HTTP/1.1 request read from a remote-control client, parsed from the
// bytes received so far. Every size is bounded before anything is stored.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellago::rpc {

// A request head larger than this is refused before it ends.
inline constexpr size_t kMaxHeadBytes = 16 * 1024;
// A .torrent of up to 64 MiB arrives as base64 inside the JSON text.
inline constexpr size_t kMaxBodyBytes = 90 * 1024 * 1024;

enum class HttpParse {
    kNeedMore,
    kDone,
    kBadRequest,      // 400
    kHeadTooLarge,    // 431
    kBodyTooLarge,    // 413
    kNotImplemented,  // 501: chunked bodies and other transfer codings
};

struct HttpRequest {
    std::string m_strMethod;
    std::string m_strTarget;
    std::string m_strHost;
    std::string m_strOrigin;
    bool m_bHasOrigin = false;
    std::string m_strUpgrade;               // lower case
    std::string m_strWebSocketKey;
    std::string m_strWebSocketVersion;
    bool m_bKeepAlive = true;
    size_t m_nContentLength = 0;
    std::string m_strBody;
    size_t m_nConsumed = 0;  // bytes of the buffer this request took
};

// Parses the request at the start of `data`. kDone fills `request`,
// including m_nConsumed; an error leaves the connection to be answered
// and closed.
HttpParse ParseHttpRequest(std::string_view data, HttpRequest& request);

// The HTTP status answering a parse error.
int HttpStatusFor(HttpParse result);

}  // namespace pellago::rpc
