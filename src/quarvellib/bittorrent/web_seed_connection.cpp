#include "bittorrent/web_seed_connection.h"

#include <algorithm>

#include "bittorrent/peer_connection.h"
#include "bittorrent/torrent_core.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/error_codes.h"
#include "url/http_source_connection.h"
#include "url/source_connection_factory.h"

namespace quarvel {

WebSeedConnection::WebSeedConnection(NetworkThread* thread, PeerConnectionHost* host, WebSeedSource* source)
    : m_pThread(thread), m_pHost(host), m_pSource(source) {}

WebSeedConnection::~WebSeedConnection() { StopFetch(); }

void WebSeedConnection::Connect() {
    if (m_nState != kIdle) return;
    m_nState = kConnecting;
    m_pPollTimer = std::make_unique<Timer>(m_pThread, 1000, [this] { Poll(); });
    m_pPollTimer->Start();
    Poll();
}

void WebSeedConnection::CloseForGood(int32_t code) {
    if (m_nState == kClosed) return;
    m_nLastError = code;
    m_nState = kClosed;
    m_pSource->m_bUsable = false;
    m_pPollTimer.reset();
    StopFetch();
    m_vecOutstanding.clear();
    m_strBlock.clear();
}

void WebSeedConnection::StopFetch() {
    if (m_pFetch) m_pFetch->Stop();
    m_pFetch.reset();
    m_nPosition = -1;
}

int64_t WebSeedConnection::OutstandingEnd() const {
    if (!m_vecOutstanding.empty()) return m_vecOutstanding.back().m_nOffset + m_vecOutstanding.back().m_nLength;
    return m_nPosition;
}

void WebSeedConnection::Poll() {
    if (m_nState == kClosed || m_nState == kIdle) return;
    if (m_pFetch) {
        Fill();
        return;
    }
    if (TickCount() < m_nRetryAt || m_nWriteBacklog >= kMaxWriteBacklog) return;
    m_strBlock.clear();
    Fill();
    if (!m_vecOutstanding.empty()) StartFetch(m_vecOutstanding.front().m_nOffset);
}

void WebSeedConnection::Fill() {
    PiecePicker* picker = m_pHost->Picker();
    if (picker == nullptr) return;
    std::vector<ByteRange> picked;
    int64_t outstanding = 0;
    for (const ByteRange& range : m_vecOutstanding) outstanding += range.m_nLength;
    while (outstanding < kWindow) {
        int64_t next = OutstandingEnd();
        picked.clear();
        if (!picker->Pick(*this, picked, 1, next) || picked.empty()) break;
        // One request per range at a time: a block already asked for here
        // would only be fetched twice.
        if (std::find(m_vecOutstanding.begin(), m_vecOutstanding.end(), picked.front()) != m_vecOutstanding.end())
            break;
        m_vecOutstanding.push_back(picked.front());
        outstanding += picked.front().m_nLength;
        // A block elsewhere waits for the current request to end.
        if (next >= 0 && picked.front().m_nOffset != next) break;
    }
}

void WebSeedConnection::StartFetch(int64_t offset) {
    StopFetch();
    m_nFile = m_pSource->FileAt(offset);
    const WebSeedFile& file = m_pSource->Files()[m_nFile];
    m_url = UrlSource();
    m_url.m_original.m_strUrl = m_pSource->FileUrl(m_nFile);
    m_url.m_current = m_url.m_original;
    m_url.m_nProtocol = UrlSource::ProtocolOf(m_url.m_original.m_strUrl);
    m_url.m_nFileLength = file.m_nLength;
    m_pFetch = CreateSourceConnection(m_pThread, &m_url, this);
    if (!m_pFetch) {
        CloseForGood(kErrorInvalidUrl);
        return;
    }
    // Failures are counted here, where the next try may start elsewhere.
    m_pFetch->SetRetryLimit(0);
    m_nPosition = offset;
    m_bFetchTookData = false;
    m_pFetch->Start(offset - file.m_nStart);
}

std::shared_ptr<TaskRateLimits> WebSeedConnection::TaskLimits() { return m_pHost->TaskLimits(); }

int64_t WebSeedConnection::KnownFileSize() { return m_pSource->Files()[m_nFile].m_nLength; }

void WebSeedConnection::OnConnectionResponse(SourceConnection*, int64_t length) {
    m_pSource->ConfirmLayout();
    // Another file under that URL would put wrong bytes in every piece.
    if (length >= 0 && length != m_pSource->Files()[m_nFile].m_nLength) {
        DebugLog("web seed %s: length %lld, expected %lld", m_url.m_original.m_strUrl.c_str(),
                 static_cast<long long>(length), static_cast<long long>(m_pSource->Files()[m_nFile].m_nLength));
        CloseForGood(kErrorFileSizeNotMatch);
        return;
    }
    if (m_nState == kConnecting) m_nState = kEstablished;
}

size_t WebSeedConnection::OnConnectionData(SourceConnection*, int64_t offset, const char* data, size_t length) {
    const WebSeedFile& file = m_pSource->Files()[m_nFile];
    if (file.m_nStart + offset != m_nPosition) return 0;
    size_t taken = 0;
    while (taken < length && !m_vecOutstanding.empty()) {
        const ByteRange front = m_vecOutstanding.front();
        // The request went past what is still wanted here: end it.
        if (front.m_nOffset + static_cast<int64_t>(m_strBlock.size()) != m_nPosition) break;
        size_t room = static_cast<size_t>(front.m_nLength) - m_strBlock.size();
        size_t part = std::min(room, length - taken);
        m_strBlock.append(data + taken, part);
        taken += part;
        m_nPosition += static_cast<int64_t>(part);
        m_bFetchTookData = true;
        if (m_strBlock.size() < static_cast<size_t>(front.m_nLength)) continue;
        m_vecOutstanding.erase(m_vecOutstanding.begin());
        m_nFailures = 0;
        m_nRefusals = 0;
        m_nDownloaded += front.m_nLength;
        m_rate.Add(front.m_nLength);
        m_nPeakRate = std::max(m_nPeakRate, m_rate.Rate());
        m_nWriteBacklog += front.m_nLength;
        auto alive = m_life.Watch();
        int64_t blockLength = front.m_nLength;
        bool queued = m_pHost->Core().WriteBlock(front.m_nOffset, std::move(m_strBlock), ContributorId(*m_pSource),
                                                 [this, alive, blockLength](int32_t) {
                                                     if (!alive.expired()) OnWriteDone(blockLength);
                                                 });
        if (!queued) m_nWriteBacklog -= front.m_nLength;  // a peer was first
        m_strBlock.clear();
        Fill();
    }
    return taken;
}

void WebSeedConnection::OnWriteDone(int64_t length) {
    m_nWriteBacklog -= length;
    if (m_pFetch && CanAcceptData()) m_pFetch->Resume();
}

void WebSeedConnection::OnConnectionRangeDone(SourceConnection*) {
    bool tookData = m_bFetchTookData;
    StopFetch();
    if (m_nState == kClosed) return;
    // A request that ended before a byte was of use: asking again at once
    // would only repeat it, as fast as the server answers.
    if (!tookData) return Failed(kErrorInvalidServerResponse);
    Fill();
    if (!m_vecOutstanding.empty()) StartFetch(m_vecOutstanding.front().m_nOffset);
}

void WebSeedConnection::OnConnectionFinished(SourceConnection*, int32_t error) {
    const WebSeedFile& file = m_pSource->Files()[m_nFile];
    bool atFileEnd = m_nPosition == file.m_nStart + file.m_nLength;
    if (error == 0 && atFileEnd) {
        // A multi-file seed goes on with the next file.
        StopFetch();
        Fill();
        int64_t next = file.m_nStart + file.m_nLength;  // a block spanning the files goes on there
        if (!m_vecOutstanding.empty()) StartFetch(m_strBlock.empty() ? m_vecOutstanding.front().m_nOffset : next);
        return;
    }
    if (error != 0 && IsNotFound(error) && m_pSource->FallBackToPlainLayout()) {
        // Not below the torrent's name: the files lie straight below the base.
        DebugLog("web seed %s: files not below the torrent's name", m_pSource->Url().c_str());
        int64_t from = m_nPosition;
        StopFetch();
        StartFetch(from);
        return;
    }
    Failed(error != 0 ? error : kErrorConnectionClosed);
}

void WebSeedConnection::Failed(int32_t code) {
    m_nLastError = code;
    // What was asked goes back to the picker; a partial block is dropped.
    m_vecOutstanding.clear();
    m_strBlock.clear();
    ++m_nFailures;
    DebugLog("web seed %s: failure %d (%d)", m_pSource->Url().c_str(), m_nFailures, code);
    // A refusal (a missing file, a login) is final after a few tries; a
    // server that is down, slow or overloaded may come back, and is asked
    // less and less often meanwhile.
    if (IsRefusal(code)) ++m_nRefusals;
    StopFetch();
    if (IsPermanentError(code) || m_nRefusals > m_pSource->m_nAttemptLimit) {
        CloseForGood(code);
        return;
    }
    m_nRetryAt = TickCount() + BackOffMs(m_pSource->m_nRetryDelayMs, m_nFailures);
}

bool WebSeedConnection::IsNotFound(int32_t code) const {
    if (auto* http = dynamic_cast<const HttpSourceConnection*>(m_pFetch.get()))
        return http->Response().m_nStatus == 404;
    // An FTP server's 550 on the way to the file.
    return m_pFetch != nullptr && (code == kErrorFtpCwdCommandFailed || code == kErrorFtpSizeCommandFailed ||
                                   code == kErrorFtpRetrCommandFailed);
}

bool WebSeedConnection::IsRefusal(int32_t code) const {
    if (auto* http = dynamic_cast<const HttpSourceConnection*>(m_pFetch.get())) {
        int32_t status = http->Response().m_nStatus;
        return code == kErrorHttpClientError4xx && status != 408 && status != 429;
    }
    return IsNotFound(code) || code == kErrorFtpUserCommandFailed || code == kErrorFtpPassCommandFailed;
}

int64_t WebSeedConnection::BackOffMs(int64_t base, int32_t failures) {
    int64_t delay = std::max<int64_t>(base, 1);
    for (int32_t i = 1; i < failures && delay < kMaxBackOffMs; ++i) delay *= 2;
    return std::min(delay, kMaxBackOffMs);
}

}  // namespace quarvel
