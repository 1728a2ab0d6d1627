/*
 * Parses one HTTP request from the front of a receive buffer. The head must end within
 * kMaxHeadBytes; then the request line and each header field are checked and a few known fields
 * are kept. The body is copied once Content-Length bytes have arrived. kNeedMore asks the caller
 * to try again with more bytes, and m_nConsumed lets it drop this request and parse what follows.
 */
#include "rpc/http_request.h"

#include <algorithm>
#include <cctype>

namespace pellago::rpc {
namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Only plain digits are accepted, with no sign or blanks and at most 12 of them, so the value
// stays below 10^12 before kMaxBodyBytes is checked. Leading zeros are allowed: "007" is 7.
bool ParseLength(std::string_view text, size_t& value) {
    if (text.empty() || text.size() > 12) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<size_t>(c - '0');
    }
    return true;
}

// Only visible ASCII from 33 to 126 passes, so a space or control byte makes a method, target or
// field name invalid.
bool IsToken(std::string_view text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c > 32 && c < 127; });
}

}  // namespace

HttpParse ParseHttpRequest(std::string_view data, HttpRequest& request) {
    // Only the first kMaxHeadBytes are searched, so a long buffer with no blank line costs no more
    // than that; a shorter buffer just means waiting.
    size_t headEnd = data.substr(0, kMaxHeadBytes).find("\r\n\r\n");
    if (headEnd == std::string_view::npos)
        return data.size() >= kMaxHeadBytes ? HttpParse::kHeadTooLarge : HttpParse::kNeedMore;
    std::string_view head = data.substr(0, headEnd);

    request = HttpRequest{};
    size_t lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // The request line needs two spaces. A third space leaves a space in the version text, which
    // then fails the exact comparison below.
    if (sp2 == std::string_view::npos) return HttpParse::kBadRequest;
    std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                     version = line.substr(sp2 + 1);
    if (!IsToken(method) || !IsToken(target) || (version != "HTTP/1.1" && version != "HTTP/1.0"))
        return HttpParse::kBadRequest;
    request.m_strMethod = method;
    request.m_strTarget = target;
    // HTTP/1.1 defaults to keep-alive and HTTP/1.0 to close; a Connection field below may override
    // this.
    request.m_bKeepAlive = version == "HTTP/1.1";

    bool hasLength = false, hasHost = false;
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);
    while (!rest.empty()) {
        size_t end = rest.find("\r\n");
        std::string_view field = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        size_t colon = field.find(':');
        // Each field needs a colon after a non-empty name. "Host :" fails IsToken because of the
        // space.
        if (colon == 0 || colon == std::string_view::npos) return HttpParse::kBadRequest;
        std::string name = Lower(field.substr(0, colon));
        if (!IsToken(name)) return HttpParse::kBadRequest;
        std::string_view value = Trim(field.substr(colon + 1));
        if (name == "content-length") {
            size_t length = 0;
            // Two lengths that differ would let a proxy and us see two bodies.
            if (!ParseLength(value, length) || (hasLength && length != request.m_nContentLength))
                return HttpParse::kBadRequest;
            hasLength = true;
            request.m_nContentLength = length;
        } else if (name == "transfer-encoding") {
            return HttpParse::kNotImplemented;
        } else if (name == "host") {
            if (hasHost) return HttpParse::kBadRequest;
            hasHost = true;
            request.m_strHost = Lower(value);
        } else if (name == "origin") {
            if (request.m_bHasOrigin) return HttpParse::kBadRequest;
            request.m_bHasOrigin = true;
            request.m_strOrigin = Lower(value);
        } else if (name == "connection") {
            std::string v = Lower(value);
            // These are substring tests; when both words appear, keep-alive wins because it is
            // checked second.
            if (v.find("close") != std::string::npos) request.m_bKeepAlive = false;
            if (v.find("keep-alive") != std::string::npos) request.m_bKeepAlive = true;
        } else if (name == "upgrade") {
            request.m_strUpgrade = Lower(value);
        } else if (name == "sec-websocket-key") {
            request.m_strWebSocketKey = value;
        } else if (name == "sec-websocket-version") {
            request.m_strWebSocketVersion = value;
        }
    }
    // HTTP/1.1 requires Host; the server's checks rely on it.
    if (!hasHost) return HttpParse::kBadRequest;
    // The length is checked before waiting for the body, so an oversized declared body is refused
    // without being buffered.
    if (request.m_nContentLength > kMaxBodyBytes) return HttpParse::kBodyTooLarge;
    size_t bodyStart = headEnd + 4;
    if (data.size() - bodyStart < request.m_nContentLength) return HttpParse::kNeedMore;
    request.m_strBody = data.substr(bodyStart, request.m_nContentLength);
    // A head ending at offset 100 with Content-Length 10 gives bodyStart 104 and m_nConsumed 114.
    // Pipelined bytes after that stay for the next call.
    request.m_nConsumed = bodyStart + request.m_nContentLength;
    return HttpParse::kDone;
}

int HttpStatusFor(HttpParse result) {
    switch (result) {
    case HttpParse::kHeadTooLarge: return 431;
    case HttpParse::kBodyTooLarge: return 413;
    case HttpParse::kNotImplemented: return 501;
    // Every other value, kBadRequest included, answers 400.
    default: return 400;
    }
}

}  // namespace pellago::rpc
