#include "url/source_connection.h"

#include <algorithm>

#include "core/engine_settings.h"
#include "core/error_codes.h"

namespace quarvel {

SourceConnection::SourceConnection(NetworkThread* thread, UrlSource* source, SourceConnectionOwner* owner)
    : m_pThread(thread), m_pSource(source), m_pOwner(owner) {}

SourceConnection::~SourceConnection() = default;

char* SourceConnection::SharedReadBuffer() {
    static char* buffer = new char[kReadBuffer];
    return buffer;
}

void SourceConnection::Stop() {
    m_pRetryTimer.reset();
    CloseTransport();
}

void SourceConnection::Resume() {
    if (!m_bPaused) return;
    m_bPaused = false;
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
        if (!OnBytes(buffer, count)) return;
        budget -= std::min(budget, count);
    }
    // Budget spent: the transport reports readable again on the next round.
}

void SourceConnection::Retry(bool afterFailure) {
    CloseTransport();
    m_nState = kWaiting;
    int64_t delay = 1;
    if (afterFailure) {
        ++m_nAttempts;
        delay = int64_t{EngineSettings::Instance().RetryInterval()} * 1000;
    }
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
    if (m_nAttempts < EngineSettings::Instance().RetryTimes()) {
        Retry(true);
        return;
    }
    Finish(code);
}

void SourceConnection::Finish(int32_t error) {
    CloseTransport();
    m_pRetryTimer.reset();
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
    // progress over a flaky link is never given up.
    if (taken > 0) m_nAttempts = 0;
}

void SourceConnection::EndRange() {
    CloseTransport();
    m_nState = kRangeDone;
    m_pOwner->OnConnectionRangeDone(this);
}

}  // namespace quarvel
