#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "core/network_thread.h"
#include "net/stream.h"

namespace quarvel {

// A stream that tries one transport and, when that one cannot connect (an
// error before it connected, or no connection within a bound), connects
// another in its place. Once either has connected it is the stream: reads,
// writes and notifications pass straight through. For peers that may or
// may not speak a transport, without waiting out its full timeout.
// Engine thread.
class FallbackStream : public Stream, private StreamOwner {
public:
    using Factory = std::function<std::unique_ptr<Stream>()>;

    FallbackStream(NetworkThread* thread, std::unique_ptr<Stream> first, int64_t firstBoundMs, Factory second);
    ~FallbackStream() override;
    FallbackStream(const FallbackStream&) = delete;
    FallbackStream& operator=(const FallbackStream&) = delete;

    int Connect() override;
    int Read(char* buffer, size_t capacity, size_t& count) override;
    int Write(const char* data, size_t length, size_t& count) override;
    void Close() override;
    bool CanSplice() const override { return m_bConnected && m_pCurrent && m_pCurrent->CanSplice(); }
    int Splice(int pipeFd, size_t capacity, size_t& count) override;

    // Whether the second transport is the one in use.
    bool UsedFallback() const { return m_bSwitched; }
    Stream* Current() const { return m_pCurrent.get(); }

private:
    void OnStreamConnected(Stream* stream) override;
    void OnStreamReadable(Stream* stream) override;
    void OnStreamWritable(Stream* stream) override;
    void OnStreamError(Stream* stream, int32_t code) override;
    // The first transport gave up: the second one connects. kOk, or kFailed
    // with the error stored.
    int Switch();

    NetworkThread* m_pThread;
    std::unique_ptr<Stream> m_pCurrent;
    // The first transport after the switch, closed; it may be the caller
    // of the notification that made us switch, so it is kept until we go.
    std::unique_ptr<Stream> m_pRetired;
    int64_t m_nFirstBoundMs;
    Factory m_fnSecond;
    std::unique_ptr<Timer> m_pBound;
    bool m_bConnected = false;
    bool m_bSwitched = false;
    bool m_bClosed = false;
};

}  // namespace quarvel
