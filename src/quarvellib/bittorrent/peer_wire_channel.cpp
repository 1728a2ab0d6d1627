/*
 * Runs one peer connection's wire session: Open gets or takes a transport, Connected starts the
 * deadline, the periodic timer and the handshake exchange, Establish moves to the message stage,
 * and Close resets everything so Open can start again. ReadAvailable feeds the PeerMessageReader
 * within a byte budget and hands items to the owner, while Send and Flush go through the
 * SendQueue. Any owner callback may close the session or destroy the channel, so each is followed
 * by a check of a watch on the session token.
 */
#include "bittorrent/peer_wire_channel.h"

#include <algorithm>

#include "core/clock.h"
#include "core/error_codes.h"

namespace quarvel {

PeerWireChannel::PeerWireChannel(NetworkThread* thread, PeerWireHost* host, PeerWireOwner* owner, PeerInfo* peer,
                                 const Settings& settings)
    : m_pThread(thread),
      m_pHost(host),
      m_pOwner(owner),
      m_pPeer(peer),
      m_settings(settings),
      m_bOutgoing(true),
      m_reader(true),
      m_send(settings.m_nSendSoftLimit, settings.m_nSendHardLimit) {}

PeerWireChannel::PeerWireChannel(NetworkThread* thread, PeerWireHost* host, PeerWireOwner* owner, PeerInfo* peer,
                                 const Settings& settings, std::unique_ptr<Stream> transport,
                                 const PeerHandshake& remote)
    : m_pThread(thread),
      m_pHost(host),
      m_pOwner(owner),
      m_pPeer(peer),
      m_settings(settings),
      m_bOutgoing(false),
      m_pStream(std::move(transport)),
      m_incomingHandshake(remote),
      m_reader(false),
      m_send(settings.m_nSendSoftLimit, settings.m_nSendHardLimit) {}

PeerWireChannel::~PeerWireChannel() {
    if (m_pStream) {
        // Detached before closing, so nothing from the close is reported back to a channel being
        // destroyed.
        m_pStream->SetOwner(nullptr);
        m_pStream->Close();
    }
}

// ---- session ----

int32_t PeerWireChannel::Open() {
    if (!m_bOutgoing) {
        // A Close took the transport, and an incoming channel has no way to make another.
        if (!m_pStream) return kErrorConnectionClosed;
        m_pStream->SetOwner(this);
        Connected();
        return 0;
    }
    m_nStage = kStageTransport;
    m_pStream = m_pHost->CreateTransport(*m_pPeer);
    if (!m_pStream) return kErrorConnectServerFail;
    m_pStream->SetOwner(this);
    StartDeadline(kConnectTimeoutMs);
    // A connect that fails at once is reported through the owner, yet Open returns 0; nonzero is
    // kept for having nothing to start.
    if (m_pStream->Connect() != Stream::kOk)
        m_pOwner->OnWireFailed(m_pStream->GetError() ? m_pStream->GetError() : kErrorConnectServerFail);
    return 0;
}

void PeerWireChannel::Connected() {
    m_nStage = kStageHandshake;
    // Idle and the keep-alive count from the connect, not from zero.
    m_nLastReceive = m_nLastSend = UnixTime();
    StartDeadline(kHandshakeTimeoutMs);
    // Made once and only stopped afterwards: a close from inside its own
    // callback must not destroy it.
    if (!m_pTimer) m_pTimer = std::make_unique<Timer>(m_pThread, m_settings.m_nTimerMs, [this] { OnTimer(); });
    m_pTimer->Start();
    if (m_bOutgoing) {
        Send(EncodeHandshake(m_pHost->InfoHash(), m_pHost->LocalPeerId(), true, m_settings.m_bFast));
        Flush();
        return;
    }
    // The stored handshake is judged at once; our answer waits for Establish.
    OnHandshake(m_incomingHandshake);
}

void PeerWireChannel::OnHandshake(const PeerHandshake& remote) {
    // Wrong torrent or our own peer id ends the session; otherwise the owner calls Establish or
    // closes.
    if (remote.m_strInfoHash != m_pHost->InfoHash()) return m_pOwner->OnWireFailed(kErrorBtInfoHashNoMatch);
    if (remote.m_strPeerId == m_pHost->LocalPeerId()) return m_pOwner->OnWireFailed(kErrorBtConnectMyself);
    m_pOwner->OnWireHandshake(remote);
}

void PeerWireChannel::Establish() {
    // Queued before anything the owner sends after accepting, so an incoming peer gets our
    // handshake first.
    if (!m_bOutgoing) Send(EncodeHandshake(m_pHost->InfoHash(), m_pHost->LocalPeerId(), true, m_settings.m_bFast));
    m_nStage = kStageMessages;
    if (m_pDeadline) m_pDeadline->Stop();
}

void PeerWireChannel::Close() {
    // A fresh token expires every watch taken on the old one, so loops and callbacks still on the
    // stack stop touching the channel.
    m_pSession = std::make_unique<LifeToken>();
    if (m_pTimer) m_pTimer->Stop();
    if (m_pDeadline) m_pDeadline->Stop();
    if (m_pStream) {
        m_pStream->SetOwner(nullptr);
        m_pStream->Close();
        m_pStream.reset();
    }
    // A fresh reader drops partial messages; the bitfield limit is set again because a new reader
    // starts at the common limit.
    m_reader = PeerMessageReader(m_bOutgoing);
    if (m_nPieceCount >= 0) m_reader.SetPieceCount(m_nPieceCount);
    m_send.Clear();
    m_bReadThrottled = false;
    m_bReading = false;
    m_nStage = kStageNone;
}

void PeerWireChannel::SetPieceCount(int64_t pieces) {
    m_nPieceCount = pieces;
    m_reader.SetPieceCount(pieces);
}

// The session's token also dies with the channel, so one watch tells both
// a close and the end of the connection.
void PeerWireChannel::OnTimer() {
    // The owner may close here; then nothing more is flushed or read for the dead session.
    auto session = m_pSession->Watch();
    m_pOwner->OnWireTimer();
    if (session.expired()) return;
    Flush();
    if (!session.expired()) ResumeReadingIfDrained();
}

// One timer for both bounds: the connect's is replaced by the handshake's.
void PeerWireChannel::StartDeadline(int64_t ms) {
    if (!m_pDeadline) m_pDeadline = std::make_unique<Timer>(m_pThread, ms, [this] { OnDeadline(); });
    // Stopped before the interval changes so the new bound counts from now, not from the old
    // start.
    m_pDeadline->Stop();
    m_pDeadline->SetInterval(ms);
    m_pDeadline->Start();
}

void PeerWireChannel::OnDeadline() {
    m_pDeadline->Stop();
    if (m_nStage == kStageTransport) return m_pOwner->OnWireFailed(kErrorConnectTimeout);
    // In the message stage a late fire does nothing.
    if (m_nStage == kStageHandshake) return m_pOwner->OnWireFailed(kErrorReceiveDataTimeout);
}

// Strictly more than kIdleSeconds: last received at 1000, Idle turns true at 1151.
bool PeerWireChannel::Idle() const { return UnixTime() - m_nLastReceive > kIdleSeconds; }

bool PeerWireChannel::QueueKeepAliveIfQuiet() {
    // Counts from the connect or the last write the transport took; with that at 1000, the first
    // keep-alive is queued at 1101.
    if (m_nStage != kStageMessages || UnixTime() - m_nLastSend <= kKeepAliveSeconds) return false;
    std::string keepAlive;
    AppendKeepAlive(keepAlive);
    Send(std::move(keepAlive));
    return true;
}

// ---- transport ----

void PeerWireChannel::OnStreamConnected(Stream*) { Connected(); }

void PeerWireChannel::OnStreamReadable(Stream*) { ReadAvailable(); }

void PeerWireChannel::OnStreamWritable(Stream*) {
    auto session = m_pSession->Watch();
    Flush();
    if (session.expired()) return;
    m_pOwner->OnWireWritable();
    if (!session.expired()) ResumeReadingIfDrained();
}

void PeerWireChannel::OnStreamError(Stream*, int32_t code) {
    m_pOwner->OnWireFailed(code ? code : kErrorConnectionClosed);
}

void PeerWireChannel::Send(std::string bytes) { m_send.Push(std::move(bytes)); }

void PeerWireChannel::Flush() {
    if (!m_pStream) return;
    bool wrote = false;
    int32_t error = m_send.Flush(*m_pStream, wrote);
    // m_nLastSend moves only when the transport took bytes, not when they were queued.
    if (wrote) m_nLastSend = UnixTime();
    if (error != 0) m_pOwner->OnWireFailed(error);
}

// Reading stopped while the queue was full; called where a drained queue
// is noticed from outside a read loop (the stream took bytes, the timer).
void PeerWireChannel::ResumeReadingIfDrained() {
    // Nothing to do unless reading was throttled and the queue has room again.
    if (!m_bReadThrottled || m_send.Full() || !m_pStream) return;
    m_bReadThrottled = false;
    ReadAvailable();
}

void PeerWireChannel::ReadAvailable() {
    // Re-entry (a completion that resumes reading while a read loop runs
    // further up the stack) would hand over messages out of order.
    if (m_bReading) return;
    // A close anywhere below ends the session (and may end the channel).
    auto session = m_pSession->Watch();
    m_bReading = true;
    size_t budget = kReadBudget;
    bool more = true;
    while (m_pStream && m_nStage >= kStageHandshake) {
        // What is buffered goes first.
        if (m_reader.ExpectsHandshake()) {
            PeerHandshake remote;
            if (m_reader.NextHandshake(remote) == PeerMessageReader::kMessage) {
                OnHandshake(remote);
                if (session.expired()) return;
                continue;
            }
        } else {
            if (m_pOwner->WireReadPaused()) break;
            // Every message may add an answer: a peer that does not read
            // what it asked for is not read either.
            if (m_send.Full()) {
                // Remembered so ResumeReadingIfDrained restarts reading once the queue drains.
                m_bReadThrottled = true;
                break;
            }
            PeerMessage message;
            PeerMessageReader::Result result = m_reader.Next(message);
            if (result == PeerMessageReader::kInvalid) return m_pOwner->OnWireFailed(kErrorBtInvalidMessage);
            if (result == PeerMessageReader::kMessage) {
                m_pOwner->OnWireMessage(message);
                if (session.expired()) return;
                continue;
            }
        }
        // Reached on kNeedMore or an incomplete handshake; after a would-block or a spent budget
        // the pass above already drained what was buffered, so the turn ends.
        if (!more || budget == 0) break;
        size_t room = 0;
        char* buffer = m_reader.ReadBuffer(room);
        size_t count = 0;
        // Reads straight into the reader: with 20 KiB of budget left and 64 KiB of room, at most
        // 20 KiB is read.
        int result = m_pStream->Read(buffer, std::min(room, budget), count);
        if (result == Stream::kWouldBlock) {
            more = false;
            continue;  // hand over what is buffered, then stop
        }
        // A zero-byte read is the end of stream, reported as kErrorConnectionClosed.
        if (result == Stream::kFailed || count == 0) {
            int32_t code = result == Stream::kFailed && m_pStream->GetError() ? m_pStream->GetError()
                                                                             : kErrorConnectionClosed;
            return m_pOwner->OnWireFailed(code);
        }
        m_reader.Commit(count);
        m_nLastReceive = UnixTime();
        budget -= std::min(budget, count);
    }
    // Flushes the answers the handlers queued during this turn.
    m_bReading = false;
    Flush();
}

}  // namespace quarvel
