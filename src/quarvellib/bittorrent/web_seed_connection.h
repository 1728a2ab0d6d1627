#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bittorrent/source_record.h"
#include "bittorrent/web_seed.h"
#include "core/life_token.h"
#include "core/network_thread.h"
#include "core/rate_meter.h"
#include "url/source_connection.h"
#include "url/url_source.h"

namespace quarvel {

class PeerConnectionHost;

// Fetches blocks of a torrent from a web seed. It asks the picker for one
// block at a time, continuing just past what it has outstanding, so a run
// of missing blocks is read as one ranged request; a block elsewhere ends
// the request and the next one starts there. A multi-file seed reads each
// file from its own URL and goes on with the next file at its end. The
// transfer itself is the URL task's HTTP or FTP source connection, so TLS,
// redirects, the proxy and the time-outs apply. Engine thread.
class WebSeedConnection : public TorrentConnection, private SourceConnectionOwner {
public:
    // Outstanding bytes the connection keeps asked for.
    static constexpr int64_t kWindow = 4 * 1024 * 1024;
    static constexpr int64_t kMaxWriteBacklog = 4 * 1024 * 1024;
    // After n failed requests in a row the next waits the source's retry
    // delay times 2^(n-1), at most this long.
    static constexpr int64_t kMaxBackOffMs = 300000;
    static int64_t BackOffMs(int64_t base, int32_t failures);

    WebSeedConnection(NetworkThread* thread, PeerConnectionHost* host, WebSeedSource* source);
    ~WebSeedConnection() override;

    void Connect() override;
    // Ends the connection for good (its data failed verification, or the
    // task closes it).
    void CloseForGood(int32_t code) override;
    // Takes work if idle (the task's tick).
    void Poll();

    int32_t State() const override { return m_nState; }
    int64_t Downloaded() const override { return m_nDownloaded; }
    int64_t GetDownloadRate() override { return m_rate.Rate(); }
    int32_t LastError() const { return m_nLastError; }
    WebSeedSource& Source() const { return *m_pSource; }

    // PickerConnection
    int32_t PickerKind() const override { return kPickerWebSeed; }
    const std::vector<ByteRange>& OutstandingRequests() const override { return m_vecOutstanding; }
    bool PickerHasPiece(int64_t) const override { return true; }
    std::vector<int64_t> SuggestedPieces() const override { return {}; }
    int64_t PickerPeakRate() const override { return m_nPeakRate; }

private:
    int64_t OutstandingEnd() const;
    void Fill();
    void StartFetch(int64_t offset);
    void StopFetch();
    void Failed(int32_t code);
    // What the current request's failure was (read before it is stopped):
    // the file is not where it was asked for; the server refused, and
    // asking again will not change that.
    bool IsNotFound(int32_t code) const;
    bool IsRefusal(int32_t code) const;
    void OnWriteDone(int64_t length);

    // SourceConnectionOwner
    void OnConnectionResponse(SourceConnection* connection, int64_t length) override;
    size_t OnConnectionData(SourceConnection* connection, int64_t offset, const char* data, size_t length) override;
    void OnConnectionRangeDone(SourceConnection* connection) override;
    void OnConnectionNameSuggested(SourceConnection*, const std::u16string&) override {}
    void OnConnectionFinished(SourceConnection* connection, int32_t error) override;
    bool CanAcceptData() override { return m_nWriteBacklog < kMaxWriteBacklog; }
    int64_t KnownFileSize() override;
    std::shared_ptr<TaskRateLimits> TaskLimits() override;

    NetworkThread* m_pThread;
    PeerConnectionHost* m_pHost;
    WebSeedSource* m_pSource;
    int32_t m_nState = kIdle;
    std::unique_ptr<SourceConnection> m_pFetch;
    UrlSource m_url;
    size_t m_nFile = 0;
    int64_t m_nPosition = -1;  // torrent offset of the next byte the fetch delivers
    std::vector<ByteRange> m_vecOutstanding;
    std::string m_strBlock;     // bytes of the first outstanding block so far
    int64_t m_nWriteBacklog = 0;
    int32_t m_nFailures = 0;    // in a row, without a block between
    int32_t m_nRefusals = 0;    // of those, answers refusing the request (4xx)
    bool m_bFetchTookData = false;  // the current request delivered bytes we kept
    int32_t m_nLastError = 0;
    int64_t m_nDownloaded = 0;
    RateMeter m_rate{5000, 20};
    int64_t m_nPeakRate = 0;
    std::unique_ptr<Timer> m_pPollTimer;
    int64_t m_nRetryAt = 0;     // tick before which no new fetch starts
    LifeToken m_life;
};

}  // namespace quarvel
