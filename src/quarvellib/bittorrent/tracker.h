#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/network_thread.h"

namespace quarvel {

// What a task tells its trackers at every announce; the task writes the
// counters on the engine thread, the trackers read them there.
struct AnnounceInfo {
    std::string m_strInfoHash;  // 20 bytes
    std::string m_strPeerId;    // 20 bytes
    int64_t m_nUploaded = 0;
    int64_t m_nDownloaded = 0;
    int64_t m_nLeft = 0;
};

// A peer as a tracker names it: an IPv4 address and port, maybe a peer id
// (dictionary answers) and a second, local address ("lpeers").
struct TrackerPeer {
    uint32_t m_nAddress = 0;  // network order
    uint16_t m_nPort = 0;
    std::string m_strPeerId;
    uint32_t m_nLocalAddress = 0;
    uint16_t m_nLocalPort = 0;

    bool operator==(const TrackerPeer&) const = default;
};

// Where this host listens for peers, as the trackers announce it.
class ListenPortInfo {
public:
    virtual ~ListenPortInfo() = default;
    // The port mapped on the router, 0 when none.
    virtual uint16_t MappedPort() = 0;
    virtual uint16_t LocalPort() = 0;
    // The listener's local IPv4 address, network order; 0 when unknown.
    virtual uint32_t LocalAddress() = 0;
};

class Tracker;

// What a tracker tells its task, on the engine thread. The task may not
// destroy the tracker from inside these calls.
class TrackerOwner {
public:
    virtual ~TrackerOwner() = default;
    virtual void OnTrackerPeers(Tracker* tracker, const std::vector<TrackerPeer>& peers) = 0;
    virtual void OnTrackerError(Tracker* tracker, int32_t code) = 0;
};

// One tracker URL of a task, announcing on its own schedule. Its errors
// never stop the task.
class Tracker {
public:
    virtual ~Tracker() = default;
    // Begins announcing; a second call does nothing.
    virtual void Start() = 0;
    // Abandons what is in flight without telling the tracker.
    virtual void Stop() = 0;
    const std::string& Url() const { return m_strUrl; }

protected:
    Tracker(std::string url, TrackerOwner* owner) : m_strUrl(std::move(url)), m_pOwner(owner) {}
    std::string m_strUrl;
    TrackerOwner* m_pOwner;
};

// "udp://" gives a UDP tracker, any other scheme an HTTP one.
std::unique_ptr<Tracker> CreateTracker(NetworkThread* thread, const std::string& url, const AnnounceInfo* info,
                                       ListenPortInfo* port, TrackerOwner* owner);

// ---- the HTTP tracker protocol, as plain functions ----

// The announce URL: the tracker URL, "?" (always), the parameters.
std::string BuildAnnounceUrl(std::string_view trackerUrl, const AnnounceInfo& info, uint16_t port,
                             uint16_t localPort, uint32_t localAddress);
// Bytes as a tracker query wants them: letters, digits and - . _ ' kept,
// everything else "%" and two lower-case hex digits.
std::string TrackerEscape(std::string_view bytes);

// Seconds; a tracker asking for less is announced to this often at most.
constexpr int64_t kMinAnnounceInterval = 30;
// Seconds; the interval when a tracker names none, and the longest one kept
// whatever it names.
constexpr int64_t kMaxAnnounceInterval = 300;

struct TrackerAnswer {
    bool m_bValid = false;        // one bencoded dictionary
    int64_t m_nIntervalMs = 0;    // the delay before the next announce
    std::vector<TrackerPeer> m_peers;
};
TrackerAnswer ParseTrackerAnswer(std::string_view body);

}  // namespace quarvel
