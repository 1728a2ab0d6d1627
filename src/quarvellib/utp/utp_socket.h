#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "utp/utp_ledbat.h"
#include "utp/utp_packet.h"
#include "utp/utp_receive_buffer.h"
#include "utp/utp_retransmit_timer.h"

namespace quarvel {

enum class UtpState : uint8_t {
    kNew = 0,
    kSynSent = 1,
    kSynReceived = 2,
    kConnected = 3,
    kFinSent = 4,      // closed by its owner; our FIN is out
    kFinReceived = 5,  // the peer's stream ended; what it sent is still readable
    kClosed = 6,
    kFailed = 7,
};
const char* UtpStateName(UtpState state);

// Results of Read and Write besides a byte count, and the socket's error codes.
constexpr int32_t kUtpWouldBlock = -1;
constexpr int32_t kUtpErrorNotNew = -100;          // Connect on a socket already used
constexpr int32_t kUtpErrorNotConnected = -101;    // no stream in this state (new, or closed by us)
constexpr int32_t kUtpErrorIdleTimeout = -102;     // nothing received for 30 s while waiting for the peer
constexpr int32_t kUtpErrorRetransmitLimit = -103;  // SYN, FIN or data sent too often unanswered
constexpr int32_t kUtpErrorReset = -104;           // the peer reset the connection
constexpr int32_t kUtpErrorWindowClosed = -108;    // the peer kept its window shut for 60 s
constexpr int32_t kUtpErrorUnreachable = -110;     // the peer's host said nothing listens there

class UtpSocket;

// What a socket's owner hears. Calls come from inside ProcessPacket, Tick,
// FlushAck, Read or Write, after the socket is consistent again; the owner
// may call Read, Write and Close from them, but not destroy the socket.
class UtpSocketListener {
public:
    virtual ~UtpSocketListener() = default;
    virtual void OnUtpConnected(UtpSocket& socket) = 0;
    // The first bytes, the end of the stream or an error, and after a Read
    // returned kUtpWouldBlock the next ones.
    virtual void OnUtpReadable(UtpSocket& socket) = 0;
    // After a Write took less than it was given: the window has room again.
    virtual void OnUtpWritable(UtpSocket& socket) = 0;
    // The connection failed; Error() has the code.
    virtual void OnUtpError(UtpSocket& socket, int32_t code) = 0;
};

// One end of a uTP connection (BEP 29): header, handshake and close, ordered
// delivery with selective acks, retransmission, and LEDBAT congestion
// control. It does no I/O: the owner (the endpoint) gives it each datagram
// addressed to it and calls Tick every 50 ms; it sends through a hook and
// reads time and randomness through hooks, so tests drive both.
// Single-threaded; no locks.
//
// Everything from the network is hostile. Memory per socket stays within
// MemoryBound(): the receive side holds at most twice the receive buffer
// (1 MiB by default) in payload, and at most 2048 packets ahead of a gap;
// the send side holds at most the send buffer (1 MiB by default) plus one
// probe packet, in at most 2048 packets.
class UtpSocket {
public:
    struct Hooks {
        // Sends one datagram to the peer.
        std::function<void(const uint8_t* data, size_t length)> m_fnSend;
        // Monotonic microseconds.
        std::function<int64_t()> m_fnNowUs;
        // Fills `length` unpredictable bytes (SystemRandomBytes when not
        // given). Initial sequence numbers come from it: a blind
        // sender then has to guess one to inject data or a RESET.
        std::function<void(uint8_t* out, size_t length)> m_fnRandom;
        // Optional: a fresh receive id for a SYN sent again (false: keep
        // the old one). Some peers open a second connection for a repeated
        // SYN and then route our packets to the stale first one; a new id
        // makes the repeat a connection of its own. The owner files the
        // socket under the new id before answering.
        std::function<bool(UtpSocket& socket, uint16_t& receiveId)> m_fnNewReceiveId;
    };

    enum Option : uint32_t {
        kOptionPacketSize = 0x10001,      // payload bytes per DATA packet, 1..1332 (1200)
        kOptionFlag = 0x10002,            // stored for the owner, not used here
        kOptionAckEveryPacket = 0x10003,  // 1: acknowledge each DATA packet at once
        kOptionReceiveBuffer = 0x10004,   // bytes, 4 KiB..16 MiB (1 MiB)
        kOptionSendBuffer = 0x10005,      // bytes in flight at most, 4 KiB..16 MiB (1 MiB)
        kOptionBackoffProfile = 0x30001,  // 0: multiplier base 1.5, 1: 2.0
    };

    static constexpr int64_t kTickIntervalUs = 50'000;
    static constexpr int64_t kIdleTimeoutUs = 30'000'000;
    static constexpr int64_t kFinLingerUs = 5'000'000;
    static constexpr int64_t kKeepAliveUs = 10'000'000;
    static constexpr int64_t kWindowShutLimitUs = 60'000'000;
    static constexpr uint32_t kDefaultPacketSize = 1200;
    static constexpr uint32_t kDefaultBuffer = 0x100000;
    static constexpr size_t kMaxSendPackets = 2048;
    static constexpr int kMaxSynTransmissions = 7;
    static constexpr int kMaxFinTransmissions = 12;
    static constexpr int kMaxDataTimeouts = 20;

    // `incoming`: made by the endpoint for a received SYN, which it passes
    // to ProcessPacket next.
    UtpSocket(Hooks hooks, bool incoming);
    UtpSocket(const UtpSocket&) = delete;
    UtpSocket& operator=(const UtpSocket&) = delete;

    // Outgoing sockets: sends the SYN. `receiveId` is the connection id the
    // peer's packets will carry (the endpoint draws it at random and makes
    // sure it is free for this peer); ours carry receiveId + 1.
    // 0, or kUtpErrorNotNew.
    int32_t Connect(uint16_t receiveId);
    // One datagram from the peer. 0, or -1 when it does not parse.
    int32_t ProcessPacket(const uint8_t* data, size_t length);
    // After a batch of datagrams: sends the acknowledgement held back so
    // that one covers the whole batch.
    void FlushAck();
    // Bytes taken (all sent at once), kUtpWouldBlock (OnUtpWritable follows),
    // or an error code.
    int32_t Write(const uint8_t* data, size_t length);
    // Bytes copied, 0 at the end of the stream, kUtpWouldBlock
    // (OnUtpReadable follows), or an error code once the bytes are read.
    int32_t Read(uint8_t* out, size_t capacity);
    // Ends the connection from our side; the listener hears nothing more.
    // A connected socket sends its FIN behind its data and keeps resending
    // both until acknowledged.
    void Close();
    // The network reported the peer unreachable (an ICMP error for our
    // datagram). Only a connect still waiting for its answer fails: an
    // established connection ignores it, as such reports are easy to forge.
    void OnUnreachable();
    // Every kTickIntervalUs: timeouts, retransmission, held acks, keep-alive.
    void Tick();
    // 0, or -1 for an unknown option or a value out of range.
    int32_t SetOption(uint32_t id, int64_t value);
    void SetListener(UtpSocketListener* listener) { m_pListener = listener; }

    UtpState State() const { return m_nState; }
    int32_t Error() const { return m_nError; }
    bool IsIncoming() const { return m_bIncoming; }
    bool ClosedByOwner() const { return m_bClosedByOwner; }
    uint16_t ReceiveId() const { return m_nRecvId; }
    uint16_t SendId() const { return m_nSendId; }
    int64_t OptionFlag() const { return m_nOptionFlag; }

    size_t Readable() const { return m_recv.Readable(); }
    uint32_t CongestionWindow() const { return m_ledbat.Window(); }
    uint32_t BytesInFlight() const { return m_nBytesInFlight; }
    uint32_t PeerWindow() const { return m_nPeerWindow; }
    int64_t RetransmitTimeoutUs() const { return m_rto.EffectiveUs(); }
    size_t MemoryUse() const;
    size_t MemoryBound() const;

    struct Stats {
        uint64_t m_nPacketsSent = 0;
        uint64_t m_nPacketsReceived = 0;
        uint64_t m_nIgnored = 0;  // parsed, but not for this state, or not plausible
        uint64_t m_nDataDropped = 0;  // payload refused: too far ahead or no room
        uint64_t m_nRetransmits = 0;
        uint64_t m_nFastRetransmits = 0;
        uint64_t m_nTimeouts = 0;
        uint64_t m_nProbes = 0;
        uint32_t m_nWindowCuts = 0;
    };
    Stats GetStats() const;

private:
    struct SentPacket {
        uint16_t m_nSeq = 0;
        bool m_bSacked = false;
        bool m_bFastResent = false;
        uint16_t m_nTransmissions = 0;
        // Timeouts while the peer's window was open: only those count
        // against kMaxDataTimeouts (a probe into a shut window is
        // expected to go unanswered).
        uint16_t m_nOpenTimeouts = 0;
        int64_t m_nSentUs = 0;
        std::vector<uint8_t> m_payload;
    };
    // The SYN or FIN we sent and the peer has not acknowledged.
    struct ControlPacket {
        bool m_bActive = false;
        UtpType m_nType = UtpType::kSyn;
        uint16_t m_nSeq = 0;
        int m_nTransmissions = 0;
        int64_t m_nSentUs = 0;
    };
    enum Event : uint8_t { kEventConnected = 1, kEventError = 2 };

    int64_t Now() const { return m_hooks.m_fnNowUs(); }
    void SetState(UtpState state);
    void Fail(UtpState state, int32_t code);

    // ---- Sending ----
    uint16_t AckField() const;
    void SendPacket(UtpType type, uint16_t seq, const uint8_t* payload, size_t length);
    void SendState();
    void SendControl();
    void Resend(SentPacket& packet);
    void SendFin();
    uint32_t FreeWindow() const;
    void DropSendQueue();

    // ---- Receiving, in the wire's order ----
    void OnSyn(const UtpPacket& packet);
    void OnReset(const UtpPacket& packet);
    void OnStateInSynSent(const UtpPacket& packet);
    bool OnAck(const UtpPacket& packet);
    void OnSelectiveAck(const UtpPacket& packet, uint32_t& ackedBytes);
    void DetectLosses(bool duplicateAck, bool selectiveAck);
    void OnData(const UtpPacket& packet);
    void OnFin(const UtpPacket& packet);
    void CheckEndOfStream();

    // ---- Tick ----
    void RetransmitControl(int64_t now);
    void RetransmitData(int64_t now);
    void WatchPeerWindow(int64_t now);

    void DeliverEvents();

    Hooks m_hooks;
    UtpSocketListener* m_pListener = nullptr;
    const bool m_bIncoming;
    UtpState m_nState = UtpState::kNew;
    int32_t m_nError = 0;
    bool m_bClosedByOwner = false;

    uint16_t m_nRecvId = 0;
    uint16_t m_nSendId = 0;
    uint16_t m_nSeq = 0;         // next sequence number to send
    uint16_t m_nFirstSeq = 0;    // our initial sequence number
    uint32_t m_nSeqsUsed = 0;    // sequence numbers consumed since it (capped)
    uint16_t m_nSynSeq = 0;      // the peer's SYN (incoming sockets)
    uint16_t m_nLastAck = 0;     // highest acknowledgement from the peer
    uint32_t m_nPeerWindow = 0;
    uint32_t m_nReplyMicro = 0;  // our receive time less the peer's last timestamp

    uint32_t m_nPacketSize = kDefaultPacketSize;
    uint32_t m_nSendBuffer = kDefaultBuffer;
    bool m_bAckEveryPacket = false;
    int64_t m_nOptionFlag = 0;

    std::deque<SentPacket> m_deqUnacked;  // our DATA packets in sequence order
    uint32_t m_nBytesInFlight = 0;        // unacknowledged and not selectively acknowledged
    uint32_t m_nBytesStored = 0;          // payload in m_deqUnacked
    ControlPacket m_control;
    int m_nDuplicateAcks = 0;

    UtpReceiveBuffer m_recv{kDefaultBuffer};
    bool m_bEofKnown = false;
    bool m_bEofReached = false;
    uint16_t m_nEofSeq = 0;
    bool m_bAckPending = false;
    uint32_t m_nLastAdvertised = 0;

    UtpLedbat m_ledbat{kDefaultPacketSize};
    UtpRetransmitTimer m_rto;

    int64_t m_nLastReceiveUs = 0;  // or the last tick with nothing outstanding
    int64_t m_nLastSendUs = 0;
    int64_t m_nStateSinceUs = 0;
    int64_t m_nWindowShutSinceUs = -1;
    bool m_bProbeDue = false;

    // Armed from the start, as a new TCP socket reports its first bytes
    // without a read having been tried: the reader hears of data that came
    // before it ever read.
    bool m_bReaderWaiting = true;
    bool m_bWriterWaiting = false;
    uint8_t m_nEvents = 0;
    bool m_bDelivering = false;

    Stats m_stats;
    std::array<uint8_t, kUtpMaxDatagram> m_arrOut{};
};

}  // namespace quarvel
