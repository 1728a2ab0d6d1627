/*
 * Keeps two collections of sources: candidates waiting to be dialled, and active sources that each
 * own their connections. Candidates arrive through AddCandidate, and incoming peers through
 * Accept, both filtered by address checks and the ban set. Each ConnectCycleAt first removes
 * active sources marked unusable. It then moves candidates to active and starts their connections
 * until a cap is reached: established connections, half-open peer connections, or connects within
 * the current one-second window. Ban marks matching active sources unusable, and the next cycle's
 * sweep removes them.
 */
#include "bittorrent/peer_connection_manager.h"

#include <vector>

#include "bittorrent/peer_connection.h"
#include "core/clock.h"
#include "core/debug_log.h"

namespace quarvel {

PeerConnectionManager::PeerConnectionManager(PeerConnectionManagerHost* host) : m_pHost(host) {}

PeerConnectionManager::~PeerConnectionManager() {
    m_active.Clear();
    m_candidates.Clear();
}

bool PeerConnectionManager::IsDialable(const PeerAddress& address) {
    uint32_t first = address.m_nAddress >> 24;
    // 0/8 "this network", 224/4 multicast, 240/4 reserved and 255.255.255.255.
    return address.m_nPort != 0 && first != 0 && first < 224;
}

bool PeerConnectionManager::KeepDialableAddresses(PeerInfo& peer) const {
    // Prunes the peer's own list in place, so later dialling only sees the kept addresses.
    std::erase_if(peer.m_vecAddresses, [this](const PeerAddress& address) {
        // Our own listener, as a tracker lists us among the peers, would
        // only be dialled to learn it is ourselves.
        return !IsDialable(address) || (m_fnOwnEndpoint && m_fnOwnEndpoint(address.m_nAddress, address.m_nPort));
    });
    return !peer.m_vecAddresses.empty();
}

int32_t PeerConnectionManager::AddCandidate(std::unique_ptr<SourceRecord> source) {
    // Null, banned, or arriving while the candidate list already holds kMaxCandidates: all are
    // refused with -1.
    if (!source || Banned(*source) || m_candidates.Size() >= kMaxCandidates) return -1;
    if (source->m_nType == kSourcePeer && !KeepDialableAddresses(static_cast<PeerInfo&>(*source))) return -1;
    // A peer already connected comes back from every announce: not again.
    if (source->m_nType == kSourcePeer && m_active.HasKey(source->Key())) return -1;
    return m_candidates.File(std::move(source));
}

bool PeerConnectionManager::Banned(const SourceRecord& source) const {
    if (source.m_nType != kSourcePeer) return false;
    for (const PeerAddress& address : static_cast<const PeerInfo&>(source).m_vecAddresses)
        if (IsBanned(address.m_nAddress)) return true;
    return false;
}

bool PeerConnectionManager::ActiveHasText(const std::string& text) const {
    return FindActiveByText(text) != nullptr;
}

SourceRecord* PeerConnectionManager::FindActiveByText(const std::string& text) const {
    for (const auto& [id, source] : m_active.Sources())
        if (source->AddressText() == text) return source.get();
    return nullptr;
}

void PeerConnectionManager::Sweep() {
    // Ids are gathered first because Take removes entries from m_active, which would upset the
    // loop walking it.
    std::vector<int32_t> ended;
    for (const auto& [id, source] : m_active.Sources())
        if (!source->m_bUsable) ended.push_back(id);
    for (int32_t id : ended) {
        std::unique_ptr<SourceRecord> source = m_active.Take(id);
        // Dropping the connections here destroys them together with the record taken out of the
        // active set.
        source->m_vecConnections.clear();
    }
}

size_t PeerConnectionManager::EstablishedCount() const {
    size_t count = 0;
    for (const auto& [id, source] : m_active.Sources())
        for (const auto& connection : source->m_vecConnections)
            if (connection->State() == TorrentConnection::kEstablished) ++count;
    return count;
}

// A peer connection waiting to reconnect dials again by itself, without
// asking here: it counts, or each retry would add to the cap.
size_t PeerConnectionManager::HalfOpenCount() const {
    size_t count = 0;
    for (const auto& [id, source] : m_active.Sources()) {
        if (source->m_nType != kSourcePeer) continue;
        for (const auto& connection : source->m_vecConnections) {
            int32_t state = connection->State();
            if (state == TorrentConnection::kConnecting || state == TorrentConnection::kWaitingToReconnect) ++count;
        }
    }
    return count;
}

int32_t PeerConnectionManager::ConnectCycle() { return ConnectCycleAt(TickCount()); }

int32_t PeerConnectionManager::ConnectCycleAt(int64_t nowMs) {
    Sweep();
    // The per-second connect budget restarts once 1000 ms have passed. A window started at 5000
    // still holds at 5999 and is replaced at 6000.
    if (!m_bWindowOpen || nowMs - m_nWindowStart >= 1000) {
        m_bWindowOpen = true;
        m_nWindowStart = nowMs;
        m_nWindowConnects = 0;
    }
    int32_t started = 0;
    size_t established = EstablishedCount();
    size_t halfOpen = HalfOpenCount();
    while (established < kMaxConnections && halfOpen < kMaxHalfOpen && m_nWindowConnects < kMaxConnectsPerSecond) {
        std::unique_ptr<SourceRecord> source = m_candidates.TakeFirst();
        if (!source) break;
        // A candidate that is skipped here, or whose connection cannot be created or filed, is
        // destroyed at the end of the iteration rather than put back.
        if (Banned(*source) || ActiveHasText(source->AddressText()) || !source->MayConnect()) continue;
        std::unique_ptr<TorrentConnection> connection = m_pHost->CreateConnection(*source);
        if (!connection) continue;
        // The pointer is kept before the move, since the record is reached only through it once
        // m_active owns it.
        SourceRecord* filed = source.get();
        if (m_active.File(std::move(source)) < 0) continue;
        filed->m_vecConnections.push_back(std::move(connection));
        filed->m_vecConnections.back()->Connect();
        // Counted even when the connect failed at once: the next cycle
        // counts again.
        if (filed->m_nType == kSourcePeer) ++halfOpen;
        ++started;
        ++m_nWindowConnects;
    }
    return started;
}

bool PeerConnectionManager::Accept(std::unique_ptr<PeerInfo> peer, std::unique_ptr<Stream> transport,
                                   const PeerHandshake& remote) {
    auto refuse = [&] {
        if (transport) transport->Close();
        return false;
    };
    // refuse closes the transport still held here, so the refused remote is not left open.
    if (!m_pHost->AcceptsIncoming()) return refuse();
    // The one mend to the open door: a banned address stays banned when it
    // comes to us.
    if (Banned(*peer)) return refuse();
    if (ActiveHasText(peer->AddressText()) || peer->AddressText() == m_pHost->LocalPeerId()) return refuse();
    // Incoming connections are allowed until established ones reach twice the outgoing cap.
    if (EstablishedCount() >= 2 * kMaxConnections) return refuse();
    std::unique_ptr<TorrentConnection> connection =
        m_pHost->CreateIncomingConnection(*peer, std::move(transport), remote);
    // The transport was moved into CreateIncomingConnection, so nothing is left here to close.
    if (!connection) return false;
    PeerInfo* filed = peer.get();
    if (m_active.File(std::move(peer)) < 0) return false;  // the connection closes its transport
    filed->m_vecConnections.push_back(std::move(connection));
    filed->m_vecConnections.back()->Connect();
    return true;
}

void PeerConnectionManager::Ban(uint32_t address, int32_t code) {
    // Address 0 is never banned.
    if (address == 0) return;
    m_setBanned.insert(address);
    DebugLog("ban %s", PeerInfo::DottedAddress(address).c_str());
    // Every connection is collected before any is closed, so CloseForGood never runs while
    // m_active is being walked.
    std::vector<TorrentConnection*> closing;
    for (const auto& [id, source] : m_active.Sources()) {
        if (source->m_nType != kSourcePeer || !Banned(*source)) continue;
        source->m_bUsable = false;
        for (const auto& connection : source->m_vecConnections) closing.push_back(connection.get());
    }
    for (TorrentConnection* connection : closing) connection->CloseForGood(code);
}

void PeerConnectionManager::ForEachPeerConnection(const std::function<void(PeerConnection&)>& visit) const {
    for (const auto& [id, source] : m_active.Sources()) {
        if (source->m_nType != kSourcePeer) continue;
        // The cast relies on each connection of a kSourcePeer source being a PeerConnection.
        for (const auto& connection : source->m_vecConnections) visit(static_cast<PeerConnection&>(*connection));
    }
}

void PeerConnectionManager::ForEachActiveSource(const std::function<void(SourceRecord&)>& visit) const {
    for (const auto& [id, source] : m_active.Sources()) visit(*source);
}

void PeerConnectionManager::ForEachPickerConnection(const std::function<void(const PickerConnection&)>& visit) const {
    // Unlike ForEachPeerConnection, this visits connections of every source type.
    for (const auto& [id, source] : m_active.Sources())
        for (const auto& connection : source->m_vecConnections) visit(*connection);
}

}  // namespace quarvel
