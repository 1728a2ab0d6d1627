/*
 * Announces a torrent to one HTTP or HTTPS tracker and reschedules itself from each answer. Start
 * sends the first announce and starts a one-second watch that re-announces when the reachable port
 * changes. Announce builds the URL and runs one HttpSourceConnection, whose callbacks collect a
 * bounded body. OnRequestEnded then runs later on the thread: it parses the body and either
 * schedules the next announce at the tracker's interval or backs off through RetryLater.
 */
#include "bittorrent/http_tracker.h"

#include <arpa/inet.h>

#include <algorithm>
#include <random>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/error_codes.h"
#include "url/http_source_connection.h"

namespace quarvel {

HttpTracker::HttpTracker(NetworkThread* thread, std::string url, const AnnounceInfo* info, ListenPortInfo* port,
                         TrackerOwner* owner)
    : Tracker(std::move(url), owner),
      m_pThread(thread),
      m_pInfo(info),
      m_pPort(port),
      m_pLater(std::make_unique<ClosureTarget>(thread)) {}

HttpTracker::~HttpTracker() { Stop(); }

void HttpTracker::Start() {
    if (m_bStarted) return;
    m_bStarted = true;
    Announce();
    m_pWatchTimer = std::make_unique<Timer>(m_pThread, 1000, [this] { OnWatch(); });
    m_pWatchTimer->Start();
}

void HttpTracker::Stop() {
    m_bStarted = false;
    m_pAnnounceTimer.reset();
    m_pWatchTimer.reset();
    if (m_pRequest) {
        m_pRequest->Stop();
        m_pRequest.reset();
    }
}

// A mapped port is preferred over the local one; 0 means no port info is known.
uint16_t HttpTracker::CurrentPort() {
    if (m_pPort == nullptr) return 0;
    uint16_t mapped = m_pPort->MappedPort();
    return mapped != 0 ? mapped : m_pPort->LocalPort();
}

void HttpTracker::Announce() {
    if (m_pRequest) m_pRequest->Stop();
    m_pRequest.reset();
    // Recorded before the random fallback below, so OnWatch compares against the real port and a
    // listener that appears later still brings a re-announce.
    m_nAnnouncedPort = CurrentPort();
    uint16_t port = m_nAnnouncedPort;
    if (port == 0) {
        // Nothing listens yet: a port the tracker will not reach beats none.
        std::minstd_rand random(static_cast<uint32_t>(UnixTime()));
        // Always 1 to 65535, never 0.
        port = static_cast<uint16_t>(1 + random() % 65535);
    }
    uint16_t localPort = m_pPort ? m_pPort->LocalPort() : 0;
    uint32_t localAddress = m_pPort ? m_pPort->LocalAddress() : 0;
    m_source = UrlSource();
    m_source.m_original.m_strUrl = BuildAnnounceUrl(m_strUrl, *m_pInfo, port, localPort, localAddress);
    m_source.m_current = m_source.m_original;
    m_source.m_nProtocol = UrlSource::ProtocolOf(m_source.m_original.m_strUrl);
    m_strBody.clear();
    m_nBodyLimit = 0;
    ++m_nAnnounces;
    if (m_source.m_nProtocol != kProtocolHttp && m_source.m_nProtocol != kProtocolHttps) {
        RetryLater(kErrorInvalidUrl);
        return;
    }
    m_pRequest = std::make_unique<HttpSourceConnection>(m_pThread, &m_source, static_cast<SourceConnectionOwner*>(this));
    // The tracker has its own retry schedule; one attempt per announce.
    m_pRequest->SetRetryLimit(0);
    DebugLog("tracker %s: announce %d", m_strUrl.c_str(), m_nAnnounces);
    m_pRequest->Start(0);
}

void HttpTracker::Schedule(int64_t delayMs) {
    m_pAnnounceTimer = std::make_unique<Timer>(m_pThread, delayMs, [this] {
        // Stopped before Announce so this delay ends in a single announce; the next one comes from
        // the Schedule call its answer leads to.
        m_pAnnounceTimer->Stop();
        Announce();
    });
    m_pAnnounceTimer->Start();
}

void HttpTracker::OnWatch() {
    // A port mapping that came or went since: the tracker must hear at once.
    if (!m_bStarted || CurrentPort() == m_nAnnouncedPort) return;
    m_pAnnounceTimer.reset();
    Announce();
}

// ---- the response ----

void HttpTracker::OnConnectionResponse(SourceConnection*, int64_t length) {
    // Example: a length of 500 allows 500 bytes, 200000 is cut to 131072, 0 allows 4096, and an
    // unknown (negative) length allows 131072.
    m_nBodyLimit = length > 0 ? static_cast<size_t>(std::min<int64_t>(length, kBodyWithoutLength))
                   : length == 0 ? kBodyOfLengthZero
                                 : kBodyWithoutLength;
    m_strBody.reserve(std::min(m_nBodyLimit, size_t{16384}));
}

size_t HttpTracker::OnConnectionData(SourceConnection*, int64_t, const char* data, size_t length) {
    // The inner min keeps the subtraction from wrapping once the body reached the limit; with
    // limit 500, 400 bytes held and 300 offered, 100 are taken.
    size_t take = std::min(length, m_nBodyLimit - std::min(m_nBodyLimit, m_strBody.size()));
    m_strBody.append(data, take);
    return take;  // fewer than offered: the body is as long as it may be
}

// The end of the requested range counts as a success.
void HttpTracker::OnConnectionRangeDone(SourceConnection*) { OnRequestEnded(0); }

void HttpTracker::OnConnectionFinished(SourceConnection*, int32_t error) { OnRequestEnded(error); }

void HttpTracker::OnRequestEnded(int32_t error) {
    // Inside the connection's own callback: it is destroyed on the next round.
    m_pLater->RunAsync([this, alive = m_life.Watch(), error] {
        // The token ends when this tracker is destroyed, so a closure still queued then does
        // nothing; a stopped tracker ignores the answer too.
        if (alive.expired() || !m_bStarted) return;
        m_pRequest.reset();
        if (m_strBody.empty()) {
            // A clean end with no body keeps the last interval rather than backing off.
            if (error == 0) {
                Schedule(m_nAnnounceDelay);
            } else {
                RetryLater(error);
            }
            return;
        }
        TrackerAnswer answer = ParseTrackerAnswer(m_strBody);
        m_strBody.clear();
        if (!answer.m_bValid) {
            RetryLater(kErrorBtInvalidHttpTrackerResponse);
            return;
        }
        m_nAnnounceDelay = answer.m_nIntervalMs;
        Schedule(m_nAnnounceDelay);
        if (!answer.m_peers.empty()) m_pOwner->OnTrackerPeers(this, answer.m_peers);
    });
}

void HttpTracker::RetryLater(int32_t error) {
    // Doubled before use: the first retry waits 4000 ms, then 8000, 16000 and so on, up to 600000.
    // The owner hears of every failed attempt.
    m_nRetryDelay = std::min(m_nRetryDelay * 2, kMaxRetryDelay);
    Schedule(m_nRetryDelay);
    m_pOwner->OnTrackerError(this, error);
}

}  // namespace quarvel
