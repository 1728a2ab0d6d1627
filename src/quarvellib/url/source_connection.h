#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "core/content_hash.h"
#include "core/error_source.h"
#include "core/life_token.h"
#include "core/network_thread.h"
#include "core/rate_meter.h"
#include "net/rate_limiter.h"
#include "net/stream.h"
#include "url/url_source.h"

namespace quarvel {

class SourceConnection;

// What a source connection tells the download that owns it. Every call is
// on the engine thread; the owner may destroy the connection in any of them.
class SourceConnectionOwner {
public:
    virtual ~SourceConnectionOwner() = default;
    // A response was accepted; `length` is the file length it reported, -1 if none.
    virtual void OnConnectionResponse(SourceConnection* connection, int64_t length) = 0;
    // Body bytes at their file offset. Returns how many the owner took:
    // fewer than offered ends the connection's range (OnConnectionRangeDone follows).
    virtual size_t OnConnectionData(SourceConnection* connection, int64_t offset, const char* data,
                                    size_t length) = 0;
    virtual void OnConnectionRangeDone(SourceConnection* connection) = 0;
    // Room to receive body bytes at `offset` in place, sparing a copy: up to
    // `granted` (at most `wanted`) bytes at `room`; `granted` 0 ends the
    // range. False when the owner takes data only through OnConnectionData.
    virtual bool ReserveData(SourceConnection*, int64_t, size_t, char*&, size_t&) { return false; }
    // `length` bytes were received into the room ReserveData gave.
    virtual void CommitData(SourceConnection*, int64_t, size_t) {}
    enum SpliceResult {
        kSpliceUnavailable,  // not here: ReserveData or OnConnectionData take the bytes
        kSpliceRangeDone,    // nothing more is taken at this offset
        kSpliceMoved,
        kSpliceWouldBlock,
        kSpliceEnd,          // the stream ended
        kSpliceFailed,       // the stream's error says why
    };
    // Moves up to `wanted` body bytes at `offset` from `from` into the file
    // without copying them through this process; `moved` says how many.
    virtual SpliceResult SpliceData(SourceConnection*, int64_t, size_t, Stream&, size_t& moved) {
        moved = 0;
        return kSpliceUnavailable;
    }
    virtual void OnConnectionNameSuggested(SourceConnection* connection, const std::u16string& name) = 0;
    // The response states the whole file's digest (before OnConnectionResponse).
    virtual void OnConnectionDigest(SourceConnection*, const ExpectedChecksum&) {}
    // The body ended normally (0) or the connection gave up with an error.
    virtual void OnConnectionFinished(SourceConnection* connection, int32_t error) = 0;
    // False while the write cache is full: connections stop reading until Resume.
    virtual bool CanAcceptData() = 0;
    virtual int64_t KnownFileSize() = 0;
    // The limits of the task the connection works for, which its streams
    // keep to beside the global ones; null for the global ones alone.
    virtual std::shared_ptr<TaskRateLimits> TaskLimits() { return nullptr; }
};

// One connection of a URL download to one source. It fetches sequentially
// from a start position and survives its own failed attempts: each failure
// is retried after the retry interval until the retry count is used up.
class SourceConnection : public ErrorSource {
public:
    enum State : int32_t { kWaiting = 1, kRunning = 2, kRangeDone = 3, kFinished = 4, kFailed = 5 };

    SourceConnection(NetworkThread* thread, UrlSource* source, SourceConnectionOwner* owner);
    ~SourceConnection() override;

    // Fetches from `position` on, with a new request.
    virtual void Start(int64_t position) = 0;
    // Closes the transport and cancels a pending retry.
    virtual void Stop();
    // Reading paused because the owner could not take data: go on.
    void Resume();
    // Failed attempts retried before giving up; -1 (the default) follows
    // the retry-times setting. A tracker client retries on its own schedule.
    void SetRetryLimit(int32_t attempts) { m_nRetryLimit = attempts; }

    UrlSource* Source() const { return m_pSource; }
    int32_t State() const { return m_nState; }
    int64_t StartPosition() const { return m_nStart; }
    // The next byte this connection will deliver.
    int64_t Position() const { return m_nStart + m_nReceived; }
    int64_t Received() const { return m_nReceived; }
    int32_t Attempts() const { return m_nAttempts; }
    bool HasResponse() const { return m_bHasResponse; }
    int64_t Speed() { return m_rate.Rate(); }

protected:
    static constexpr size_t kReadBuffer = 256 * 1024;
    // Bytes one connection may read per readiness report, so that one fast
    // connection cannot hold the engine thread.
    static constexpr size_t kReadBudget = 4 * 1024 * 1024;
    // One read buffer for every connection of a thread: the data is handed
    // on before the next read.
    static char* SharedReadBuffer();

    // The read loop HTTP and FTP share: reads the stream ReadStream names
    // while it has bytes, the owner takes data and the budget lasts, and
    // hands what arrives to the hooks below.
    void ReadAvailable();
    // The stream body bytes come from; null when there is none.
    virtual Stream* ReadStream() = 0;
    // Whether reading must wait for Resume (the owner's cache is full).
    virtual bool MustPause() { return !m_pOwner->CanAcceptData(); }
    enum InPlaceRead { kInPlaceUnavailable, kInPlaceRead, kInPlaceStop };
    // A chance to read straight into the owner's cache, sparing a copy.
    virtual InPlaceRead ReadInPlace(size_t&) { return kInPlaceUnavailable; }
    // Bytes read; false when the connection stopped or was destroyed.
    virtual bool OnBytes(const char* data, size_t length) = 0;
    virtual void OnEndOfStream() = 0;
    virtual void OnFailure(int32_t code) = 0;
    // On Resume, before reading more: hands on what was held back while
    // paused; false when the connection stopped or ended meanwhile.
    virtual bool ResumeHeld() { return true; }

    // Every attempt begins here: position, counters and the watchdog that
    // turns a silent peer into a time-out.
    void BeginAttempt(int64_t position);
    // The transport is up, proxy and TLS handshakes included: from now on
    // silence is a receive time-out, no longer a connect time-out.
    void NoteConnected();
    // Bytes moved either way: the idle clock starts again.
    void NoteActivity();
    // The server asked to wait this long before the next attempt (Retry-After).
    void SetRetryAfter(int64_t seconds) { m_nRetryAfter = seconds; }

    // Closes the transport; with afterFailure counts the attempt and waits
    // the retry interval, otherwise starts again at once.
    void Retry(bool afterFailure);
    virtual void CloseTransport() = 0;
    // The shared end of an error: retry, or give up and tell the owner.
    // Answers that asking again cannot change (a refused login, a failed
    // certificate check) end the connection at once.
    void HandleError(int32_t code);
    // Ends the connection with `code`, no retry: the server's answer is final.
    void FailPermanently(int32_t code);
    void Finish(int32_t error);
    // Hands body bytes to the owner; false when the connection must stop
    // (range done, or it was destroyed).
    bool Deliver(const char* data, size_t length);
    // Counts bytes the owner took (through either path).
    void Account(size_t taken);
    // Ends this connection's range and asks the owner for the next one.
    void EndRange();

    NetworkThread* m_pThread;
    UrlSource* m_pSource;
    SourceConnectionOwner* m_pOwner;
    int32_t m_nState = kWaiting;
    int32_t m_nAttempts = 0;
    int64_t m_nStart = 0;
    int64_t m_nReceived = 0;
    bool m_bHasResponse = false;
    bool m_bPaused = false;
    RateMeter m_rate;
    std::unique_ptr<Timer> m_pRetryTimer;
    LifeToken m_life;

private:
    void OnWatchdog();

    std::unique_ptr<Timer> m_pWatchdog;
    int64_t m_nLastActivity = 0;  // tick of the last progress of this attempt
    bool m_bConnected = false;
    bool m_bRetrying = false;     // the next BeginAttempt continues a failed one
    // The furthest position any attempt at this range reached: an attempt
    // that ends no further counts as a failure even if it received bytes.
    int64_t m_nBestPosition = 0;
    int64_t m_nRetryAfter = 0;    // seconds, 0 for the retry interval
    int32_t m_nRetryLimit = -1;
};

// Codes no retry can change, whichever source connection meets them.
bool IsPermanentError(int32_t code);

}  // namespace quarvel
