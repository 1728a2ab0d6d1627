/*
 * Accepts peer connections over TCP and uTP on one port and routes each, after its handshake, to
 * the handler registered for its info hash. Each accepted stream becomes a Pending kept in
 * m_mapPending under its own address. Erasing the entry destroys the Pending and closes its
 * stream, unless OnHandshake has already taken the stream for a handler. A one-second timer
 * expires slow handshakes, and EvictPendingFor bounds the map before each insert.
 */
#include "bittorrent/peer_listener.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <vector>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/error_codes.h"
#include "net/network_settings.h"
#include "net/tcp_stream.h"
#include "utp/utp_endpoint.h"
#include "utp/utp_stream.h"

namespace quarvel {

namespace {
// One length byte, a 19-byte protocol name, 8 reserved bytes, a 20-byte info hash and a 20-byte
// peer id.
constexpr size_t kHandshakeLength = 68;

uint32_t HostOrderAddress(const Endpoint& endpoint) {
    if (endpoint.Family() != AF_INET) return 0;
    return ntohl(reinterpret_cast<const sockaddr_in*>(endpoint.Address())->sin_addr.s_addr);
}

std::set<uint32_t> LocalInterfaceAddresses() {
    std::set<uint32_t> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return addresses;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET)
            addresses.insert(ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr));
    freeifaddrs(list);
    return addresses;
}
}

// One accepted connection until its handshake is read: exactly the
// handshake's bytes, so whatever follows stays for the task's connection.
class PeerListener::Pending : private StreamOwner {
public:
    Pending(PeerListener* listener, std::unique_ptr<Stream> stream, const Endpoint& remote, uint64_t serial)
        : m_pListener(listener),
          m_pStream(std::move(stream)),
          m_remote(remote),
          m_nStarted(TickCount()),
          m_nSerial(serial) {
        m_pStream->SetOwner(this);
    }
    // Detaching first keeps events raised by Close from reaching an object being destroyed; a
    // stream already taken by TakeStream is left alone.
    ~Pending() override {
        if (m_pStream) {
            m_pStream->SetOwner(nullptr);
            m_pStream->Close();
        }
    }
    void Read() {
        while (m_strBuffer.size() < kHandshakeLength) {
            char buffer[kHandshakeLength];
            size_t count = 0;
            int result = m_pStream->Read(buffer, kHandshakeLength - m_strBuffer.size(), count);
            if (result == Stream::kWouldBlock) return;
            // OnHandshake destroys this Pending, so each call to it is the last thing Read does.
            if (result != Stream::kOk || count == 0) return m_pListener->OnHandshake(this, false);
            m_strBuffer.append(buffer, count);
            // Only the BitTorrent protocol is spoken here.
            if (static_cast<unsigned char>(m_strBuffer[0]) != 19) return m_pListener->OnHandshake(this, false);
        }
        m_pListener->OnHandshake(this, true);
    }
    bool Parse(PeerHandshake& handshake) {
        PeerMessageReader reader(true);
        size_t room = 0;
        char* buffer = reader.ReadBuffer(room);
        // A fresh reader offers 128 bytes of room, more than the 68 buffered here.
        if (room < m_strBuffer.size()) return false;
        std::copy(m_strBuffer.begin(), m_strBuffer.end(), buffer);
        reader.Commit(m_strBuffer.size());
        return reader.NextHandshake(handshake) == PeerMessageReader::kMessage;
    }
    std::unique_ptr<Stream> TakeStream() {
        // Clearing the owner hands the stream over with no callbacks into this Pending, and the
        // emptied pointer keeps the destructor from closing it.
        m_pStream->SetOwner(nullptr);
        return std::move(m_pStream);
    }
    const Endpoint& Remote() const { return m_remote; }
    int64_t Started() const { return m_nStarted; }
    // Order of acceptance (ticks tie within a millisecond).
    uint64_t Serial() const { return m_nSerial; }

private:
    void OnStreamConnected(Stream*) override {}
    void OnStreamReadable(Stream*) override { Read(); }
    void OnStreamWritable(Stream*) override {}
    void OnStreamError(Stream*, int32_t) override { m_pListener->OnHandshake(this, false); }

    PeerListener* m_pListener;
    std::unique_ptr<Stream> m_pStream;
    Endpoint m_remote;
    std::string m_strBuffer;
    int64_t m_nStarted;
    uint64_t m_nSerial;
};

PeerListener::PeerListener(NetworkThread* thread)
    : m_pThread(thread), m_pUtp(std::make_shared<UtpEndpoint>(thread)) {
    m_pUtp->SetAcceptor([this](std::unique_ptr<UtpStream> stream, const Endpoint& remote) {
        AddPending(NetworkSettings::Instance().WrapAccepted(m_pThread, std::move(stream)), remote);
    });
}

PeerListener::~PeerListener() {
    Stop();
    // The endpoint is shared and can outlive the listener, so its acceptor must stop calling into
    // this object.
    m_pUtp->SetAcceptor(nullptr);
}

int32_t PeerListener::Start(uint16_t port) {
    Stop();
    int32_t error = 0;
    // Any port will do: one the kernel gives for TCP that UDP can have too.
    for (int attempt = 0; attempt < (port == 0 ? kAnyPortAttempts : 1); ++attempt) {
        // With port 0 the kernel picks the TCP port and uTP must bind the same number; if UDP has
        // it taken, both close and another attempt starts. A fixed port gets one attempt.
        error = m_socket.Create(AF_INET, SOCK_STREAM);
        if (error == 0) error = m_socket.Bind(Endpoint("0.0.0.0", port));
        if (error == 0) error = m_socket.Listen(128);
        if (error == 0 && !m_socket.Attach(m_pThread, this, kSocketRead)) error = EBADF;
        if (error == 0) error = m_pUtp->Bind(m_socket.LocalName().Port());
        if (error == 0) break;
        m_socket.Close();
        m_pUtp->Close();
    }
    if (error != 0) return error;
    m_nPort = m_socket.LocalName().Port();
    m_pUtp->SetAcceptIncoming(m_nTransportMode != kTransportTcp);
    // Read once per start; IsOwnEndpoint relies on this snapshot.
    m_setLocalAddresses = LocalInterfaceAddresses();
    // Every second, pending handshakes older than kHandshakeTimeoutMs are dropped.
    m_pExpiry = std::make_unique<Timer>(m_pThread, 1000, [this] { ExpirePending(); });
    m_pExpiry->Start();
    DebugLog("peer listener on port %u", static_cast<unsigned>(m_nPort));
    return 0;
}

void PeerListener::Stop() {
    // The timer goes first so ExpirePending cannot run against a half-stopped listener; clearing
    // the map closes every unfinished incoming stream, and port 0 makes IsOwnEndpoint answer
    // false.
    m_pExpiry.reset();
    m_socket.Close();
    m_pUtp->Close();
    m_mapPending.clear();
    m_nPort = 0;
}

void PeerListener::SetTransportMode(int32_t mode) {
    m_nTransportMode = mode == kTransportTcp || mode == kTransportUtp ? mode : kTransportBoth;
    m_pUtp->SetAcceptIncoming(m_nTransportMode != kTransportTcp);
}

void PeerListener::RegisterTorrent(const std::string& infoHash, IncomingPeerHandler* handler) {
    m_mapTorrents[infoHash] = handler;
}

void PeerListener::UnregisterTorrent(const std::string& infoHash) { m_mapTorrents.erase(infoHash); }

bool PeerListener::IsOwnEndpoint(uint32_t address, uint16_t port) const {
    if (m_nPort == 0 || port != m_nPort) return false;
    // We listen on every address: all of 127/8 and 0.0.0.0 reach us.
    return address >> 24 == 127 || address == 0 || m_setLocalAddresses.count(address) != 0;
}

void PeerListener::EvictPendingFor(uint32_t address) {
    Pending* oldest = nullptr;
    Pending* oldestOfAddress = nullptr;
    size_t ofAddress = 0;
    for (const auto& [raw, pending] : m_mapPending) {
        // One pass finds the oldest pending overall and the oldest from this address, by
        // acceptance serial.
        if (oldest == nullptr || pending->Serial() < oldest->Serial()) oldest = raw;
        if (HostOrderAddress(pending->Remote()) != address) continue;
        ++ofAddress;
        if (oldestOfAddress == nullptr || pending->Serial() < oldestOfAddress->Serial()) oldestOfAddress = raw;
    }
    // At most one entry goes per call, enough since AddPending calls this before each insert: an
    // address with 8 pending loses its oldest even below 64 in all, else a full map loses its
    // overall oldest.
    if (ofAddress >= kMaxPendingPerAddress)
        m_mapPending.erase(oldestOfAddress);
    else if (m_mapPending.size() >= kMaxPending)
        m_mapPending.erase(oldest);
}

void PeerListener::OnReadable() {
    for (;;) {
        Socket accepted;
        Endpoint remote;
        if (m_socket.Accept(accepted, &remote) != 0) return;
        // Closed at once when peers are to come over uTP only.
        if (m_nTransportMode == kTransportUtp) continue;
        AddPending(NetworkSettings::Instance().WrapAccepted(
                       m_pThread, std::make_unique<TcpStream>(m_pThread, accepted, remote)),
                   remote);
    }
}

void PeerListener::AddPending(std::unique_ptr<Stream> stream, const Endpoint& remote) {
    EvictPendingFor(HostOrderAddress(remote));
    auto pending = std::make_unique<Pending>(this, std::move(stream), remote, ++m_nPendingSerial);
    Pending* raw = pending.get();
    m_mapPending.emplace(raw, std::move(pending));
    // Read may complete the handshake and erase the entry at once, so raw must not be used after
    // it.
    raw->Read();
}

void PeerListener::OnError(int32_t code) { DebugLog("peer listener: error %d", code); }

void PeerListener::OnHandshake(Pending* pending, bool ok) {
    auto it = m_mapPending.find(pending);
    if (it == m_mapPending.end()) return;
    // Moving ownership out before erasing keeps the Pending alive through the parse; if the
    // function returns without handing off the stream, owned's destructor closes it, which refuses
    // the peer.
    std::unique_ptr<Pending> owned = std::move(it->second);
    m_mapPending.erase(it);
    PeerHandshake handshake;
    if (!ok || !owned->Parse(handshake)) return;
    auto torrent = m_mapTorrents.find(handshake.m_strInfoHash);
    // No task is registered for this info hash, so the connection is dropped.
    if (torrent == m_mapTorrents.end()) return;
    const Endpoint& remote = owned->Remote();
    torrent->second->OnIncomingPeer(owned->TakeStream(), handshake, HostOrderAddress(remote), remote.Port());
}

void PeerListener::ExpirePending() {
    int64_t now = TickCount();
    std::vector<Pending*> expired;
    for (const auto& [raw, pending] : m_mapPending)
        if (now - pending->Started() > kHandshakeTimeoutMs) expired.push_back(raw);
    // Erasing only after the scan keeps the map's iteration valid.
    for (Pending* raw : expired) m_mapPending.erase(raw);
}

}  // namespace quarvel
