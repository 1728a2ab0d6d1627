#include "bittorrent/metadata_connection.h"

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/error_codes.h"

namespace quarvel {

MetadataConnection::MetadataConnection(NetworkThread* thread, MetadataConnectionHost* host, PeerInfo* peer)
    : m_pHost(host), m_pPeer(peer), m_channel(thread, host, this, peer, kWireSettings) {
    m_channel.SetPieceCount(kMaxTorrentPieces);
}

MetadataConnection::MetadataConnection(NetworkThread* thread, MetadataConnectionHost* host, PeerInfo* peer,
                                       std::unique_ptr<Stream> transport, const PeerHandshake& remote)
    : m_pHost(host), m_pPeer(peer), m_channel(thread, host, this, peer, kWireSettings, std::move(transport), remote) {
    m_channel.SetPieceCount(kMaxTorrentPieces);
}

MetadataConnection::~MetadataConnection() = default;

// ---- lifecycle ----

void MetadataConnection::Connect() {
    if (m_nState != kIdle) return;
    m_nState = kConnecting;
    if (int32_t code = m_channel.Open()) Close(code);
}

// Every fault ends the connection for good: a magnet task has other peers
// to ask, and a peer that misbehaved once is not asked again.
void MetadataConnection::Close(int32_t code) {
    if (m_nState == kClosed) return;
    SetError(code);
    DebugLog("metadata peer %s: closed at stage %d with %d", m_pPeer->AddressText().c_str(), m_channel.Stage(), code);
    m_nState = kClosed;
    m_nCurrentPiece = -1;
    m_pPeer->m_bUsable = false;
    m_channel.Close();
}

void MetadataConnection::OnWireTimer() {
    // The close is silent: no session time-out code, the peer just goes.
    if (m_channel.Idle()) return Close(0);
    m_channel.QueueKeepAliveIfQuiet();
}

// ---- handshake ----

void MetadataConnection::OnWireHandshake(const PeerHandshake& remote) {
    // Without the extension protocol there is no metadata to ask for.
    if (!remote.Extension()) return Close(kErrorBtInvalidMessage);
    m_strClient = remote.m_strPeerId.substr(1, 6);
    m_pPeer->m_strText = remote.m_strPeerId;
    m_pPeer->m_bExtensionProtocol = true;
    m_pPeer->m_bFastExtension = remote.Fast();
    m_channel.Establish();
    std::string message;
    AppendExtended(message, kExtensionHandshakeId, EncodeMetadataHandshake());
    m_channel.Send(std::move(message));
    m_nState = kEstablished;
    m_channel.Flush();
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
    m_channel.Send(std::move(message));
}

void MetadataConnection::RequestMetadataPiece(int64_t piece) {
    if (m_channel.Stage() != kStageMessages || m_nState != kEstablished || m_nRemoteUtMetadata == 0) return;
    m_nCurrentPiece = piece;
    SendExtended(m_nRemoteUtMetadata, EncodeMetadataMessage(kMetadataRequest, piece));
    m_channel.Flush();
}

}  // namespace quarvel
