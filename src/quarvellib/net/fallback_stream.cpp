/*
 * Connects a first stream and, if it reports an error before connecting or has not connected
 * within the bound, closes it and connects one made by the factory. This object is set as the
 * owner of whichever stream is current, so that stream's notifications arrive here. The bound
 * timer and OnStreamError both lead to Switch, and m_bSwitched keeps either from switching a
 * second time. Reads, writes and splices answer kWouldBlock until the current stream has reported
 * that it connected.
 */
#include "net/fallback_stream.h"

#include "core/error_codes.h"

namespace quarvel {

FallbackStream::FallbackStream(NetworkThread* thread, std::unique_ptr<Stream> first, int64_t firstBoundMs,
                               Factory second)
    : m_pThread(thread), m_pCurrent(std::move(first)), m_nFirstBoundMs(firstBoundMs), m_fnSecond(std::move(second)) {}

FallbackStream::~FallbackStream() {
    // The timer goes first, since its callback holds this.
    m_pBound.reset();
    if (m_pCurrent) m_pCurrent->SetOwner(nullptr);
}

int FallbackStream::Connect() {
    if (!m_pCurrent || m_bClosed) {
        SetError(kErrorConnectServerFail);
        return kFailed;
    }
    m_pCurrent->SetOwner(this);
    // A first stream that fails at once is replaced at once, and a Switch failure is returned to
    // the caller rather than notified.
    if (m_pCurrent->Connect() != kOk) return Switch();
    if (m_nFirstBoundMs > 0) {
        // A bound of 0 or less sets no timer, so only an error from the first stream makes it
        // switch.
        m_pBound = std::make_unique<Timer>(m_pThread, m_nFirstBoundMs, [this] {
            m_pBound->Stop();
            if (m_bConnected || m_bSwitched) return;
            if (Switch() != kOk) NotifyError(GetError());
        });
        m_pBound->Start();
    }
    return kOk;
}

int FallbackStream::Switch() {
    if (m_pBound) m_pBound->Stop();
    m_bSwitched = true;
    if (m_pCurrent) {
        m_pCurrent->SetOwner(nullptr);
        m_pCurrent->Close();
    }
    m_pRetired = std::move(m_pCurrent);
    // A missing factory, or one that returns null, fails with kErrorConnectServerFail.
    m_pCurrent = m_fnSecond ? m_fnSecond() : nullptr;
    if (!m_pCurrent) {
        SetError(kErrorConnectServerFail);
        return kFailed;
    }
    m_pCurrent->SetOwner(this);
    if (m_pCurrent->Connect() != kOk) {
        // When the second stream stores no error code, kErrorConnectServerFail is used.
        SetError(m_pCurrent->GetError() != 0 ? m_pCurrent->GetError() : kErrorConnectServerFail);
        return kFailed;
    }
    return kOk;
}

int FallbackStream::Read(char* buffer, size_t capacity, size_t& count) {
    count = 0;
    if (!m_bConnected || !m_pCurrent) return kWouldBlock;
    int result = m_pCurrent->Read(buffer, capacity, count);
    if (result == kFailed) SetError(m_pCurrent->GetError());
    return result;
}

int FallbackStream::Write(const char* data, size_t length, size_t& count) {
    count = 0;
    if (!m_bConnected || !m_pCurrent) return kWouldBlock;
    int result = m_pCurrent->Write(data, length, count);
    if (result == kFailed) SetError(m_pCurrent->GetError());
    return result;
}

int FallbackStream::Splice(int pipeFd, size_t capacity, size_t& count) {
    count = 0;
    if (!m_bConnected || !m_pCurrent) return kWouldBlock;
    int result = m_pCurrent->Splice(pipeFd, capacity, count);
    if (result == kFailed) SetError(m_pCurrent->GetError());
    return result;
}

void FallbackStream::Close() {
    m_bClosed = true;
    m_pBound.reset();
    if (m_pCurrent) m_pCurrent->Close();
}

void FallbackStream::OnStreamConnected(Stream* stream) {
    // Notifications from the retired stream are dropped here.
    if (stream != m_pCurrent.get()) return;
    if (m_pBound) m_pBound->Stop();
    m_bConnected = true;
    NotifyConnected();
}

void FallbackStream::OnStreamReadable(Stream* stream) {
    if (stream == m_pCurrent.get() && m_bConnected) NotifyReadable();
}

void FallbackStream::OnStreamWritable(Stream* stream) {
    if (stream == m_pCurrent.get() && m_bConnected) NotifyWritable();
}

void FallbackStream::OnStreamError(Stream* stream, int32_t code) {
    if (stream != m_pCurrent.get()) return;
    // An error before connecting, with no switch yet and no Close, moves to the second transport;
    // any later error is passed on unchanged.
    if (!m_bConnected && !m_bSwitched && !m_bClosed) {
        if (Switch() != kOk) NotifyError(GetError());
        return;
    }
    NotifyError(code);
}

}  // namespace quarvel
