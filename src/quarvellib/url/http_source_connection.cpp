#include "url/http_source_connection.h"

#include <algorithm>

#include "core/base64.h"
#include "core/debug_log.h"
#include "core/engine_settings.h"
#include "core/error_codes.h"
#include "text/text.h"
#include "net/network_settings.h"
#include "url/cookie_store.h"
#include "url/url.h"

namespace quarvel {

namespace {

std::string HostHeader(const Url& url) {
    std::string host = url.m_strHost.find(':') != std::string::npos ? "[" + url.m_strHost + "]" : url.m_strHost;
    if (url.m_nPort != DefaultPort(url.m_nScheme)) host += ":" + std::to_string(url.m_nPort);
    return host;
}

}  // namespace

HttpSourceConnection::HttpSourceConnection(NetworkThread* thread, UrlSource* source, SourceConnectionOwner* owner)
    : SourceConnection(thread, source, owner) {}

HttpSourceConnection::~HttpSourceConnection() { CloseTransport(); }

void HttpSourceConnection::SetHttpState(int32_t state) {
    DebugLog("http %p: state %d -> %d", static_cast<void*>(this), m_nHttpState, state);
    m_nHttpState = state;
}

bool HttpSourceConnection::BuildRequest(int64_t position) {
    const UrlDataSource& source = m_pSource->m_current;
    HttpRequest request;
    if (!request.m_url.Parse(source.m_strUrl)) return false;
    const Url& url = request.m_url;
    ProxySettings proxy = NetworkSettings::Instance().GetProxy();
    bool viaHttpProxy = proxy.m_nType == kProxyHttp && url.m_nScheme == kSchemeHttp;
    request.m_bAbsoluteTarget = viaHttpProxy;
    request.m_nMethod = source.m_nMethod == 1 ? 1 : 0;

    request.SetHeader("Host", HostHeader(url));
    request.SetHeader("Accept", "*/*");
    if (position != 0) request.SetHeader("Range", "bytes=" + std::to_string(position) + "-");
    if (!source.m_strReferer.empty()) request.SetHeader("Referer", source.m_strReferer);
    // Proxy credentials go only to the proxy that reads this request; a
    // direct or tunnelled request would hand them to the origin server.
    if (viaHttpProxy && (!proxy.m_strUser.empty() || !proxy.m_strPassword.empty()))
        request.SetHeader("Proxy-Authorization",
                          "Basic " + Base64Encode(proxy.m_strUser + ":" + proxy.m_strPassword));
    // Credentials in the URL itself count when the source has none of its own.
    std::string user = source.m_strUserName, password = source.m_strPassword;
    if (user.empty() && password.empty()) user = url.m_strUserName, password = url.m_strPassword;
    if (!user.empty() || !password.empty())
        request.SetHeader("Authorization", "Basic " + Base64Encode(user + ":" + password));
    std::string cookies;
    if (!source.m_strCookie.empty()) {
        request.SetHeader("Cookie", source.m_strCookie);
    } else if (CookieStore::Instance().CookiesFor(url.m_strUrl, cookies)) {
        request.SetHeader("Cookie", cookies);
    }
    if (!source.m_strPostData.empty())
        request.SetHeader("Content-Length", std::to_string(source.m_strPostData.size()));
    request.SetHeader("Connection", "close");
    std::string agent = EngineSettings::Instance().UserAgent();
    if (!agent.empty()) request.SetHeader("User-Agent", agent);
    for (const auto& [name, value] : source.m_mapHeaders) request.SetHeader(name, value);

    m_request = std::move(request);
    m_strOutgoing = m_request.Serialize();
    if (m_request.m_nMethod == 1) m_strOutgoing += source.m_strPostData;
    m_nOutgoingSent = 0;
    return true;
}

void HttpSourceConnection::Start(int64_t position) {
    CloseTransport();
    m_nStart = position;
    m_nReceived = 0;
    m_bHasResponse = false;
    m_bPaused = false;
    m_nState = kRunning;
    m_headReader.Reset();
    m_head = HttpResponseHead();
    m_pChunked.reset();
    m_pDecoder.reset();
    m_nBodyRemaining = -1;
    if (!BuildRequest(position)) {
        SetError(kErrorInvalidUrl);
        Finish(kErrorInvalidUrl);
        return;
    }
    const Url& url = m_request.m_url;
    bool tls = url.m_nScheme == kSchemeHttps;
    ProxySettings proxy = NetworkSettings::Instance().GetProxy();
    ProxySettings tunnel;
    const ProxySettings* override = nullptr;
    if (proxy.m_nType == kProxyHttp && tls) {
        // An https URL through an HTTP proxy goes through a CONNECT tunnel.
        tunnel = proxy;
        tunnel.m_nType = kProxyHttpConnect;
        override = &tunnel;
    }
    m_pStream = NetworkSettings::Instance().CreateStream(m_pThread, Endpoint(url.m_strHost, url.m_nPort), tls,
                                                         override);
    m_pStream->SetOwner(this);
    SetHttpState(kConnecting);
    if (m_pStream->Connect() != Stream::kOk) OnFailure(m_pStream->GetError());
}

void HttpSourceConnection::CloseTransport() {
    if (m_pStream) {
        m_pStream->SetOwner(nullptr);
        m_pStream->Close();
        m_pStream.reset();
    }
    m_nHttpState = kIdle;
}

// ---- transport callbacks ----

void HttpSourceConnection::OnStreamConnected(Stream*) {
    SetHttpState(kConnected);
    SendRequest();
}

void HttpSourceConnection::OnStreamWritable(Stream*) {
    if (m_nHttpState == kSendingRequest) SendRequest();
}

void HttpSourceConnection::OnStreamReadable(Stream*) {
    if (m_nHttpState == kReadingHead || m_nHttpState == kReadingBody) ReadAvailable();
}

void HttpSourceConnection::OnStreamError(Stream*, int32_t code) { OnFailure(code); }

void HttpSourceConnection::SendRequest() {
    SetHttpState(kSendingRequest);
    while (m_nOutgoingSent < m_strOutgoing.size()) {
        size_t count = 0;
        int result = m_pStream->Write(m_strOutgoing.data() + m_nOutgoingSent,
                                      m_strOutgoing.size() - m_nOutgoingSent, count);
        if (result == Stream::kWouldBlock) return;
        if (result == Stream::kFailed) {
            OnFailure(m_pStream->GetError() ? m_pStream->GetError() : kErrorSendDataFailed);
            return;
        }
        m_nOutgoingSent += count;
    }
    SetHttpState(kReadingHead);
    ReadAvailable();
}

bool HttpSourceConnection::MustPause() {
    return m_nHttpState == kReadingBody && SourceConnection::MustPause();
}

SourceConnection::InPlaceRead HttpSourceConnection::ReadInPlace(size_t& budget) {
    if (m_nHttpState != kReadingBody || m_pChunked || m_pDecoder) return kInPlaceUnavailable;
    size_t wanted = kReadBuffer;
    if (m_nBodyRemaining >= 0) wanted = static_cast<size_t>(std::min<int64_t>(m_nBodyRemaining, kReadBuffer));
    char* room = nullptr;
    size_t granted = 0;
    if (!m_pOwner->ReserveData(this, Position(), wanted, room, granted)) return kInPlaceUnavailable;
    if (granted == 0) {
        EndRange();
        return kInPlaceStop;
    }
    size_t count = 0;
    int result = m_pStream->Read(room, granted, count);
    if (result == Stream::kWouldBlock) return kInPlaceStop;
    if (result == Stream::kFailed) {
        OnFailure(m_pStream->GetError() ? m_pStream->GetError() : kErrorReceiveDataFailed);
        return kInPlaceStop;
    }
    if (count == 0) {
        OnEndOfStream();
        return kInPlaceStop;
    }
    auto alive = m_life.Watch();
    m_pOwner->CommitData(this, Position(), count);
    if (alive.expired() || m_nState != kRunning) return kInPlaceStop;
    Account(count);
    budget -= std::min(budget, count);
    if (m_nBodyRemaining >= 0) {
        m_nBodyRemaining -= static_cast<int64_t>(count);
        if (m_nBodyRemaining == 0) {
            EndBody();
            return kInPlaceStop;
        }
    }
    return budget > 0 ? kInPlaceRead : kInPlaceStop;
}

// ---- response ----

bool HttpSourceConnection::OnBytes(const char* data, size_t length) {
    if (m_nHttpState == kReadingHead) {
        size_t used = m_headReader.Feed(std::string_view(data, length));
        if (m_headReader.Failed()) {
            OnFailure(m_headReader.GetError());
            return false;
        }
        if (!m_headReader.Done()) return true;
        if (!OnHead()) return false;
        data += used;
        length -= used;
        if (length == 0) return true;
    }
    return OnBody(data, length);
}

bool HttpSourceConnection::OnHead() {
    if (!m_head.Parse(m_headReader.Head())) {
        OnFailure(kErrorInvalidHttpResponseHead);
        return false;
    }
    CookieStore::Instance().StoreResponse(m_request.m_url, m_head);
    int32_t status = m_head.m_nStatus;
    switch (status / 100) {
    case 1:
    case 2:
        break;
    case 3:
        if (status == 304) {
            OnFailure(kErrorHttpNotModified);
        } else if (!m_head.m_strLocation.empty()) {
            Redirect();
        } else {
            OnFailure(kErrorHttpRedirection3xx);
        }
        return false;
    case 4:
        OnFailure(kErrorHttpClientError4xx);
        return false;
    case 5:
        OnFailure(kErrorHttpServerError5xx);
        return false;
    default:
        OnFailure(kErrorInvalidHttpResponseCode);
        return false;
    }

    bool ranged = m_nStart != 0;
    if (ranged && status != 206) {
        OnFailure(kErrorHttpPartialContentNotSupported);
        return false;
    }
    if (status == 206) {
        // Bytes of another range would land at the wrong offsets of the file.
        if (m_head.m_nRangeFirst != m_nStart || m_head.m_nRangeLast < m_head.m_nRangeFirst) {
            OnFailure(kErrorInvalidServerResponse);
            return false;
        }
        m_pSource->m_nRangeSupport = kRangesSupported;
    }
    if (m_head.m_bChunked) {
        m_pChunked = std::make_unique<ChunkedDecoder>();
        m_nBodyRemaining = -1;
    } else if (status == 206) {
        m_nBodyRemaining = m_head.m_nRangeLast - m_head.m_nRangeFirst + 1;
    } else {
        m_nBodyRemaining = m_head.m_nContentLength;
    }
    ContentDecoder::Coding coding = ContentDecoder::CodingFor(m_request, m_head);
    if (coding != ContentDecoder::kIdentity) {
        m_pDecoder = std::make_unique<ContentDecoder>(coding);
        if (!m_pDecoder->Init()) {
            OnFailure(m_pDecoder->GetError());
            return false;
        }
    }

    m_bHasResponse = true;
    SetHttpState(kReadingBody);
    // The length on the wire of a compressed body is not the file's.
    int64_t length = m_pDecoder ? -1 : m_head.ContentLength();
    if (length >= 0) m_pSource->m_nFileLength = length;
    auto alive = m_life.Watch();
    if (!m_head.m_strDispositionName.empty()) {
        m_pOwner->OnConnectionNameSuggested(this, Utf8ToUtf16(m_head.m_strDispositionName));
        if (alive.expired()) return false;
    }
    m_pOwner->OnConnectionResponse(this, length);
    if (alive.expired() || m_nState != kRunning) return false;
    if (m_nBodyRemaining == 0) {
        EndBody();
        return false;
    }
    return true;
}

bool HttpSourceConnection::OnBody(const char* data, size_t length) {
    if (m_pChunked) {
        m_strDecoded.clear();
        m_pChunked->Feed(std::string_view(data, length), m_strDecoded);
        if (m_pChunked->Failed()) {
            OnFailure(m_pChunked->GetError());
            return false;
        }
        if (!DeliverBody(m_strDecoded.data(), m_strDecoded.size())) return false;
        if (m_pChunked->Done()) {
            EndBody();
            return false;
        }
        return true;
    }
    size_t count = length;
    if (m_nBodyRemaining >= 0) count = static_cast<size_t>(std::min<int64_t>(m_nBodyRemaining, length));
    if (!DeliverBody(data, count)) return false;
    if (m_nBodyRemaining >= 0) {
        m_nBodyRemaining -= static_cast<int64_t>(count);
        if (m_nBodyRemaining == 0) {
            EndBody();
            return false;
        }
    }
    return true;
}

bool HttpSourceConnection::DeliverBody(const char* data, size_t length) {
    if (!m_pDecoder) return Deliver(data, length);
    auto alive = m_life.Watch();
    if (m_pDecoder->Feed(std::string_view(data, length), [this](const char* out, size_t count) {
            return Deliver(out, count);
        }))
        return true;
    if (alive.expired() || !m_pDecoder || !m_pDecoder->Failed()) return false;  // gone, or the range is done
    OnFailure(m_pDecoder->GetError());
    return false;
}

void HttpSourceConnection::EndBody() {
    // A compressed body cut short would otherwise pass for the whole file.
    if (m_pDecoder && !m_pDecoder->Complete()) {
        OnFailure(kErrorZlibInflateFailed);
        return;
    }
    Finish(0);
}

void HttpSourceConnection::OnEndOfStream() {
    bool framed = m_pChunked || m_nBodyRemaining >= 0;
    if (m_nHttpState == kReadingBody && !framed) {
        EndBody();  // no length and no chunks: the close ends the body
        return;
    }
    // A close before the head, or inside a body whose end is known, is a
    // truncation: retried from where it stopped.
    OnFailure(kErrorConnectionClosed);
}

void HttpSourceConnection::Redirect() {
    if (++m_nRedirects > kMaxRedirects) {
        OnFailure(kErrorHttpRedirectExceedMaxTimes);
        return;
    }
    std::string previous = m_pSource->m_current.m_strUrl;
    std::string next = ResolveRedirect(m_request.m_url, m_head.m_strLocation);
    Url parsed;
    if (next.empty() || !parsed.Parse(next)) {
        OnFailure(kErrorInvalidUrl);
        return;
    }
    DebugLog("http %p: redirect %d to %s", static_cast<void*>(this), m_head.m_nStatus, next.c_str());
    m_pSource->m_current.m_strUrl = next;
    m_pSource->m_current.m_strReferer = previous;
    m_pSource->m_nProtocol = UrlSource::ProtocolOf(next);
    auto alive = m_life.Watch();
    std::u16string name = FileNameFromUrl(next);
    if (!name.empty()) {
        m_pOwner->OnConnectionNameSuggested(this, name);
        if (alive.expired()) return;
    }
    if (parsed.m_nScheme != kSchemeHttp && parsed.m_nScheme != kSchemeHttps) {
        // Another protocol: the owner opens a connection of that kind instead.
        SetError(kErrorHttpRedirection3xx);
        Finish(kErrorHttpRedirection3xx);
        return;
    }
    Retry(false);
}

void HttpSourceConnection::OnFailure(int32_t code) {
    if (code == 0) code = kErrorConnectionClosed;
    DebugLog("http %p: error %d in state %d", static_cast<void*>(this), code, m_nHttpState);
    // An unfinished compressed stream is a truncation, even without other framing.
    bool framed = m_pChunked || m_nBodyRemaining >= 0 || (m_pDecoder && !m_pDecoder->Complete());
    if (m_pOwner->KnownFileSize() < 0 && m_nReceived > 0 && !framed) {
        // Size unknown and no framing: what arrived is all there will be.
        Finish(0);
        return;
    }
    HandleError(code);
}

}  // namespace quarvel
