#include "url/source_connection.h"

#include <algorithm>
#include <memory>

#include "core/clock.h"
#include "core/engine_settings.h"
#include "core/error_codes.h"

namespace quarvel {

SourceConnection::SourceConnection(NetworkThread* thread, UrlSource* source, SourceConnectionOwner* owner)
    : m_pThread(thread), m_pSource(source), m_pOwner(owner) {}

SourceConnection::~SourceConnection() = default;

char* SourceConnection::SharedReadBuffer() {
    // One per thread: connections of two engine threads (a tracker test, a
    // second engine in one process) must not read into the same bytes.
    thread_local std::unique_ptr<char[]> buffer(new char[kReadBuffer]);
    return buffer.get();
}

bool IsPermanentError(int32_t code) {
    switch (code) {
    case kErrorSocks5AuthFailed:              // the proxy refused the login
    case kErrorProxyServerRejected:           // the proxy refused the tunnel
    case kErrorSslPostConnectionCheckFailed:  // the certificate did not verify
    case kErrorInvalidUrl:
        return true;
    default:
        return false;
    }
}

void SourceConnection::Stop() {
    m_pRetryTimer.reset();
    m_pWatchdog.reset();
    CloseTransport();
    // A handler that stopped us from inside a callback sees it and returns.
    if (m_nState == kRunning || m_nState == kWaiting) m_nState = kFinished;
}

void SourceConnection::BeginAttempt(int64_t position) {
    if (!m_bRetrying) {
        // A new range: what earlier ranges reached says nothing about it.
        m_nAttempts = 0;
        m_nBestPosition = position;
    }
    m_bRetrying = false;
    m_nStart = position;
    m_nReceived = 0;
    m_bHasResponse = false;
    m_bPaused = false;
    m_bConnected = false;
    m_nState = kRunning;
    m_nLastActivity = TickCount();
    if (!m_pWatchdog) m_pWatchdog = std::make_unique<Timer>(m_pThread, 1000, [this] { OnWatchdog(); });
    m_pWatchdog->Start();
}

void SourceConnection::NoteConnected() {
    m_bConnected = true;
    NoteActivity();
}

void SourceConnection::NoteActivity() { m_nLastActivity = TickCount(); }

void SourceConnection::OnWatchdog() {
    int64_t now = TickCount();
    // Waiting for the owner's disk is not the server's silence.
    if (m_nState != kRunning || m_bPaused) {
        m_nLastActivity = now;
        return;
    }
    int64_t limit = int64_t{EngineSettings::Instance().Timeout()} * 1000;
    if (now - m_nLastActivity < limit) return;
    m_pWatchdog->Stop();
    OnFailure(m_bConnected ? kErrorReceiveDataTimeout : kErrorConnectTimeout);
}

void SourceConnection::Resume() {
    if (!m_bPaused) return;
    m_bPaused = false;
    auto alive = m_life.Watch();
    if (!ResumeHeld() || alive.expired() || m_bPaused) return;
    ReadAvailable();
}

void SourceConnection::ReadAvailable() {
    char* buffer = SharedReadBuffer();
    size_t budget = kReadBudget;
    while (budget > 0) {
        Stream* stream = ReadStream();
        if (stream == nullptr) return;
        if (MustPause()) {
            m_bPaused = true;
            return;
        }
        InPlaceRead direct = ReadInPlace(budget);
        if (direct == kInPlaceStop) return;
        if (direct == kInPlaceRead) continue;
        size_t count = 0;
        int result = stream->Read(buffer, kReadBuffer, count);
        if (result == Stream::kWouldBlock) return;
        if (result == Stream::kFailed) {
            OnFailure(stream->GetError() ? stream->GetError() : kErrorReceiveDataFailed);
            return;
        }
        if (count == 0) {
            OnEndOfStream();
            return;
        }
        NoteActivity();
        if (!OnBytes(buffer, count)) return;
        budget -= std::min(budget, count);
    }
    // Budget spent: the transport reports readable again on the next round.
}

void SourceConnection::Retry(bool afterFailure) {
    CloseTransport();
    if (m_pWatchdog) m_pWatchdog->Stop();
    m_nState = kWaiting;
    int64_t delay = 1;
    if (afterFailure) {
        ++m_nAttempts;
        delay = std::max<int64_t>(EngineSettings::Instance().RetryInterval(), m_nRetryAfter) * 1000;
        m_bRetrying = true;
    }
    m_nRetryAfter = 0;
    m_pRetryTimer = std::make_unique<Timer>(m_pThread, delay, [this] {
        m_pRetryTimer->Stop();
        Start(Position());
    });
    m_pRetryTimer->Start();
}

void SourceConnection::HandleError(int32_t code) {
    SetError(code);
    if (code == kErrorHttpPartialContentNotSupported || code == kErrorFtpRestCommandFailed) {
        // Asking again gets the same answer: the source is not split any more.
        m_pSource->m_nRangeSupport = kRangesUnsupported;
        Finish(code);
        return;
    }
    if (IsPermanentError(code)) {
        Finish(code);
        return;
    }
    int32_t limit = m_nRetryLimit >= 0 ? m_nRetryLimit : EngineSettings::Instance().RetryTimes();
    if (m_nAttempts < limit) {
        Retry(true);
        return;
    }
    Finish(code);
}

void SourceConnection::FailPermanently(int32_t code) {
    SetError(code);
    Finish(code);
}

void SourceConnection::Finish(int32_t error) {
    CloseTransport();
    m_pRetryTimer.reset();
    if (m_pWatchdog) m_pWatchdog->Stop();
    m_nState = error == 0 ? kFinished : kFailed;
    m_pOwner->OnConnectionFinished(this, error);
}

bool SourceConnection::Deliver(const char* data, size_t length) {
    if (length == 0) return true;
    auto alive = m_life.Watch();
    size_t taken = m_pOwner->OnConnectionData(this, Position(), data, length);
    if (alive.expired()) return false;
    Account(taken);
    if (taken < length) {
        EndRange();
        return false;
    }
    return true;
}

void SourceConnection::Account(size_t taken) {
    m_nReceived += static_cast<int64_t>(taken);
    m_rate.Add(static_cast<int64_t>(taken));
    // Retries count failures in a row: a connection that keeps making
    // progress over a flaky link is never given up, but one that only
    // fetches the same bytes again is.
    if (Position() > m_nBestPosition) {
        m_nBestPosition = Position();
        m_nAttempts = 0;
    }
}

void SourceConnection::EndRange() {
    CloseTransport();
    if (m_pWatchdog) m_pWatchdog->Stop();
    m_nState = kRangeDone;
    m_pOwner->OnConnectionRangeDone(this);
}

}  // namespace quarvel
