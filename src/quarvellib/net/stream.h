#pragma once
#include <cstddef>
#include <cstdint>

#include "core/error_source.h"

namespace quarvel {

class Stream;

// What a stream's owner hears. Every call comes on the engine thread.
class StreamOwner {
public:
    virtual ~StreamOwner() = default;
    virtual void OnStreamConnected(Stream* stream) = 0;
    virtual void OnStreamReadable(Stream* stream) = 0;
    virtual void OnStreamWritable(Stream* stream) = 0;
    virtual void OnStreamError(Stream* stream, int32_t code) = 0;
};

// A byte stream: TCP, a proxy tunnel, TLS or the rate limiter, each layered
// over another without knowing what is below.
class Stream : public ErrorSource {
public:
    enum Result : int { kOk = 0, kFailed = 1, kWouldBlock = 2 };

    // kOk when the connect started (OnStreamConnected follows), kFailed
    // with the error stored when it failed at once.
    virtual int Connect() = 0;
    // kOk with count > 0 for data, kOk with count 0 at end of stream,
    // kFailed with the error stored, or kWouldBlock (OnStreamReadable follows).
    virtual int Read(char* buffer, size_t capacity, size_t& count) = 0;
    // kOk with count > 0 bytes taken, kFailed, or kWouldBlock (OnStreamWritable follows).
    virtual int Write(const char* data, size_t length, size_t& count) = 0;
    virtual void Close() = 0;
    // Whether Splice can move this stream's received bytes: only a stream
    // that hands on the socket's bytes unchanged (no TLS, no tunnel that
    // may still hold some of them) can.
    virtual bool CanSplice() const { return false; }
    // Moves up to `capacity` received bytes into the pipe `pipeFd` inside
    // the kernel, without copying them through this process; the results
    // are Read's. kWouldBlock also when the pipe has no room left.
    virtual int Splice(int /*pipeFd*/, size_t /*capacity*/, size_t& count) {
        count = 0;
        return kFailed;
    }

    void SetOwner(StreamOwner* owner) { m_pOwner = owner; }
    StreamOwner* Owner() const { return m_pOwner; }

protected:
    void NotifyConnected() {
        if (m_pOwner) m_pOwner->OnStreamConnected(this);
    }
    void NotifyReadable() {
        if (m_pOwner) m_pOwner->OnStreamReadable(this);
    }
    void NotifyWritable() {
        if (m_pOwner) m_pOwner->OnStreamWritable(this);
    }
    void NotifyError(int32_t code) {
        SetError(code);
        if (m_pOwner) m_pOwner->OnStreamError(this, code);
    }

private:
    StreamOwner* m_pOwner = nullptr;
};

}  // namespace quarvel
