/*
 * Announces one torrent to a UDP tracker and hands the peers it returns to the owner. The state
 * moves from idle through resolving (skipped for a numeric host) and connecting to connected, and
 * Stop ends it for good. A one-second timer drives every send: it repeats an unanswered connect or
 * announce with doubling back-off, announces at the tracker's interval once answered, and fetches
 * a fresh connection id when the old one ages out or is refused. OnReadable drains datagrams from
 * the tracker's endpoint, and Classify matches each to the one connect or announce transaction
 * outstanding, where an id of 0 means none.
 */
#include "bittorrent/udp_tracker.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/clock.h"
#include "core/debug_log.h"
#include "net/resolver.h"
#include "url/url.h"

namespace quarvel {

namespace {

// Big-endian, most significant byte first, as every integer on the wire is.
void Put32(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift);
}

void Put64(std::string& out, uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift);
}

// The caller must make sure four bytes exist at `at`; Classify's size tests cover every read made
// in OnDatagram.
uint32_t Get32(std::string_view in, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(in[at + i]);
    return value;
}

uint64_t Get64(std::string_view in, size_t at) { return uint64_t{Get32(in, at)} << 32 | Get32(in, at + 4); }

// Whole seconds of TickCount, the unit of every timestamp and interval below.
int64_t Seconds() { return TickCount() / 1000; }

bool SameAddress(const Endpoint& a, const Endpoint& b) {
    return a.AddressLength() == b.AddressLength() && a.Port() == b.Port() &&
           a.AddressText() == b.AddressText();
}

}  // namespace

UdpTracker::UdpTracker(NetworkThread* thread, std::string url, const AnnounceInfo* info, ListenPortInfo* port,
                       TrackerOwner* owner)
    : Tracker(std::move(url), owner), m_pThread(thread), m_pInfo(info), m_pPort(port) {
    // An unparsable URL leaves the host empty, so Start parks the tracker in the resolving state
    // with nothing to resolve.
    quarvel::Url parsed;
    if (parsed.Parse(m_strUrl)) {
        m_strHost = parsed.m_strHost;
        m_nPort = parsed.m_nPort;
    }
}

UdpTracker::~UdpTracker() { Stop(); }

// kFirstBackOff doubled once per earlier send, capped at kMaxBackOff. Sent 0 gives kFirstBackOff;
// sent 2 gives four times it unless the cap is lower.
int64_t UdpTracker::BackOff(int sent) {
    int64_t wait = kFirstBackOff;
    for (int i = 0; i < sent && wait < kMaxBackOff; ++i) wait *= 2;
    return std::min(wait, kMaxBackOff);
}

UdpTracker::Answer UdpTracker::Classify(std::string_view datagram, uint32_t connectId, uint32_t announceId) {
    if (datagram.size() < 8) return kIgnored;
    uint32_t action = Get32(datagram, 0);
    uint32_t transaction = Get32(datagram, 4);
    // A connect answer is exactly 16 bytes: action, transaction and an 8-byte connection id. An
    // announce answer holds action, transaction, interval and two more 32-bit fields before the
    // peers begin at byte 20.
    if (action == 0 && datagram.size() == 16 && connectId != 0 && transaction == connectId) return kConnectAnswer;
    if (action == 1 && datagram.size() >= 20 && announceId != 0 && transaction == announceId) return kAnnounceAnswer;
    // An error for a connect is a connect lost: its back-off repeats it.
    if (action == 3 && announceId != 0 && transaction == announceId) return kAnnounceError;
    return kIgnored;  // scrape, stale or foreign
}

void UdpTracker::SetState(State state) {
    DebugLog("udp tracker %s: state %d -> %d", m_strUrl.c_str(), m_nState, state);
    m_nState = state;
}

uint32_t UdpTracker::FreshTransaction() {
    uint32_t id = 0;
    // Zero marks "no transaction outstanding", so drawing repeats until the id is non-zero. If
    // RAND_bytes fails, the tick count takes its place.
    while (id == 0) {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) id = static_cast<uint32_t>(TickCount());
    }
    return id;
}

void UdpTracker::Start() {
    // Only an idle tracker starts, so a stopped one cannot be started again. The tick timer runs
    // from here until Stop.
    if (m_nState != kIdle) return;
    m_pReply = std::make_unique<ReplyTarget>(m_pThread);
    m_pTick = std::make_unique<Timer>(m_pThread, 1000, [this] { OnTick(); });
    m_pTick->Start();
    if (m_strHost.empty()) {
        SetState(kResolving);  // nothing to resolve: stays here quietly
        return;
    }
    Endpoint numeric(m_strHost, m_nPort);
    if (numeric.HasAddress()) {
        m_tracker = numeric;
        OpenSocket();
        SetState(kConnecting);
        SendConnect();
        return;
    }
    SetState(kResolving);
    Resolve();
}

void UdpTracker::Stop() {
    // The state is set first, so a read loop or resolver result still running sees kStopped and
    // returns.
    if (m_nState == kStopped) return;
    SetState(kStopped);
    m_pTick.reset();
    m_pResolveTimer.reset();
    m_pReply.reset();
    m_socket.Close();
}

void UdpTracker::Resolve() {
    Resolver::Resolve(m_pReply->Channel(), m_strHost, m_nPort,
                      [this](int32_t error, const std::vector<Endpoint>& addresses) { OnResolved(error, addresses); });
}

void UdpTracker::OnResolved(int32_t error, const std::vector<Endpoint>& addresses) {
    // A result that arrives after the state moved on is dropped. Of the addresses, only the first
    // IPv4 one is used.
    if (m_nState != kResolving) return;
    auto v4 = std::find_if(addresses.begin(), addresses.end(), [](const Endpoint& e) { return e.Family() == AF_INET; });
    if (error != 0 || v4 == addresses.end()) {
        // Tried again every half minute until it resolves.
        m_pResolveTimer = std::make_unique<Timer>(m_pThread, kResolveRetry, [this] {
            // The retry timer stops itself, so each failed resolution schedules exactly one retry;
            // a later failure replaces it with a new timer.
            m_pResolveTimer->Stop();
            Resolve();
        });
        m_pResolveTimer->Start();
        return;
    }
    m_tracker = *v4;
    OpenSocket();
    SetState(kConnecting);
    SendConnect();
}

void UdpTracker::OpenSocket() {
    if (m_socket.IsOpen()) return;
    if (m_socket.Create(m_tracker.Family(), SOCK_DGRAM) != 0) return;
    m_socket.Attach(m_pThread, this, kSocketRead);
}

void UdpTracker::SendConnect() {
    m_nConnectTransaction = FreshTransaction();
    std::string request;
    // 16 bytes: the protocol constant, action 0 (connect) and the transaction. A lost datagram or
    // failed send is repeated by OnTick's back-off, which is counted by m_nConnectsSent.
    Put64(request, kProtocolId);
    Put32(request, 0);
    Put32(request, m_nConnectTransaction);
    int32_t error = 0;
    m_socket.SendTo(request.data(), request.size(), m_tracker, error);
    ++m_nConnectsSent;
    m_nLastConnect = Seconds();
}

void UdpTracker::SendAnnounce() {
    m_nAnnounceTransaction = FreshTransaction();
    uint16_t port = 0;
    // A port mapped on the router is preferred to the listener's own; with no port info the port
    // sent is 0.
    if (m_pPort != nullptr) port = m_pPort->MappedPort() != 0 ? m_pPort->MappedPort() : m_pPort->LocalPort();
    std::string request;
    Put64(request, m_nConnectionId);
    Put32(request, 1);
    Put32(request, m_nAnnounceTransaction);
    std::string hash = m_pInfo->m_strInfoHash, id = m_pInfo->m_strPeerId;
    // Padded or cut to exactly 20 bytes each, so the request always has its fixed length of 98
    // bytes.
    hash.resize(20, '\0');
    id.resize(20, '\0');
    request += hash;
    request += id;
    Put64(request, static_cast<uint64_t>(m_pInfo->m_nDownloaded));
    Put64(request, static_cast<uint64_t>(m_pInfo->m_nLeft));
    Put64(request, static_cast<uint64_t>(m_pInfo->m_nUploaded));
    Put32(request, 2);    // event: started, on every announce
    Put32(request, 0);    // IP address: the one the datagram comes from
    Put32(request, 0);    // key
    Put32(request, 200);  // num_want
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    int32_t error = 0;
    m_socket.SendTo(request.data(), request.size(), m_tracker, error);
    ++m_nAnnouncesUnanswered;
    m_nLastAnnounce = Seconds();
    // Clearing m_nLastAnswer puts OnTick on the back-off schedule until this announce is answered.
    m_nLastAnswer = 0;
}

void UdpTracker::OnTick() {
    int64_t now = Seconds();
    if (m_nState == kConnecting) {
        // After the first connect m_nConnectsSent is 1, so the repeat waits BackOff(0), the next
        // BackOff(1), and so on.
        if (now - m_nLastConnect >= BackOff(m_nConnectsSent - 1)) SendConnect();
    } else if (m_nState == kConnected) {
        bool due = false;
        // An announce is due at once when none is recorded, at the tracker's interval after an
        // answer, and on back-off while unanswered. With an interval of 120 s, the first tick at
        // least 120 s after the last announce sends it.
        if (m_nLastAnnounce == 0) {
            due = true;
        } else if (m_nLastAnswer != 0) {
            due = now - m_nLastAnnounce >= m_nInterval;
        } else {
            due = now - m_nLastAnnounce >= BackOff(m_nAnnouncesUnanswered - 1);
        }
        if (!due) return;
        // Trackers forget an id after a minute or two and answer an error
        // to it: every announce would fail from then on.
        if (m_bIdRefused || now - m_nConnectedAt >= kConnectionIdLifetime) {
            Reconnect();  // the announce, still due, follows the connect answer
            return;
        }
        SendAnnounce();
    }
}

void UdpTracker::Reconnect() {
    SetState(kConnecting);
    m_nAnnounceTransaction = 0;  // an answer to the old id's announce comes too late
    // Resetting the count makes the new connect's retries start again from the shortest back-off.
    m_nConnectsSent = 0;
    SendConnect();
}

void UdpTracker::OnReadable() {
    char buffer[kDatagramCapacity];
    for (;;) {
        Endpoint from;
        int32_t error = 0;
        ssize_t n = m_socket.ReceiveFrom(buffer, sizeof buffer, from, error);
        // Reading ends when the socket has nothing more to give or fails.
        if (n < 0) return;
        // Answers come from the tracker's address or not at all.
        if (!SameAddress(from, m_tracker)) continue;
        OnDatagram(std::string_view(buffer, static_cast<size_t>(n)));
        // A datagram can reach the owner, which may stop the tracker and close the socket; the
        // loop must not read on after that.
        if (m_nState == kStopped) return;
    }
}

void UdpTracker::OnDatagram(std::string_view datagram) {
    switch (Classify(datagram, m_nConnectTransaction, m_nAnnounceTransaction)) {
    case kConnectAnswer:
        if (m_nState != kConnecting) return;
        m_nConnectTransaction = 0;  // answered: a replay of it is ignored
        // The connection id is bytes 8 to 15 of the answer.
        m_nConnectionId = Get64(datagram, 8);
        m_nConnectedAt = Seconds();
        m_bIdRefused = false;
        m_nConnectsSent = 0;
        SetState(kConnected);
        return;  // the first announce follows on the next tick
    case kAnnounceAnswer: {
        if (m_nState != kConnected) return;
        m_nAnnounceTransaction = 0;
        m_nLastAnswer = Seconds();
        m_nAnnouncesUnanswered = 0;
        // The interval is bytes 8 to 11, kept between kMinAnnounceInterval and kMaxInterval
        // seconds.
        m_nInterval = std::clamp<int64_t>(Get32(datagram, 8), kMinAnnounceInterval, kMaxInterval);
        std::vector<TrackerPeer> peers;
        // Peers are 6-byte records from byte 20, and trailing bytes short of a record are skipped:
        // 32 bytes give two peers, 30 give one.
        for (size_t at = 20; at + 6 <= datagram.size(); at += 6) {
            TrackerPeer peer;
            std::memcpy(&peer.m_nAddress, datagram.data() + at, 4);
            peer.m_nPort = static_cast<uint16_t>(static_cast<unsigned char>(datagram[at + 4]) << 8 |
                                                 static_cast<unsigned char>(datagram[at + 5]));
            peers.push_back(peer);
        }
        if (!peers.empty()) m_pOwner->OnTrackerPeers(this, peers);
        return;
    }
    case kAnnounceError:
        if (m_nState != kConnected) return;
        m_nAnnounceTransaction = 0;
        // The refused id makes the next due tick reconnect before announcing.
        // m_nAnnouncesUnanswered is not reset, so repeated refusals keep lengthening the back-off.
        m_bIdRefused = true;
        // The first refusal since the last answer is most likely an id the
        // tracker forgot early: a new one and the announce go out at once.
        // Refusals after that wait out the announce back-off, so that a
        // tracker refusing everything is not asked every second.
        if (m_nAnnouncesUnanswered == 1) m_nLastAnnounce = 0;
        return;
    case kIgnored:
        return;
    }
}

}  // namespace quarvel
