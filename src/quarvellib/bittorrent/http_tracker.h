#pragma once
#include <memory>
#include <string>

#include "bittorrent/tracker.h"
#include "url/source_connection.h"
#include "url/url_source.h"

namespace quarvel {

// An HTTP or HTTPS tracker. Announces go through the engine's HTTP source,
// so certificate checks, redirects and the proxy setting apply as to any
// download; the body is read up to a bound and parsed as bencode.
class HttpTracker : public Tracker, private SourceConnectionOwner {
public:
    static constexpr int64_t kFirstRetryDelay = 2000;   // ms, doubled before each use
    static constexpr int64_t kMaxRetryDelay = 600000;   // ms
    static constexpr int64_t kMaxAnnounceDelay = kMaxAnnounceInterval * 1000;  // ms
    static constexpr size_t kBodyWithoutLength = 131072;
    static constexpr size_t kBodyOfLengthZero = 4096;

    HttpTracker(NetworkThread* thread, std::string url, const AnnounceInfo* info, ListenPortInfo* port,
                TrackerOwner* owner);
    ~HttpTracker() override;

    void Start() override;
    void Stop() override;

    // For tests.
    int64_t AnnounceDelay() const { return m_nAnnounceDelay; }
    int64_t RetryDelay() const { return m_nRetryDelay; }
    int Announces() const { return m_nAnnounces; }

private:
    void Announce();
    void Schedule(int64_t delayMs);
    void OnRequestEnded(int32_t error);
    void RetryLater(int32_t error);
    uint16_t CurrentPort();
    void OnWatch();

    // SourceConnectionOwner: one announce's response.
    void OnConnectionResponse(SourceConnection* connection, int64_t length) override;
    size_t OnConnectionData(SourceConnection* connection, int64_t offset, const char* data, size_t length) override;
    void OnConnectionRangeDone(SourceConnection* connection) override;
    void OnConnectionNameSuggested(SourceConnection*, const std::u16string&) override {}
    void OnConnectionFinished(SourceConnection* connection, int32_t error) override;
    bool CanAcceptData() override { return true; }
    // Like a file of unknown size: whatever arrived before a close is the body.
    int64_t KnownFileSize() override { return -1; }

    NetworkThread* m_pThread;
    const AnnounceInfo* m_pInfo;
    ListenPortInfo* m_pPort;
    bool m_bStarted = false;
    std::unique_ptr<Timer> m_pAnnounceTimer;
    std::unique_ptr<Timer> m_pWatchTimer;
    std::unique_ptr<ClosureTarget> m_pLater;  // ends a request outside the connection's callbacks
    int64_t m_nRetryDelay = kFirstRetryDelay;
    int64_t m_nAnnounceDelay = kMaxAnnounceDelay;
    uint16_t m_nAnnouncedPort = 0;
    UrlSource m_source;
    std::unique_ptr<SourceConnection> m_pRequest;
    std::string m_strBody;
    size_t m_nBodyLimit = 0;
    int m_nAnnounces = 0;
    LifeToken m_life;
};

}  // namespace quarvel
