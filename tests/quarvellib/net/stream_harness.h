#pragma once
#include <functional>
#include <memory>
#include <string>

#include "core/network_thread.h"
#include "core/thread.h"
#include "net/stream.h"

namespace pellago::test {

// Drives one stream on an engine thread of its own, as a protocol layer
// would: connect, write `request` once connected, then read until the end
// of the stream or an error. Reads happen only when the stream reports
// readable, at most `readsPerReport` of `readSize` bytes each, so a layer
// that keeps bytes without reporting them makes the run time out.
class StreamRun : private quarvel::StreamOwner {
public:
    using Factory = std::function<std::unique_ptr<quarvel::Stream>(quarvel::NetworkThread*)>;

    size_t m_nReadSize = 64 * 1024;
    int m_nReadsPerReport = 1000;

    StreamRun() : m_control((m_thread.Start(), &m_thread)) {}
    ~StreamRun() override {
        m_control.RunSync([this] { m_pStream.reset(); });
        m_thread.Stop();
    }

    // 0 at the end of the stream, the stream's error code, or -1 on time-out.
    int32_t Run(const Factory& make, const std::string& request = "", int timeoutMs = 15000) {
        m_strRequest = request;
        m_control.RunSync([&] {
            m_pStream = make(&m_thread);
            m_pStream->SetOwner(this);
            if (m_pStream->Connect() != quarvel::Stream::kOk) Finish(m_pStream->GetError());
        });
        if (!m_done.WaitFor(timeoutMs)) return -1;
        return m_nResult;
    }

    bool m_bConnected = false;
    bool m_bReadableBeforeConnected = false;
    std::string m_strReceived;

private:
    void Finish(int32_t code) {
        if (m_bFinished) return;
        m_bFinished = true;
        m_nResult = code;
        m_done.Set();
    }

    void OnStreamConnected(quarvel::Stream*) override {
        m_bConnected = true;
        WriteMore();
    }
    void OnStreamWritable(quarvel::Stream*) override { WriteMore(); }
    void OnStreamError(quarvel::Stream*, int32_t code) override { Finish(code); }

    void OnStreamReadable(quarvel::Stream*) override {
        if (!m_bConnected) {
            m_bReadableBeforeConnected = true;
            return;
        }
        std::string buffer(m_nReadSize, '\0');
        for (int i = 0; i < m_nReadsPerReport && !m_bFinished; ++i) {
            size_t count = 0;
            int result = m_pStream->Read(buffer.data(), buffer.size(), count);
            if (result == quarvel::Stream::kWouldBlock) return;
            if (result == quarvel::Stream::kFailed) return Finish(m_pStream->GetError());
            if (count == 0) return Finish(0);
            m_strReceived.append(buffer, 0, count);
        }
    }

    void WriteMore() {
        while (m_nSent < m_strRequest.size() && !m_bFinished) {
            size_t count = 0;
            int result = m_pStream->Write(m_strRequest.data() + m_nSent, m_strRequest.size() - m_nSent, count);
            if (result == quarvel::Stream::kWouldBlock) return;
            if (result == quarvel::Stream::kFailed) return Finish(m_pStream->GetError());
            m_nSent += count;
        }
    }

    quarvel::NetworkThread m_thread;
    quarvel::ClosureTarget m_control;
    std::unique_ptr<quarvel::Stream> m_pStream;
    std::string m_strRequest;
    size_t m_nSent = 0;
    bool m_bFinished = false;
    int32_t m_nResult = -1;
    quarvel::Win32Event m_done;
};

}  // namespace pellago::test
