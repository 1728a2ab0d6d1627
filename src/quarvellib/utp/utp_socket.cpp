#include "utp/utp_socket.h"

#include <algorithm>
#include <cstring>

#include "core/debug_log.h"
#include "core/random_bytes.h"

namespace quarvel {

namespace {

// Bookkeeping of one sent packet besides its payload: the deque slot and
// the vector's allocation.
constexpr size_t kSentEntryCost = sizeof(std::vector<uint8_t>) + 48;

uint16_t Random16(const UtpSocket::Hooks& hooks) {
    uint8_t bytes[2];
    hooks.m_fnRandom(bytes, sizeof bytes);
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

}  // namespace

const char* UtpStateName(UtpState state) {
    switch (state) {
    case UtpState::kNew: return "new";
    case UtpState::kSynSent: return "SYN sent";
    case UtpState::kSynReceived: return "SYN received";
    case UtpState::kConnected: return "connected";
    case UtpState::kFinSent: return "FIN sent";
    case UtpState::kFinReceived: return "FIN received";
    case UtpState::kClosed: return "closed";
    case UtpState::kFailed: return "failed";
    }
    return "?";
}

UtpSocket::UtpSocket(Hooks hooks, bool incoming) : m_hooks(std::move(hooks)), m_bIncoming(incoming) {
    if (!m_hooks.m_fnRandom) m_hooks.m_fnRandom = SystemRandomBytes;
}

void UtpSocket::SetState(UtpState state) {
    if (state == m_nState) return;
    if (DebugLogEnabled())
        DebugLog("uTP: %p id %u: %s -> %s", static_cast<void*>(this), m_nRecvId, UtpStateName(m_nState),
                 UtpStateName(state));
    m_nState = state;
    m_nStateSinceUs = Now();
}

void UtpSocket::Fail(UtpState state, int32_t code) {
    DropSendQueue();
    m_control.m_bActive = false;
    m_nError = code;
    SetState(state);
    m_nEvents |= kEventError;
}

// ---- Operations ----

void UtpSocket::OnUnreachable() {
    if (m_nState != UtpState::kSynSent) return;
    Fail(UtpState::kFailed, kUtpErrorUnreachable);
    DeliverEvents();
}

int32_t UtpSocket::Connect(uint16_t receiveId) {
    if (m_nState != UtpState::kNew || m_bIncoming) return kUtpErrorNotNew;
    m_nRecvId = receiveId;
    m_nSendId = static_cast<uint16_t>(receiveId + 1);
    m_nFirstSeq = m_nSeq = Random16(m_hooks);
    m_nLastReceiveUs = Now();
    m_control = ControlPacket{true, UtpType::kSyn, m_nSeq, 0, 0};
    ++m_nSeq;
    m_nSeqsUsed = 1;
    SetState(UtpState::kSynSent);
    SendControl();
    return 0;
}

int32_t UtpSocket::Write(const uint8_t* data, size_t length) {
    if (m_nState == UtpState::kSynSent || m_nState == UtpState::kSynReceived) {
        m_bWriterWaiting = true;
        return kUtpWouldBlock;
    }
    if (m_nState != UtpState::kConnected) return m_nError != 0 ? m_nError : kUtpErrorNotConnected;
    size_t n = std::min<size_t>({length, FreeWindow(), 0x7FFFFFFF});
    if (n < length) m_bWriterWaiting = true;
    if (n == 0) return kUtpWouldBlock;
    if (m_bProbeDue) {
        m_bProbeDue = false;
        ++m_stats.m_nProbes;
    }
    int64_t now = Now();
    for (size_t at = 0; at < n;) {
        size_t size = std::min<size_t>(n - at, m_nPacketSize);
        SentPacket& packet = m_deqUnacked.emplace_back();
        packet.m_nSeq = m_nSeq++;
        packet.m_payload.assign(data + at, data + at + size);
        packet.m_nTransmissions = 1;
        packet.m_nSentUs = now;
        m_nSeqsUsed = std::min<uint32_t>(m_nSeqsUsed + 1, 0x8000);
        m_nBytesInFlight += static_cast<uint32_t>(size);
        m_nBytesStored += static_cast<uint32_t>(size);
        SendPacket(UtpType::kData, packet.m_nSeq, packet.m_payload.data(), size);
        at += size;
    }
    DeliverEvents();
    return static_cast<int32_t>(n);
}

int32_t UtpSocket::Read(uint8_t* out, size_t capacity) {
    if (m_recv.Readable() > 0 && capacity > 0 && m_nState != UtpState::kFinSent && !m_bClosedByOwner) {
        size_t n = m_recv.Read(out, std::min<size_t>(capacity, 0x7FFFFFFF));
        // A window that was too small for a packet has opened: say so now,
        // or a sender that is waiting for it hears only from its next probe.
        if (m_nLastAdvertised < m_nPacketSize && m_recv.Window() >= m_nPacketSize &&
            (m_nState == UtpState::kConnected || m_nState == UtpState::kFinReceived))
            SendState();
        DeliverEvents();
        return static_cast<int32_t>(n);
    }
    switch (m_nState) {
    case UtpState::kSynSent:
    case UtpState::kSynReceived:
    case UtpState::kConnected:
        m_bReaderWaiting = true;
        return kUtpWouldBlock;
    case UtpState::kFinReceived:
    case UtpState::kClosed:
    case UtpState::kFailed:
        if (m_nError != 0) return m_nError;
        return m_bEofReached ? 0 : kUtpErrorNotConnected;
    default:
        return m_nError != 0 ? m_nError : kUtpErrorNotConnected;
    }
}

void UtpSocket::Close() {
    m_pListener = nullptr;
    m_bReaderWaiting = m_bWriterWaiting = false;
    m_nEvents = 0;
    m_bClosedByOwner = true;
    switch (m_nState) {
    case UtpState::kNew:
    case UtpState::kSynSent:
        // Nobody answered yet: nothing to say goodbye to.
        m_control.m_bActive = false;
        SetState(UtpState::kClosed);
        break;
    case UtpState::kSynReceived:
    case UtpState::kConnected:
        SendFin();
        SetState(UtpState::kFinSent);
        break;
    case UtpState::kFinReceived:
        // The peer is leaving too: one FIN, not waited for.
        DropSendQueue();
        SendPacket(UtpType::kFin, m_nSeq, nullptr, 0);
        SetState(UtpState::kClosed);
        break;
    case UtpState::kFinSent:
    case UtpState::kClosed:
    case UtpState::kFailed:
        break;
    }
}

void UtpSocket::FlushAck() {
    if (m_bAckPending) SendState();
    DeliverEvents();
}

int32_t UtpSocket::SetOption(uint32_t id, int64_t value) {
    switch (id) {
    case kOptionPacketSize:
        if (value < 1 || value > static_cast<int64_t>(kUtpMaxPayload)) return -1;
        m_nPacketSize = static_cast<uint32_t>(value);
        m_ledbat.SetPacketSize(m_nPacketSize);
        return 0;
    case kOptionFlag:
        m_nOptionFlag = value;
        return 0;
    case kOptionAckEveryPacket:
        m_bAckEveryPacket = value == 1;
        return 0;
    case kOptionReceiveBuffer:
        if (value < 4096 || value > UtpLedbat::kMaxWindow) return -1;
        m_recv.SetCapacity(static_cast<uint32_t>(value));
        return 0;
    case kOptionSendBuffer:
        if (value < 4096 || value > UtpLedbat::kMaxWindow) return -1;
        m_nSendBuffer = static_cast<uint32_t>(value);
        m_ledbat.SetMaxWindow(m_nSendBuffer);
        return 0;
    case kOptionBackoffProfile:
        return m_rto.SetProfile(value) ? 0 : -1;
    default:
        return -1;
    }
}

size_t UtpSocket::MemoryUse() const {
    return sizeof(*this) + m_recv.MemoryUse() + m_nBytesStored + m_deqUnacked.size() * kSentEntryCost;
}

size_t UtpSocket::MemoryBound() const {
    size_t receive = 2 * size_t{m_recv.Capacity()} +
                     3 * (UtpReceiveBuffer::kBlockSize + 64) +
                     UtpReceiveBuffer::kMaxReorderPackets * UtpReceiveBuffer::kEntryCost;
    size_t send = m_nSendBuffer + kUtpMaxPayload + kMaxSendPackets * kSentEntryCost;
    return sizeof(*this) + receive + send;
}

UtpSocket::Stats UtpSocket::GetStats() const {
    Stats stats = m_stats;
    stats.m_nWindowCuts = m_ledbat.Cuts();
    return stats;
}

// ---- Sending ----

// The last sequence number received in order; once the peer's FIN is
// reached, the FIN's own number, which acknowledges it.
uint16_t UtpSocket::AckField() const {
    return static_cast<uint16_t>(m_recv.NextSeq() - 1 + (m_bEofReached ? 1 : 0));
}

void UtpSocket::SendPacket(UtpType type, uint16_t seq, const uint8_t* payload, size_t length) {
    int64_t now = Now();
    UtpHeader header;
    header.m_nType = type;
    // The SYN names the id the peer will answer to; everything after carries
    // the id the peer receives on (BEP 29).
    header.m_nConnId = type == UtpType::kSyn ? m_nRecvId : m_nSendId;
    header.m_nTimestampUs = static_cast<uint32_t>(now);
    header.m_nTimestampDiffUs = m_nReplyMicro;
    header.m_nWindow = m_recv.Window();
    header.m_nSeq = seq;
    header.m_nAck = type == UtpType::kSyn ? 0 : AckField();
    uint8_t sack[kUtpMaxSackBytes];
    size_t sackBytes = 0;
    if (type != UtpType::kSyn && type != UtpType::kReset && m_nState != UtpState::kSynReceived)
        sackBytes = m_recv.BuildSack(sack);
    size_t size = EncodeUtpHeader(header, sack, sackBytes, m_arrOut.data());
    if (length > 0) std::memcpy(m_arrOut.data() + size, payload, length);
    size += length;
    m_nLastAdvertised = header.m_nWindow;
    m_nLastSendUs = now;
    if (type != UtpType::kSyn) m_bAckPending = false;
    ++m_stats.m_nPacketsSent;
    m_hooks.m_fnSend(m_arrOut.data(), size);
}

void UtpSocket::SendState() {
    // A STATE carries the next sequence number and does not consume it.
    SendPacket(UtpType::kState, m_nSeq, nullptr, 0);
}

void UtpSocket::SendControl() {
    m_control.m_nSentUs = Now();
    ++m_control.m_nTransmissions;
    SendPacket(m_control.m_nType, m_control.m_nSeq, nullptr, 0);
}

void UtpSocket::Resend(SentPacket& packet) {
    packet.m_nSentUs = Now();
    ++packet.m_nTransmissions;
    ++m_stats.m_nRetransmits;
    SendPacket(UtpType::kData, packet.m_nSeq, packet.m_payload.data(), packet.m_payload.size());
}

// The FIN takes the sequence number after our last DATA and goes out at
// once, behind the data still in flight: the peer ends the stream at its
// number, whatever order the two arrive in.
void UtpSocket::SendFin() {
    m_control = ControlPacket{true, UtpType::kFin, m_nSeq, 0, 0};
    ++m_nSeq;
    m_nSeqsUsed = std::min<uint32_t>(m_nSeqsUsed + 1, 0x8000);
    SendControl();
}

uint32_t UtpSocket::FreeWindow() const {
    if (m_nState != UtpState::kConnected || m_deqUnacked.size() >= kMaxSendPackets) return 0;
    uint32_t window = std::min(m_ledbat.Window(), m_nPeerWindow);
    uint32_t free = window > m_nBytesInFlight ? window - m_nBytesInFlight : 0;
    free = std::min(free, m_nSendBuffer > m_nBytesStored ? m_nSendBuffer - m_nBytesStored : 0);
    // The peer's window has been shut a while with nothing of ours in
    // flight: one packet goes as a probe, so its acknowledgement tells us
    // when the window opens even if the peer's own update was lost.
    if (free == 0 && m_bProbeDue && m_deqUnacked.empty()) free = m_nPacketSize;
    return free;
}

void UtpSocket::DropSendQueue() {
    m_deqUnacked.clear();
    m_nBytesInFlight = m_nBytesStored = 0;
}

// ---- Receiving ----

int32_t UtpSocket::ProcessPacket(const uint8_t* data, size_t length) {
    UtpPacket packet;
    if (ParseUtpPacket(data, length, packet) != UtpParseResult::kOk) return -1;
    ++m_stats.m_nPacketsReceived;
    const UtpHeader& h = packet.m_header;
    auto ignore = [this] {
        ++m_stats.m_nIgnored;
        return 0;
    };

    if (h.m_nType == UtpType::kSyn) {
        OnSyn(packet);
        DeliverEvents();
        return 0;
    }
    if (m_nState == UtpState::kNew) return ignore();
    if (h.m_nType == UtpType::kReset) {
        OnReset(packet);
        DeliverEvents();
        return 0;
    }
    if (h.m_nConnId != m_nRecvId) return ignore();
    if (m_nState == UtpState::kFailed) return ignore();
    if (m_nState == UtpState::kClosed) {
        // Our acknowledgement of the peer's FIN may have been lost.
        if (h.m_nType == UtpType::kFin && m_bEofReached && h.m_nSeq == m_nEofSeq) SendState();
        return ignore();
    }
    // An acknowledgement of something we never sent: forged or corrupt.
    if (UtpSeqAfter(h.m_nAck, static_cast<uint16_t>(m_nSeq - 1))) return ignore();

    int64_t now = Now();
    m_nLastReceiveUs = now;
    m_nReplyMicro = static_cast<uint32_t>(now) - h.m_nTimestampUs;
    if (h.m_nTimestampDiffUs != 0) {
        m_ledbat.OnDelaySample(h.m_nTimestampDiffUs, now);
        m_rto.ResetBackoff();
    }

    if (m_nState == UtpState::kSynSent) {
        if (h.m_nType == UtpType::kState) OnStateInSynSent(packet);
        DeliverEvents();
        return 0;
    }
    if (m_nState == UtpState::kSynReceived) {
        // The initiator's first packet after our STATE acknowledges nothing
        // of ours yet: its ack is the number before our first.
        if (h.m_nAck != static_cast<uint16_t>(m_nSeq - 1)) return ignore();
        m_nPeerWindow = h.m_nWindow;
        SetState(UtpState::kConnected);
        m_nEvents |= kEventConnected;
    }

    bool duplicateAck = OnAck(packet);
    switch (h.m_nType) {
    case UtpType::kData: OnData(packet); break;
    case UtpType::kFin: OnFin(packet); break;
    default: break;
    }
    DetectLosses(duplicateAck, packet.m_pSack != nullptr);
    CheckEndOfStream();
    if (m_bAckEveryPacket && m_bAckPending) SendState();
    DeliverEvents();
    return 0;
}

// -- SYN --
void UtpSocket::OnSyn(const UtpPacket& packet) {
    const UtpHeader& h = packet.m_header;
    if (!m_bIncoming) {
        // A SYN for an id we chose is a collision or a forgery. Answering
        // with a RESET would let anyone who can forge the peer's address
        // end the peer's connection; it is dropped.
        ++m_stats.m_nIgnored;
        return;
    }
    if (m_nState == UtpState::kSynReceived) {
        // Our STATE was lost: the initiator sends its SYN again.
        if (h.m_nConnId == m_nSendId && h.m_nSeq == m_nSynSeq) {
            m_nLastReceiveUs = Now();
            SendState();
        } else {
            ++m_stats.m_nIgnored;
        }
        return;
    }
    if (m_nState != UtpState::kNew) {
        ++m_stats.m_nIgnored;
        return;
    }
    int64_t now = Now();
    m_nSendId = h.m_nConnId;
    m_nRecvId = static_cast<uint16_t>(h.m_nConnId + 1);
    m_nSynSeq = h.m_nSeq;
    m_nFirstSeq = m_nSeq = Random16(m_hooks);
    m_nLastAck = static_cast<uint16_t>(m_nSeq - 1);
    m_nPeerWindow = h.m_nWindow;
    m_recv.Reset(static_cast<uint16_t>(h.m_nSeq + 1));
    m_nLastReceiveUs = now;
    m_nReplyMicro = static_cast<uint32_t>(now) - h.m_nTimestampUs;
    SetState(UtpState::kSynReceived);
    SendState();
}

// -- RESET --
// Taken only with our connection id (either direction's: BEP 29 does not
// say which a peer uses) and an ack within the numbers we have used, so a
// blind sender has to guess both.
void UtpSocket::OnReset(const UtpPacket& packet) {
    const UtpHeader& h = packet.m_header;
    bool idMatches = h.m_nConnId == m_nRecvId || h.m_nConnId == m_nSendId;
    uint16_t behind = static_cast<uint16_t>(m_nSeq - h.m_nAck);
    bool ackPlausible = behind <= m_nSeqsUsed + 1;
    if (!idMatches || !ackPlausible || m_nState == UtpState::kClosed || m_nState == UtpState::kFailed) {
        ++m_stats.m_nIgnored;
        return;
    }
    Fail(UtpState::kFailed, kUtpErrorReset);
}

// -- STATE answering our SYN --
void UtpSocket::OnStateInSynSent(const UtpPacket& packet) {
    const UtpHeader& h = packet.m_header;
    if (h.m_nAck != m_control.m_nSeq) {
        ++m_stats.m_nIgnored;
        return;
    }
    if (m_control.m_nTransmissions == 1) m_rto.OnSample(Now() - m_control.m_nSentUs);
    m_control.m_bActive = false;
    m_nLastAck = h.m_nAck;
    m_nPeerWindow = h.m_nWindow;
    // The acceptor's STATE carries the number its first DATA will have.
    m_recv.Reset(h.m_nSeq);
    SetState(UtpState::kConnected);
    m_nEvents |= kEventConnected;
}

// -- Acknowledgement (every packet after the handshake) --
// Returns true for a pure duplicate acknowledgement.
bool UtpSocket::OnAck(const UtpPacket& packet) {
    const UtpHeader& h = packet.m_header;
    // Older than one already seen: reordered on the way, says nothing new.
    if (UtpSeqBefore(h.m_nAck, m_nLastAck)) return false;
    // As in TCP: the same ack on a packet without data, and either a
    // selective ack or the same window (a window update is not a sign of loss).
    bool duplicate = h.m_nAck == m_nLastAck && h.m_nType == UtpType::kState && !m_deqUnacked.empty() &&
                     (packet.m_pSack != nullptr || h.m_nWindow == m_nPeerWindow);
    m_nLastAck = h.m_nAck;
    m_nPeerWindow = h.m_nWindow;

    int64_t now = Now();
    uint32_t flightBefore = m_nBytesInFlight;
    uint32_t acked = 0;
    while (!m_deqUnacked.empty() && !UtpSeqAfter(m_deqUnacked.front().m_nSeq, h.m_nAck)) {
        SentPacket& front = m_deqUnacked.front();
        uint32_t size = static_cast<uint32_t>(front.m_payload.size());
        if (!front.m_bSacked) {
            acked += size;
            m_nBytesInFlight -= size;
            // Karn: a packet sent more than once gives no RTT sample.
            if (front.m_nTransmissions == 1)
                m_rto.OnSample(now - front.m_nSentUs);
            else
                m_rto.ResetBackoff();
        }
        m_nBytesStored -= size;
        m_deqUnacked.pop_front();
    }
    if (acked > 0) duplicate = false;
    m_ledbat.OnCumulativeAck(h.m_nAck);
    if (packet.m_pSack) OnSelectiveAck(packet, acked);
    m_ledbat.OnAck(acked, flightBefore);

    if (m_control.m_bActive && m_control.m_nType == UtpType::kFin && h.m_nAck == m_control.m_nSeq) {
        m_control.m_bActive = false;
        // Everything we sent has arrived and our owner is gone: done.
        if (m_nState == UtpState::kFinSent) SetState(UtpState::kClosed);
    }
    return duplicate;
}

// Bit i stands for ack + 2 + i; the queue holds consecutive numbers from
// ack + 1, so bit i is the packet at index i + 1. Bits past the queue name
// packets never sent and are ignored; the walk is bounded by the queue.
void UtpSocket::OnSelectiveAck(const UtpPacket& packet, uint32_t& ackedBytes) {
    if (m_deqUnacked.empty()) return;
    uint16_t first = static_cast<uint16_t>(packet.m_header.m_nAck + 2);
    uint16_t offset = static_cast<uint16_t>(first - m_deqUnacked.front().m_nSeq);
    if (offset > m_deqUnacked.size()) return;
    int64_t now = Now();
    size_t bits = std::min(packet.m_nSackBytes * 8, m_deqUnacked.size() - offset);
    for (size_t i = 0; i < bits; ++i) {
        if (!(packet.m_pSack[i / 8] & (1u << (i % 8)))) continue;
        SentPacket& sent = m_deqUnacked[offset + i];
        if (sent.m_bSacked) continue;
        sent.m_bSacked = true;
        uint32_t size = static_cast<uint32_t>(sent.m_payload.size());
        ackedBytes += size;
        m_nBytesInFlight -= size;
        if (sent.m_nTransmissions == 1)
            m_rto.OnSample(now - sent.m_nSentUs);
        else
            m_rto.ResetBackoff();
    }
}

// A packet is lost when three duplicate acknowledgements name the one
// before it, or when three packets sent after it were selectively
// acknowledged. Each is sent again once by this rule (after that only its
// timeout resends it), and the window is halved at most once per round trip.
void UtpSocket::DetectLosses(bool duplicateAck, bool selectiveAck) {
    if (m_deqUnacked.empty()) {
        m_nDuplicateAcks = 0;
        return;
    }
    m_nDuplicateAcks = duplicateAck ? m_nDuplicateAcks + 1 : 0;
    auto lost = [this](SentPacket& packet) {
        packet.m_bFastResent = true;
        m_ledbat.OnLoss(packet.m_nSeq, m_nSeq);
        ++m_stats.m_nFastRetransmits;
        Resend(packet);
    };
    SentPacket& front = m_deqUnacked.front();
    if (m_nDuplicateAcks >= 3 && !front.m_bSacked && !front.m_bFastResent) lost(front);
    // Without a selective ack nothing new was marked: no need to walk a
    // queue of up to a window of packets on every acknowledgement.
    if (!selectiveAck) return;
    int sackedAfter = 0;
    for (size_t i = m_deqUnacked.size(); i-- > 0;) {
        SentPacket& packet = m_deqUnacked[i];
        if (packet.m_bSacked)
            ++sackedAfter;
        else if (sackedAfter >= 3 && !packet.m_bFastResent)
            lost(packet);
    }
}

// -- DATA --
void UtpSocket::OnData(const UtpPacket& packet) {
    if (packet.m_nPayload == 0) return;
    if (m_nState != UtpState::kConnected && m_nState != UtpState::kFinSent && m_nState != UtpState::kFinReceived)
        return;
    UtpReceiveBuffer::Added added = m_recv.Add(packet.m_header.m_nSeq, packet.m_pPayload, packet.m_nPayload);
    if (added == UtpReceiveBuffer::Added::kInOrder) {
        // Held back so one acknowledgement covers the batch (FlushAck),
        // or the next DATA of ours carries it.
        m_bAckPending = true;
        // Our owner has gone: nobody reads, but the peer still needs its
        // acknowledgements to finish.
        if (m_nState == UtpState::kFinSent) {
            uint8_t sink[4096];
            while (m_recv.Read(sink, sizeof sink) > 0) {
            }
        }
        return;
    }
    if (added == UtpReceiveBuffer::Added::kDropped) ++m_stats.m_nDataDropped;
    // A gap, a duplicate (our acknowledgement was lost) or a refusal: the
    // peer hears at once, with the selective ack.
    SendState();
}

// -- FIN --
// The peer's FIN ends its stream at the FIN's sequence number. Data before
// it that arrived, or arrives later out of order, is still delivered, and a
// Read reports the end only after it: clearing the queues on FIN would cut
// the last bytes whenever the FIN overtakes them or our reader is slower.
void UtpSocket::OnFin(const UtpPacket& packet) {
    uint16_t seq = packet.m_header.m_nSeq;
    if (m_bEofKnown) {
        if (seq == m_nEofSeq) SendState();  // a resent FIN: our ack was lost
        return;
    }
    if (UtpSeqBefore(seq, m_recv.NextSeq()) ||
        static_cast<uint16_t>(seq - m_recv.NextSeq()) > UtpReceiveBuffer::kMaxReorderPackets) {
        ++m_stats.m_nIgnored;
        return;
    }
    m_bEofKnown = true;
    m_nEofSeq = seq;
    m_recv.SetEnd(seq);
    SendState();
}

void UtpSocket::CheckEndOfStream() {
    if (!m_bEofKnown || m_bEofReached || m_recv.NextSeq() != m_nEofSeq) return;
    m_bEofReached = true;
    SendState();  // acknowledges the FIN
    if (m_nState == UtpState::kConnected)
        SetState(UtpState::kFinReceived);
    else if (m_nState == UtpState::kFinSent)
        SetState(UtpState::kClosed);
}

// ---- Tick ----

void UtpSocket::Tick() {
    if (m_nState == UtpState::kNew || m_nState == UtpState::kClosed || m_nState == UtpState::kFailed) return;
    int64_t now = Now();
    // The idle timeout runs only while we wait for the peer: a handshake, a
    // close, or data of ours it has not acknowledged. A quiet connection
    // with nothing outstanding stays: peers send nothing at all on an idle
    // uTP connection (python3-libtorrent, our test peer, stayed silent for a
    // minute), and the peer wire's own keep-alives come every two minutes.
    // The clock restarts while nothing is outstanding, so data written after
    // a long quiet spell gets its full 30 s.
    bool waiting = m_nState == UtpState::kSynSent || m_nState == UtpState::kSynReceived ||
                   m_nState == UtpState::kFinSent || m_control.m_bActive || !m_deqUnacked.empty();
    if (!waiting) m_nLastReceiveUs = now;
    if (now - m_nLastReceiveUs > kIdleTimeoutUs) {
        Fail(UtpState::kClosed, kUtpErrorIdleTimeout);
        DeliverEvents();
        return;
    }
    if (m_nState == UtpState::kFinReceived && now - m_nStateSinceUs > kFinLingerUs) {
        // What was received stays readable until the owner has read it.
        DropSendQueue();
        SetState(UtpState::kClosed);
        DeliverEvents();
        return;
    }
    RetransmitControl(now);
    if (m_nState == UtpState::kFailed) {
        DeliverEvents();
        return;
    }
    RetransmitData(now);
    WatchPeerWindow(now);
    if (m_nState == UtpState::kFailed) {
        DeliverEvents();
        return;
    }
    bool open = m_nState == UtpState::kConnected || m_nState == UtpState::kFinSent ||
                m_nState == UtpState::kFinReceived;
    if (open && (m_bAckPending || now - m_nLastSendUs > kKeepAliveUs)) SendState();
    DeliverEvents();
}

// The SYN, or the FIN once no DATA is waiting (the FIN cannot be
// acknowledged before the data ahead of it, and resending it then would
// only use up its tries).
void UtpSocket::RetransmitControl(int64_t now) {
    if (!m_control.m_bActive) return;
    if (m_control.m_nType == UtpType::kFin && !m_deqUnacked.empty()) {
        m_control.m_nSentUs = now;
        return;
    }
    if (now - m_control.m_nSentUs <= m_rto.EffectiveUs()) return;
    m_rto.Backoff();
    int limit = m_control.m_nType == UtpType::kSyn ? kMaxSynTransmissions : kMaxFinTransmissions;
    if (m_control.m_nTransmissions >= limit) {
        Fail(UtpState::kFailed, kUtpErrorRetransmitLimit);
        return;
    }
    ++m_stats.m_nRetransmits;
    uint16_t id = 0;
    if (m_control.m_nType == UtpType::kSyn && m_hooks.m_fnNewReceiveId && m_hooks.m_fnNewReceiveId(*this, id)) {
        m_nRecvId = id;
        m_nSendId = static_cast<uint16_t>(id + 1);
    }
    SendControl();
}

// Packets neither acknowledged nor selectively acknowledged within the
// timeout are lost: the window halves (once per round trip) and they go
// again, oldest first, no more than a window's worth per tick.
void UtpSocket::RetransmitData(int64_t now) {
    int64_t timeout = m_rto.EffectiveUs();
    uint32_t budget = std::max(m_ledbat.Window(), m_nPacketSize);
    uint32_t resent = 0;
    for (SentPacket& packet : m_deqUnacked) {
        if (packet.m_bSacked || now - packet.m_nSentUs <= timeout) continue;
        if (resent >= budget) break;
        // A peer that acknowledges nothing while its window is open is
        // not worth waiting for; one that keeps its window shut is bounded
        // by WatchPeerWindow instead.
        if (m_nPeerWindow > 0 && ++packet.m_nOpenTimeouts > kMaxDataTimeouts) {
            Fail(UtpState::kFailed, kUtpErrorRetransmitLimit);
            return;
        }
        m_ledbat.OnLoss(packet.m_nSeq, m_nSeq);
        Resend(packet);
        resent += static_cast<uint32_t>(packet.m_payload.size());
    }
    if (resent > 0) {
        ++m_stats.m_nTimeouts;
        m_rto.Backoff();
    }
}

// A peer whose window stays shut while we have something to send gets a
// probe after a timeout, and the connection ends after
// kWindowShutLimitUs: otherwise a peer that never reads holds the
// connection and our send buffer for ever.
void UtpSocket::WatchPeerWindow(int64_t now) {
    bool wantToSend = m_bWriterWaiting || !m_deqUnacked.empty();
    if (m_nState != UtpState::kConnected || m_nPeerWindow > 0 || !wantToSend) {
        m_nWindowShutSinceUs = -1;
        m_bProbeDue = false;
        return;
    }
    if (m_nWindowShutSinceUs < 0) m_nWindowShutSinceUs = now;
    if (now - m_nWindowShutSinceUs > kWindowShutLimitUs) {
        Fail(UtpState::kFailed, kUtpErrorWindowClosed);
        return;
    }
    if (m_deqUnacked.empty() && now - m_nWindowShutSinceUs > m_rto.EffectiveUs()) m_bProbeDue = true;
}

// ---- Events ----

// Runs the listener until nothing more is due. A call made from inside a
// listener returns at once; the loop here picks up what it caused.
void UtpSocket::DeliverEvents() {
    if (m_bDelivering) return;
    m_bDelivering = true;
    for (bool fired = true; fired;) {
        fired = false;
        if (!m_pListener) {
            m_nEvents = 0;
            break;
        }
        if (m_nEvents & kEventConnected) {
            m_nEvents &= ~kEventConnected;
            fired = true;
            m_pListener->OnUtpConnected(*this);
            continue;
        }
        if (m_nEvents & kEventError) {
            m_nEvents &= ~kEventError;
            fired = true;
            m_pListener->OnUtpError(*this, m_nError);
            continue;
        }
        bool ended = m_bEofReached || m_nError != 0;
        if (m_bReaderWaiting && (m_recv.Readable() > 0 || ended)) {
            m_bReaderWaiting = false;
            fired = true;
            m_pListener->OnUtpReadable(*this);
            continue;
        }
        uint32_t free = FreeWindow();
        if (m_bWriterWaiting && (free >= m_nPacketSize || (free > 0 && m_deqUnacked.empty()))) {
            m_bWriterWaiting = false;
            fired = true;
            m_pListener->OnUtpWritable(*this);
        }
    }
    m_bDelivering = false;
}

}  // namespace quarvel
