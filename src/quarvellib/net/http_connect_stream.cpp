#include "net/http_connect_stream.h"

#include <charconv>

#include "core/base64.h"
#include "core/debug_log.h"
#include "core/error_codes.h"

namespace quarvel {

bool ParseConnectReplyStatus(std::string_view head, int32_t& status) {
    size_t lf = head.find('\n');
    if (lf == std::string_view::npos) return false;
    std::string_view line = head.substr(0, lf);
    // "HTTP/1.1 200 Connection established"
    if (!line.starts_with("HTTP/")) return false;
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return false;
    size_t digits = line.find_first_not_of(' ', space);
    if (digits == std::string_view::npos) return false;
    const char* end = line.data() + line.size();
    auto [next, ec] = std::from_chars(line.data() + digits, end, status);
    if (ec != std::errc() || next - (line.data() + digits) != 3) return false;
    if (next != end && *next != ' ' && *next != '\r') return false;
    // Every line up to the empty one must be a header line.
    for (size_t start = lf + 1; start < head.size();) {
        size_t stop = head.find('\n', start);
        if (stop == std::string_view::npos) return false;
        std::string_view header = head.substr(start, stop - start);
        if (header.empty() || header == "\r") return true;
        if (header.find(':') == std::string_view::npos) return false;
        start = stop + 1;
    }
    return false;
}

HttpConnectStream::HttpConnectStream(std::unique_ptr<Stream> proxy, const Endpoint& target, std::string user,
                                     std::string password)
    : ProxyStream(std::move(proxy), target, std::move(user), std::move(password)) {}

void HttpConnectStream::SetState(State state) {
    DebugLog("connect %p: state %d -> %d", static_cast<void*>(this), m_nState, state);
    m_nState = state;
}

std::string HttpConnectStream::Request() const {
    const std::string& host = Target().Host();
    // An IPv6 address needs brackets, or its colons run into the port's.
    std::string authority = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    authority += ":" + std::to_string(Target().Port());
    std::string out = "CONNECT " + authority + " HTTP/1.1\r\n";
    out += "Host: " + authority + "\r\n";
    if (!User().empty() || !Password().empty())
        out += "Proxy-Authorization: Basic " + Base64Encode(User() + ":" + Password()) + "\r\n";
    out += "Accept: */*\r\n";
    out += "Proxy-Connection: Keep-Alive\r\n";
    out += "Content-length: 0\r\n";
    out += "\r\n";
    return out;
}

// ---- request ----

void HttpConnectStream::OnProxyConnected() {
    SetState(kAwaitingReplyHead);
    SendToProxy(Request(), kErrorHttpsSendConnectCmdFailed);
    ExpectReply(1, kErrorHttpsRecvConnectRespFailed);
}

// ---- reply head, one byte at a time so that no tunnel byte is taken ----

void HttpConnectStream::OnReply() {
    std::string_view head = Reply();
    if (!head.ends_with("\r\n\r\n") && !head.ends_with("\n\n")) {
        if (head.size() < kReplyBuffer) return ExpectReply(head.size() + 1, kErrorHttpsRecvConnectRespFailed);
        SetState(kFailed);
        return Fail(kErrorHttpsRecvConnectRespFailed);
    }
    int32_t status = 0;
    if (!ParseConnectReplyStatus(head, status)) {
        SetState(kFailed);
        return Fail(kErrorInvalidHttpsResponse);
    }
    DebugLog("connect %p: proxy answered %d", static_cast<void*>(this), status);
    if (status < 200 || status > 299) {
        SetState(kFailed);
        // 4xx is the proxy's own refusal (policy, or a login it will not
        // take): final. Anything else may be the target being down.
        return Fail(status >= 400 && status <= 499 ? kErrorProxyServerRejected : kErrorHttpsConnectCmdFailed);
    }
    SetState(kEstablished);
    Succeed();
}

}  // namespace quarvel
