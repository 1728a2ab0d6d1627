#include "bittorrent/metadata_connection.h"

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/error_codes.h"

namespace quarvel {

namespace {
constexpr size_t kReadBudget = 256 * 1024;  // per readiness report
}  // namespace

MetadataConnection::MetadataConnection(NetworkThread* thread, MetadataConnectionHost* host, PeerInfo* peer)
    : m_pThread(thread), m_pHost(host), m_pPeer(peer), m_bOutgoing(true), m_reader(true) {
    m_reader.SetPieceCount(kMaxTorrentPieces);
}

MetadataConnection::MetadataConnection(NetworkThread* thread, MetadataConnectionHost* host, PeerInfo* peer,
                                       std::unique_ptr<Stream> transport, const PeerHandshake& remote)
    : m_pThread(thread),
      m_pHost(host),
      m_pPeer(peer),
      m_bOutgoing(false),
      m_pStream(std::move(transport)),
      m_incomingHandshake(remote),
      m_reader(false) {
    m_reader.SetPieceCount(kMaxTorrentPieces);
}

MetadataConnection::~MetadataConnection() {
    if (m_pStream) {
        m_pStream->SetOwner(nullptr);
        m_pStream->Close();
    }
}

// ---- lifecycle ----

void MetadataConnection::Connect() {
    if (m_nState != kIdle) return;
    m_nState = kConnecting;
    if (!m_bOutgoing) {
        if (!m_pStream) return Close(kErrorConnectionClosed);
        m_pStream->SetOwner(this);
        Connected();
        return;
    }
    m_nStage = kStageTransport;
    m_pStream = m_pHost->CreateTransport(*m_pPeer);
    if (!m_pStream) return Close(kErrorConnectServerFail);
    m_pStream->SetOwner(this);
    if (m_pStream->Connect() != Stream::kOk) Close(m_pStream->GetError() ? m_pStream->GetError() : kErrorConnectServerFail);
}

void MetadataConnection::Connected() {
    m_nStage = kStageHandshake;
    m_nLastReceive = m_nLastSend = UnixTime();
    // Made once and only stopped afterwards: a close from inside its own
    // callback must not destroy it.
    if (!m_pTimer) m_pTimer = std::make_unique<Timer>(m_pThread, kTimerMs, [this] { OnTimer(); });
    m_pTimer->Start();
    if (m_bOutgoing) {
        Send(EncodeHandshake(m_pHost->InfoHash(), m_pHost->LocalPeerId(), true, false));
        Flush();
        return;
    }
    ProcessHandshake(m_incomingHandshake);
}

// Every fault ends the connection for good: a magnet task has other peers
// to ask, and a peer that misbehaved once is not asked again.
void MetadataConnection::Close(int32_t code) {
    if (m_nState == kClosed) return;
    SetError(code);
    DebugLog("metadata peer %s: closed at stage %d with %d", m_pPeer->AddressText().c_str(), m_nStage, code);
    m_nState = kClosed;
    m_nCurrentPiece = -1;
    m_pPeer->m_bUsable = false;
    if (m_pTimer) m_pTimer->Stop();
    if (m_pStream) {
        m_pStream->SetOwner(nullptr);
        m_pStream->Close();
        m_pStream.reset();
    }
    m_send.Clear();
    m_bReadThrottled = false;
}

void MetadataConnection::OnTimer() {
    int64_t now = UnixTime();
    // The close is silent: no session time-out code, the peer just goes.
    if (now - m_nLastReceive > kIdleSeconds) return Close(0);
    if (m_nStage == kStageMessages && now - m_nLastSend > kKeepAliveSeconds) {
        std::string keepAlive;
        AppendKeepAlive(keepAlive);
        Send(keepAlive);
    }
    auto alive = m_life.Watch();
    Flush();
    if (!alive.expired()) ResumeReadingIfDrained();
}

// ---- transport ----

void MetadataConnection::OnStreamConnected(Stream*) { Connected(); }

void MetadataConnection::OnStreamReadable(Stream*) { ReadAvailable(); }

void MetadataConnection::OnStreamWritable(Stream*) {
    auto alive = m_life.Watch();
    Flush();
    if (!alive.expired()) ResumeReadingIfDrained();
}

void MetadataConnection::OnStreamError(Stream*, int32_t code) { Close(code ? code : kErrorConnectionClosed); }

void MetadataConnection::Send(std::string_view bytes) { m_send.Push(std::string(bytes)); }

void MetadataConnection::Flush() {
    if (!m_pStream) return;
    bool wrote = false;
    int32_t error = m_send.Flush(*m_pStream, wrote);
    if (wrote) m_nLastSend = UnixTime();
    if (error != 0) Close(error);
}

void MetadataConnection::ResumeReadingIfDrained() {
    if (!m_bReadThrottled || m_send.Full() || !m_pStream || m_nState == kClosed) return;
    m_bReadThrottled = false;
    ReadAvailable();
}

void MetadataConnection::ReadAvailable() {
    if (m_bReading) return;
    auto alive = m_life.Watch();
    m_bReading = true;
    size_t budget = kReadBudget;
    bool more = true;
    while (m_pStream && m_nState != kClosed && m_nStage >= kStageHandshake) {
        if (m_reader.ExpectsHandshake()) {
            PeerHandshake remote;
            if (m_reader.NextHandshake(remote) == PeerMessageReader::kMessage) {
                if (!ProcessHandshake(remote) || alive.expired()) break;
                continue;
            }
        } else {
            // Every request gets a reject: a peer that does not read them
            // is not read either.
            if (m_send.Full()) {
                m_bReadThrottled = true;
                break;
            }
            PeerMessage message;
            PeerMessageReader::Result result = m_reader.Next(message);
            if (result == PeerMessageReader::kInvalid) {
                Close(kErrorBtInvalidMessage);
                break;
            }
            if (result == PeerMessageReader::kMessage) {
                if (!Dispatch(message) || alive.expired()) break;
                continue;
            }
        }
        if (!more || budget == 0) break;
        size_t room = 0;
        char* buffer = m_reader.ReadBuffer(room);
        size_t count = 0;
        int result = m_pStream->Read(buffer, std::min(room, budget), count);
        if (result == Stream::kWouldBlock) {
            more = false;
            continue;  // parse what is buffered, then stop
        }
        if (result == Stream::kFailed || count == 0) {
            Close(result == Stream::kFailed && m_pStream->GetError() ? m_pStream->GetError() : kErrorConnectionClosed);
            break;
        }
        m_reader.Commit(count);
        m_nLastReceive = UnixTime();
        budget -= std::min(budget, count);
    }
    if (alive.expired()) return;
    m_bReading = false;
    Flush();
}

// ---- handshake ----

bool MetadataConnection::ProcessHandshake(const PeerHandshake& remote) {
    if (remote.m_strInfoHash != m_pHost->InfoHash()) {
        Close(kErrorBtInfoHashNoMatch);
        return false;
    }
    if (remote.m_strPeerId == m_pHost->LocalPeerId()) {
        Close(kErrorBtConnectMyself);
        return false;
    }
    // Without the extension protocol there is no metadata to ask for.
    if (!remote.Extension()) {
        Close(kErrorBtInvalidMessage);
        return false;
    }
    m_strClient = remote.m_strPeerId.substr(1, 6);
    m_pPeer->m_strText = remote.m_strPeerId;
    m_pPeer->m_bExtensionProtocol = true;
    m_pPeer->m_bFastExtension = remote.Fast();
    if (!m_bOutgoing) Send(EncodeHandshake(m_pHost->InfoHash(), m_pHost->LocalPeerId(), true, false));
    std::string message;
    AppendExtended(message, kExtensionHandshakeId, EncodeMetadataHandshake());
    Send(message);
    m_nState = kEstablished;
    m_nStage = kStageMessages;
    Flush();
    return m_nState == kEstablished;
}

// ---- messages ----

bool MetadataConnection::Dispatch(PeerMessage& message) {
    // Piece data has no place on a connection that never asks for any.
    if (message.m_nId == kMsgPiece) {
        Close(kErrorBtInvalidMessage);
        return false;
    }
    if (message.m_nId != kMsgExtended) return true;
    if (!OnExtended(message.m_payload)) {
        Close(kErrorBtInvalidMessage);
        return false;
    }
    return m_nState == kEstablished;
}

bool MetadataConnection::OnExtended(std::string_view payload) {
    if (payload.empty()) return false;
    uint8_t extension = static_cast<uint8_t>(payload[0]);
    std::string_view body = payload.substr(1);
    if (extension == kExtensionHandshakeId) {
        ExtensionHandshake remote;
        if (!ParseExtensionHandshake(body, remote)) return false;
        // An id outside 1-255 cannot be sent back in the id byte.
        if (remote.m_nUtMetadata > 0 && remote.m_nUtMetadata <= 255) m_nRemoteUtMetadata = remote.m_nUtMetadata;
        if (!remote.m_strClient.empty()) m_strClient = remote.m_strClient;
        // The first size stays: a later handshake cannot move the table under us.
        if (m_nMetadataSize < 0 && remote.m_nMetadataSize > 0) m_nMetadataSize = remote.m_nMetadataSize;
        auto alive = m_life.Watch();
        m_pHost->OnMetadataHandshake(*this);
        return !alive.expired();
    }
    if (extension == kOurUtMetadataId) return OnMetadataMessage(body);
    return true;
}

bool MetadataConnection::OnMetadataMessage(std::string_view payload) {
    MetadataMessage message;
    if (!ParseMetadataMessage(payload, message)) return false;
    switch (message.m_nType) {
    case kMetadataRequest:
        // We serve no metadata: every request is refused, piece for piece.
        SendExtended(m_nRemoteUtMetadata, EncodeMetadataMessage(kMetadataReject, message.m_nPiece));
        return true;
    case kMetadataData: {
        m_nCurrentPiece = -1;
        m_nReceived += static_cast<int64_t>(message.m_data.size());
        auto alive = m_life.Watch();
        m_pHost->OnMetadataData(*this, message.m_nPiece, message.m_data);
        return !alive.expired();
    }
    case kMetadataReject: {
        m_nCurrentPiece = -1;
        auto alive = m_life.Watch();
        m_pHost->OnMetadataReject(*this, message.m_nPiece);
        return !alive.expired();
    }
    default:
        return true;
    }
}

void MetadataConnection::SendExtended(int64_t remoteId, const std::string& dictionary) {
    if (remoteId <= 0 || remoteId > 255) return;
    std::string message;
    AppendExtended(message, static_cast<uint8_t>(remoteId), dictionary);
    Send(message);
}

void MetadataConnection::RequestMetadataPiece(int64_t piece) {
    if (m_nStage != kStageMessages || m_nState != kEstablished || m_nRemoteUtMetadata == 0) return;
    m_nCurrentPiece = piece;
    SendExtended(m_nRemoteUtMetadata, EncodeMetadataMessage(kMetadataRequest, piece));
    Flush();
}

}  // namespace quarvel
