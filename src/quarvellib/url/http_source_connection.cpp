#include "url/http_source_connection.h"

#include <algorithm>
#include <charconv>

#include "core/base64.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/engine_settings.h"
#include "core/error_codes.h"
#include "text/text.h"
#include "net/network_settings.h"
#include "url/cookie.h"
#include "url/cookie_store.h"
#include "url/digest_header.h"
#include "url/url.h"

namespace quarvel {

namespace {

std::string HostHeader(const Url& url) {
    std::string host = url.m_strHost.find(':') != std::string::npos ? "[" + url.m_strHost + "]" : url.m_strHost;
    if (url.m_nPort != DefaultPort(url.m_nScheme)) host += ":" + std::to_string(url.m_nPort);
    return host;
}

}  // namespace

int64_t HttpSourceConnection::RetryAfterSeconds() const {
    std::string value(TrimWhitespace(m_head.Header("Retry-After")));
    if (value.empty()) return 0;
    int64_t seconds = -1;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec != std::errc() || end != value.data() + value.size()) {
        int64_t when = ParseCookieDate(value);
        seconds = when < 0 ? 0 : when - UnixTime();
    }
    // A server may not park the download for longer than an hour.
    return std::clamp<int64_t>(seconds, 0, kMaxRetryAfter);
}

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
    // What the user gave for the URL they entered (login, cookie, their own
    // Authorization or Cookie header) goes only to that URL's origin, as
    // browsers do: a redirect elsewhere must not carry it, least of all
    // from https to plain http.
    Url original;
    bool sameOrigin = original.Parse(m_pSource->m_original.m_strUrl) && SameOrigin(original, url);

    request.SetHeader("Host", HostHeader(url));
    request.SetHeader("Accept", "*/*");
    if (position != 0) request.SetHeader("Range", "bytes=" + std::to_string(position) + "-");
    std::string referer = RefererFor(source.m_strReferer, url);
    if (!referer.empty()) request.SetHeader("Referer", referer);
    // Proxy credentials go only to the proxy that reads this request; a
    // direct or tunnelled request would hand them to the origin server.
    if (viaHttpProxy && (!proxy.m_strUser.empty() || !proxy.m_strPassword.empty()))
        request.SetHeader("Proxy-Authorization",
                          "Basic " + Base64Encode(proxy.m_strUser + ":" + proxy.m_strPassword));
    // Credentials in the URL itself count when the source has none of its own.
    std::string user, password;
    if (sameOrigin) user = source.m_strUserName, password = source.m_strPassword;
    if (user.empty() && password.empty()) user = url.m_strUserName, password = url.m_strPassword;
    if (!user.empty() || !password.empty()) request.SetHeader("Authorization", "Basic " + Base64Encode(user + ":" + password));
    std::string cookies;
    if (sameOrigin && !source.m_strCookie.empty()) {
        request.SetHeader("Cookie", source.m_strCookie);
    } else if (CookieStore::Instance().CookiesFor(url.m_strUrl, cookies)) {
        request.SetHeader("Cookie", cookies);
    }
    if (!source.m_strPostData.empty())
        request.SetHeader("Content-Length", std::to_string(source.m_strPostData.size()));
    request.SetHeader("Connection", "close");
    std::string agent = EngineSettings::Instance().UserAgent();
    if (!agent.empty()) request.SetHeader("User-Agent", agent);
    for (const auto& [name, value] : source.m_mapHeaders) {
        bool secret = HeaderNameEquals(name, "Authorization") || HeaderNameEquals(name, "Cookie") ||
                      HeaderNameEquals(name, "Proxy-Authorization");
        if (secret && !sameOrigin) continue;
        request.SetHeader(name, value);
    }

    m_request = std::move(request);
    m_strOutgoing = m_request.Serialize();
    if (m_request.m_nMethod == 1) m_strOutgoing += source.m_strPostData;
    m_nOutgoingSent = 0;
    return true;
}

void HttpSourceConnection::Start(int64_t position) {
    CloseTransport();
    BeginAttempt(position);
    m_headReader.Reset();
    m_head = HttpResponseHead();
    m_pChunked.reset();
    m_pDecoder.reset();
    m_nBodyRemaining = -1;
    m_bSplice = false;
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
                                                         override, m_pOwner->TaskLimits());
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
    NoteConnected();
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
        NoteActivity();
    }
    SetHttpState(kReadingHead);
    ReadAvailable();
}

bool HttpSourceConnection::MustPause() {
    return m_nHttpState == kReadingBody && SourceConnection::MustPause();
}

SourceConnection::InPlaceRead HttpSourceConnection::ReadInPlace(size_t& budget) {
    if (m_nHttpState != kReadingBody || m_pChunked || m_pDecoder) return kInPlaceUnavailable;
    if (m_bSplice) {
        InPlaceRead spliced = SpliceBody(budget);
        if (spliced != kInPlaceUnavailable) return spliced;
        // No pipe to be had now: this read goes through the cache's memory.
    }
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
    NoteActivity();
    auto alive = m_life.Watch();
    m_pOwner->CommitData(this, Position(), count);
    if (alive.expired() || m_nState != kRunning) return kInPlaceStop;
    return BodyTaken(count, budget);
}

SourceConnection::InPlaceRead HttpSourceConnection::SpliceBody(size_t& budget) {
    size_t wanted = kSpliceChunk;
    if (m_nBodyRemaining >= 0) wanted = static_cast<size_t>(std::min<int64_t>(m_nBodyRemaining, kSpliceChunk));
    size_t moved = 0;
    auto alive = m_life.Watch();
    SourceConnectionOwner::SpliceResult result = m_pOwner->SpliceData(this, Position(), wanted, *m_pStream, moved);
    if (alive.expired()) return kInPlaceStop;
    switch (result) {
    case SourceConnectionOwner::kSpliceUnavailable:
        return kInPlaceUnavailable;
    case SourceConnectionOwner::kSpliceRangeDone:
        EndRange();
        return kInPlaceStop;
    case SourceConnectionOwner::kSpliceWouldBlock:
        return kInPlaceStop;
    case SourceConnectionOwner::kSpliceFailed:
        OnFailure(m_pStream->GetError() ? m_pStream->GetError() : kErrorReceiveDataFailed);
        return kInPlaceStop;
    case SourceConnectionOwner::kSpliceEnd:
        OnEndOfStream();
        return kInPlaceStop;
    case SourceConnectionOwner::kSpliceMoved:
        break;
    }
    NoteActivity();
    if (m_nState != kRunning) return kInPlaceStop;
    return BodyTaken(moved, budget);
}

SourceConnection::InPlaceRead HttpSourceConnection::BodyTaken(size_t count, size_t& budget) {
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
    while (m_nHttpState == kReadingHead) {
        size_t used = m_headReader.Feed(std::string_view(data, length));
        if (m_headReader.Failed()) {
            OnFailure(m_headReader.GetError());
            return false;
        }
        if (!m_headReader.Done()) return true;
        data += used;
        length -= used;
        if (!OnHead()) return false;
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
    if (m_head.IsInterim()) {
        // 100 Continue, 103 Early Hints...: the real head follows. A switch
        // of protocols is nothing a download can use.
        if (status == 101) {
            OnFailure(kErrorInvalidHttpResponseCode);
            return false;
        }
        m_headReader.Reset();
        return true;
    }
    switch (status / 100) {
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
        // Only a time-out or a rate limit may end differently next time;
        // asking again for a missing file, or with a login that was just
        // refused, would only hammer the server (and may lock the account).
        if (status == 416 && m_head.m_nRangeTotal >= 0 && m_head.m_nRangeFirst < 0) {
            // The range lies past the end of the file the server has now:
            // a file that changed size is the owner's to judge.
            auto alive = m_life.Watch();
            m_pOwner->OnConnectionResponse(this, m_head.m_nRangeTotal);
            if (alive.expired() || m_nState != kRunning) return false;
        }
        if (status == 408 || status == 429) {
            SetRetryAfter(RetryAfterSeconds());
            OnFailure(kErrorHttpClientError4xx);
        } else {
            FailPermanently(kErrorHttpClientError4xx);
        }
        return false;
    case 5:
        if (status == 503) SetRetryAfter(RetryAfterSeconds());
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
    // Transfer-Encoding wins over Content-Length (RFC 9112 section 6.3);
    // a coding other than chunked last leaves the end to the close.
    if (m_head.m_bChunked) {
        m_pChunked = std::make_unique<ChunkedDecoder>();
        m_nBodyRemaining = -1;
    } else if (m_head.m_bTransferCoded) {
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
    // A body the connection need not see (no chunks, no content coding, no
    // TLS or tunnel) goes from the socket to the file inside the kernel.
    m_bSplice = !m_pChunked && !m_pDecoder && m_pStream->CanSplice();
    if (m_bSplice) DebugLog("http %p: body moves to the file inside the kernel", static_cast<void*>(this));
    SetHttpState(kReadingBody);
    // The length on the wire of a compressed body is not the file's.
    int64_t length = m_pDecoder ? -1 : m_head.ContentLength();
    if (length >= 0) m_pSource->m_nFileLength = length;
    auto alive = m_life.Watch();
    if (!m_head.m_strDispositionName.empty()) {
        m_pOwner->OnConnectionNameSuggested(this, Utf8ToUtf16(m_head.m_strDispositionName));
        if (alive.expired()) return false;
    }
    // The server's word on the digest is only a default: the owner keeps
    // one the user gave, and a field that does not parse is no digest.
    if (std::optional<ExpectedChecksum> digest = ResponseDigest(m_head)) {
        m_pOwner->OnConnectionDigest(this, *digest);
        if (alive.expired() || m_nState != kRunning) return false;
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
    if (m_nBodyRemaining >= 0) {
        count = static_cast<size_t>(std::min<int64_t>(m_nBodyRemaining, length));
        // Counted before delivery: a paused decoder holds on to what it took.
        m_nBodyRemaining -= static_cast<int64_t>(count);
    }
    if (!DeliverBody(data, count)) return false;
    if (m_nBodyRemaining == 0) {
        EndBody();
        return false;
    }
    return true;
}

bool HttpSourceConnection::DeliverBody(const char* data, size_t length) {
    if (!m_pDecoder) return Deliver(data, length);
    return Decode(std::string_view(data, length));
}

bool HttpSourceConnection::Decode(std::string_view input) {
    auto sink = [this](const char* out, size_t count) { return Deliver(out, count); };
    auto mayProduce = [this] { return m_pOwner->CanAcceptData(); };
    switch (m_pDecoder->Feed(input, sink, mayProduce)) {
    case ContentDecoder::kFed:
        return true;
    case ContentDecoder::kHeld:
        // The cache is full: read nothing more until the held input is out.
        m_bPaused = true;
        return false;
    case ContentDecoder::kStopped:
        return false;  // gone, or the range is done
    case ContentDecoder::kFailed:
        break;
    }
    OnFailure(m_pDecoder->GetError());
    return false;
}

bool HttpSourceConnection::ResumeHeld() {
    if (!m_pDecoder || !m_pDecoder->HasHeld()) return true;
    if (!Decode({})) return false;
    if (m_nBodyRemaining == 0 || (m_pChunked && m_pChunked->Done())) {
        EndBody();
        return false;
    }
    return true;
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
    if (m_pDecoder && m_nReceived > 0 && !IsPermanentError(code)) {
        // A compressed body cannot resume at an offset of its decoded bytes
        // (a range counts in the compressed ones): the owner starts over
        // from byte zero, as for a server without ranges.
        SetError(code);
        m_pSource->m_nRangeSupport = kRangesUnsupported;
        Finish(kErrorHttpPartialContentNotSupported);
        return;
    }
    HandleError(code);
}

}  // namespace quarvel
