#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bittorrent/tracker.h"
#include "net/endpoint.h"
#include "net/socket.h"

namespace quarvel {

// A UDP tracker (BEP 15): connect, then announce on the interval it gives,
// with back-off while it does not answer. Every request carries a fresh
// random transaction id, and only an answer with the id of the request
// still outstanding, from the tracker's own address, is taken: anyone who
// saw one datagram could otherwise feed the task peers of their choosing.
// A connection id serves for a minute only (BEP 15): an older one, or one
// the tracker refuses with an error, is replaced by a new connect before
// the next announce.
class UdpTracker : public Tracker, private SocketEventHandler {
public:
    enum State : int32_t { kIdle = 0, kResolving = 1, kConnecting = 2, kConnected = 3, kStopped = 4 };
    static constexpr uint64_t kProtocolId = 0x41727101980ULL;
    static constexpr int64_t kFirstBackOff = 15;       // seconds, doubled for each try unanswered
    static constexpr int64_t kMaxBackOff = 3840;        // seconds
    static constexpr int64_t kMaxInterval = kMaxAnnounceInterval;  // seconds
    // An announce answer is 20 bytes and 6 per peer: this holds 679 peers.
    static constexpr size_t kDatagramCapacity = 4096;
    static constexpr int64_t kResolveRetry = 30000;     // ms
    static constexpr int64_t kConnectionIdLifetime = 60;  // seconds

    UdpTracker(NetworkThread* thread, std::string url, const AnnounceInfo* info, ListenPortInfo* port,
               TrackerOwner* owner);
    ~UdpTracker() override;

    void Start() override;
    void Stop() override;

    State GetState() const { return m_nState; }
    int64_t Interval() const { return m_nInterval; }

    // The wait before request n+1 when n went unanswered: 15 * 2^n seconds, at most 3840.
    static int64_t BackOff(int sent);
    // Parses one datagram against the transaction ids outstanding.
    enum Answer { kIgnored, kConnectAnswer, kAnnounceAnswer, kAnnounceError };
    static Answer Classify(std::string_view datagram, uint32_t connectId, uint32_t announceId);

private:
    void SetState(State state);
    void Resolve();
    void OnResolved(int32_t error, const std::vector<Endpoint>& addresses);
    void OpenSocket();
    void SendConnect();
    void SendAnnounce();
    void Reconnect();
    void OnTick();
    void OnDatagram(std::string_view datagram);
    uint32_t FreshTransaction();

    void OnConnected() override {}
    void OnReadable() override;
    void OnWritable() override {}
    void OnError(int32_t) override {}

    NetworkThread* m_pThread;
    const AnnounceInfo* m_pInfo;
    ListenPortInfo* m_pPort;
    std::string m_strHost;
    uint16_t m_nPort = 0;
    Endpoint m_tracker;
    Socket m_socket;
    State m_nState = kIdle;
    std::unique_ptr<ReplyTarget> m_pReply;
    std::unique_ptr<Timer> m_pResolveTimer;
    std::unique_ptr<Timer> m_pTick;
    uint32_t m_nConnectTransaction = 0;   // of the connect request outstanding
    uint32_t m_nAnnounceTransaction = 0;  // of the announce request outstanding
    uint64_t m_nConnectionId = 0;
    int64_t m_nConnectedAt = 0;           // seconds (tick) the id arrived
    bool m_bIdRefused = false;            // the tracker answered an error to it
    int m_nConnectsSent = 0;
    int64_t m_nLastConnect = 0;           // seconds (tick)
    int64_t m_nLastAnnounce = 0;
    int64_t m_nLastAnswer = 0;            // 0: none since the last announce request
    int m_nAnnouncesUnanswered = 0;
    int64_t m_nInterval = kMaxInterval;
};

}  // namespace quarvel
