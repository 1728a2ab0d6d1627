/*
 * Runs the DHT over one IPv4 UDP socket, optionally tunnelled through a SOCKS5 UDP relay. It
 * connects the engine through hooks for sending, saving the table, time, randomness and found
 * peers. Start binds the socket, builds the engine from the saved snapshot and queues the
 * bootstrap routers. A periodic timer then feeds that queue, ticks the engine and re-announces
 * registered torrents when due. Incoming datagrams are unwrapped from the relay when one is in
 * use, and found peers reach the receiver registered for their info hash.
 */
#include "dht/dht_service.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "core/bencode.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "dht/dht_engine.h"
#include "core/error_codes.h"
#include "core/random_bytes.h"
#include "net/network_settings.h"
#include "net/resolver.h"
#include "net/socks5_udp_association.h"

namespace quarvel {

// Space-separated host:port pairs, parsed by ParseNodeList like any user-supplied list.
const char* const DhtService::kDefaultRouters = "router.bittorrent.com:6881 dht.transmissionbt.com:6881";

namespace {

// A saved table is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxSnapshot = 1 << 20;

// Socket addresses hold the port and IPv4 address in network byte order, so both are converted to
// host order. IPv6 copies its 16 raw bytes, and any other family fails.
bool ToDhtEndpoint(const Endpoint& endpoint, DhtEndpoint& out) {
    if (endpoint.Family() == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(endpoint.Address());
        out = DhtEndpoint::FromIpv4(ntohl(in->sin_addr.s_addr), ntohs(in->sin_port));
        return true;
    }
    if (endpoint.Family() == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(endpoint.Address());
        std::memcpy(out.m_address.data(), &in6->sin6_addr, 16);
        out.m_nPort = ntohs(in6->sin6_port);
        return true;
    }
    return false;
}

}  // namespace

// An empty text loads the default routers.
DhtService::DhtService(NetworkThread* thread) : m_pThread(thread) { SetRouters({}); }

DhtService::~DhtService() {
    // Stop saves the table before tearing down the engine, socket and timer.
    if (m_bRunning) Stop();
}

std::vector<std::pair<std::string, uint16_t>> DhtService::ParseNodeList(const std::string& text) {
    std::vector<std::pair<std::string, uint16_t>> out;
    size_t i = 0;
    // At most 64 entries. Whitespace, commas and semicolons separate entries, and runs of them are
    // skipped.
    while (i < text.size() && out.size() < 64) {
        while (i < text.size() && (std::isspace(static_cast<unsigned char>(text[i])) || text[i] == ',' || text[i] == ';'))
            ++i;
        size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) && text[i] != ',' && text[i] != ';')
            ++i;
        std::string entry = text.substr(start, i - start);
        if (entry.empty()) continue;
        std::string host = entry;
        // The port used when an entry names none.
        uint32_t port = 6881;
        size_t colon = entry.rfind(':');
        // "[::1]:6881", "host:6881"; a bare IPv6 address has more colons than that.
        if (colon != std::string::npos && (entry[0] == '[' || entry.find(':') == colon)) {
            host = entry.substr(0, colon);
            port = 0;
            std::string digits = entry.substr(colon + 1);
            // One to five digits only, so stoul cannot throw here. Values of 0 or above 65535 are
            // dropped below.
            if (digits.empty() || digits.size() > 5) continue;
            bool ok = true;
            for (char c : digits) ok = ok && std::isdigit(static_cast<unsigned char>(c));
            if (!ok) continue;
            port = static_cast<uint32_t>(std::stoul(digits));
        }
        // Brackets are stripped from an IPv6 host.
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        if (host.empty() || port == 0 || port > 65535) continue;
        out.emplace_back(host, static_cast<uint16_t>(port));
    }
    return out;
}

void DhtService::SetRouters(const std::string& text) {
    // Text with no valid entries leaves the router list empty.
    m_vecRouters = ParseNodeList(text.empty() ? std::string(kDefaultRouters) : text);
}

void DhtService::SetState(const std::string& snapshot) {
    // Empty or over-1 MiB input is rejected without parsing. Anything other than one complete
    // bencoded dictionary with nothing after it leaves the stored snapshot unchanged.
    if (snapshot.empty() || snapshot.size() > kMaxSnapshot) return;
    BencodeInput input(snapshot);
    BencodeDictionary dictionary;
    if (!dictionary.Parse(input) || !input.AtEnd()) return;
    // The lock covers only the store, since the engine's save hook writes the same field.
    ScopedLock lock(m_lock);
    m_strSnapshot = snapshot;
}

std::string DhtService::GetState() const {
    ScopedLock lock(m_lock);
    return m_strSnapshot;
}

void DhtService::SaveSnapshot(std::string snapshot) {
    ScopedLock lock(m_lock);
    m_strSnapshot = std::move(snapshot);
}

int32_t DhtService::Start(uint16_t port) {
    // A second Start restarts: the old socket, engine and timer are torn down first.
    if (m_bRunning) Stop();
    ProxySettings proxy = NetworkSettings::Instance().GetProxy();
    // Any proxy type other than SOCKS5 turns the DHT off rather than letting datagrams bypass it.
    if (proxy.m_nType != kProxyNone && proxy.m_nType != kProxySocks5) {
        DebugLog("DHT: off, the proxy cannot relay UDP");
        return kErrorNotSupportedProtocol;
    }
    if (int32_t error = m_socket.Create(AF_INET, SOCK_DGRAM)) return error;
    // Binds on all interfaces. With port 0 the system picks a port, and m_nPort is read back from
    // the bound name further down.
    if (int32_t error = m_socket.Bind(Endpoint("0.0.0.0", port))) {
        m_socket.Close();
        DebugLog("DHT: cannot bind UDP port %u: %d", port, error);
        return error;
    }
    if (proxy.m_nType == kProxySocks5) {
        // Until OnRelay(0) reports the relay ready, outgoing datagrams are dropped and incoming
        // ones ignored.
        m_bRelayReady = false;
        m_pRelay = std::make_unique<Socks5UdpAssociation>(m_pThread, proxy, m_socket.LocalName(),
                                                          [this](int32_t code) { OnRelay(code); });
        if (int32_t error = m_pRelay->Start()) {
            m_pRelay.reset();
            m_socket.Close();
            return error;
        }
    }
    m_socket.Attach(m_pThread, this, kSocketRead);

    DhtEngine::Hooks hooks;
    hooks.m_fnSend = [this](const DhtEndpoint& to, const uint8_t* data, size_t length) { SendDatagram(to, data, length); };
    hooks.m_fnSaveTable = [this](std::string snapshot) { SaveSnapshot(std::move(snapshot)); };
    hooks.m_fnDebug = [](const std::string& line) { DebugLog("DHT: %s", line.c_str()); };
    hooks.m_fnNowMs = [] { return TickCount(); };
    hooks.m_fnUnixSeconds = [] { return UnixTime(); };
    hooks.m_fnRandom = SystemRandomBytes;
    hooks.m_fnPeers = [this](const std::string& infoHash, const std::vector<DhtEndpoint>& peers) {
        OnPeersFound(infoHash, peers);
    };
    // -1 when no listen-port callback is set.
    hooks.m_fnListenPort = [this] { return m_fnListenPort ? m_fnListenPort() : -1; };
    // The engine starts from the saved snapshot, which may be empty.
    m_pEngine = std::make_unique<DhtEngine>(std::move(hooks), GetState());
    m_pEngine->Enable(true, 0);

    // A fresh reply target per run. Stop destroys it, so resolutions begun before then go
    // unanswered.
    m_pReply = std::make_unique<ReplyTarget>(m_pThread);
    m_deqPending.clear();
    m_bResolving = false;
    // Router entries are flagged so they reach the engine as bootstrap nodes, not ordinary nodes.
    for (const auto& [host, routerPort] : m_vecRouters) m_deqPending.push_back({host, routerPort, true});
    m_nPort = m_socket.LocalName().Port();
    m_nNodeCount = m_pEngine->GetNodeCount();
    m_bRunning = true;
    m_pTimer = std::make_unique<Timer>(m_pThread, kTickMs, [this] { OnTick(); });
    m_pTimer->Start();
    // Torrents registered while stopped are looked up now.
    int64_t now = TickCount();
    for (auto& [hash, registration] : m_mapTorrents) registration.m_nNextAnnounce = now;
    FeedNextBootstrap();
    // Reads anything already waiting on the socket.
    OnReadable();
    return 0;
}

void DhtService::Stop() {
    if (!m_bRunning) return;
    // The timer goes first, so no OnTick runs against a half-stopped service.
    m_pTimer.reset();
    m_pReply.reset();  // a resolution still running answers nobody
    m_bResolving = false;
    m_deqPending.clear();
    // Saving before the engine is destroyed lets the save hook store the final snapshot.
    if (m_pEngine) m_pEngine->SaveTable();
    m_pEngine.reset();
    // Detached before closing, so no read notice arrives for a closed socket.
    m_socket.Detach();
    m_socket.Close();
    m_pRelay.reset();
    m_bRelayReady = false;
    m_bRunning = false;
    m_nPort = 0;
    m_nNodeCount = 0;
}

void DhtService::AddTorrent(const std::string& infoHash, DhtPeerReceiver* receiver) {
    // Hashes other than 20 bytes and null receivers are ignored. Registering the same hash again
    // replaces its receiver.
    if (infoHash.size() != 20 || receiver == nullptr) return;
    Registration& registration = m_mapTorrents[infoHash];
    registration.m_pReceiver = receiver;
    if (m_bRunning) Announce(infoHash, registration);
}

void DhtService::RemoveTorrent(const std::string& infoHash, DhtPeerReceiver* receiver) {
    auto it = m_mapTorrents.find(infoHash);
    // Removed only when the receiver matches, so a previous owner cannot remove a newer
    // registration.
    if (it != m_mapTorrents.end() && it->second.m_pReceiver == receiver) m_mapTorrents.erase(it);
}

void DhtService::AddNode(const std::string& host, uint16_t port) {
    // Ignored while stopped, since Start clears the queue; the queue is capped at 256 entries.
    if (!m_bRunning || host.empty() || port == 0 || m_deqPending.size() >= 256) return;
    m_deqPending.push_back({host, port, false});
}

void DhtService::Announce(const std::string& infoHash, Registration& registration) {
    uint32_t flags = 0;
    if (registration.m_pReceiver->IsDhtSeed()) flags |= DhtEngine::kAnnounceSeed;
    // With no port to listen on, announcing would send peers to nothing.
    if (!m_fnListenPort || m_fnListenPort() <= 0) flags |= DhtEngine::kAnnounceNoAnnounce;
    m_pEngine->AnnounceInfoHash(infoHash, flags, {});
    // While fewer than kSettledNodeCount nodes are known, the next announce uses the early
    // interval.
    registration.m_nNextAnnounce = TickCount() + (m_pEngine->GetNodeCount() < kSettledNodeCount
                                                      ? kEarlyAnnounceIntervalMs
                                                      : kAnnounceIntervalMs);
}

void DhtService::OnPeersFound(const std::string& infoHash, const std::vector<DhtEndpoint>& peers) {
    auto it = m_mapTorrents.find(infoHash);
    // Torrents removed in the meantime and empty peer lists are skipped.
    if (it == m_mapTorrents.end() || peers.empty()) return;
    if (DebugLogEnabled())
        DebugLog("DHT: %zu peers found for %s", peers.size(), DhtId::FromString(infoHash).ToHex().c_str());
    it->second.m_pReceiver->OnDhtPeers(peers);
}

void DhtService::OnTick() {
    if (!m_bRunning) return;
    // Order per tick: pending bootstrap entries, the engine tick, the refreshed node count, then
    // any announces that are due.
    FeedNextBootstrap();
    m_pEngine->Tick();
    m_nNodeCount = m_pEngine->GetNodeCount();
    int64_t now = TickCount();
    for (auto& [hash, registration] : m_mapTorrents)
        if (now >= registration.m_nNextAnnounce) Announce(hash, registration);
}

// One entry per tick: a numeric address goes to the node at once, a name is
// resolved off the engine thread first. A name that does not resolve is
// dropped.
void DhtService::FeedNextBootstrap() {
    // Numeric entries are consumed one after another in this loop. The first name starts a
    // resolution and ends the call, and m_bResolving blocks further calls until it answers.
    while (!m_deqPending.empty() && !m_bResolving) {
        Pending next = m_deqPending.front();
        Endpoint endpoint(next.m_strHost, next.m_nPort);
        if (endpoint.HasAddress()) {
            m_deqPending.pop_front();
            DhtEndpoint node;
            // Only IPv4 nodes are passed on, since SendDatagram sends nothing else.
            if (!ToDhtEndpoint(endpoint, node) || !node.IsIpv4()) continue;
            if (next.m_bRouter)
                m_pEngine->AddBootstrapNode(node);
            else
                m_pEngine->AddNode(node);
            continue;
        }
        m_bResolving = true;
        Resolver::Resolve(m_pReply->Channel(), next.m_strHost, next.m_nPort,
                          [this, next](int32_t error, const std::vector<Endpoint>& addresses) {
                              m_bResolving = false;
                              // The entry being resolved is still at the front, as nothing else
                              // pops the queue while m_bResolving is set.
                              if (!m_deqPending.empty()) m_deqPending.pop_front();
                              // A failed name is dropped; the engine check covers a service
                              // stopped in the meantime.
                              if (error != 0 || !m_pEngine) return;
                              for (const Endpoint& address : addresses) {
                                  DhtEndpoint node;
                                  if (!ToDhtEndpoint(address, node) || !node.IsIpv4()) continue;
                                  // The requested port is set explicitly on the resolved address.
                                  node.m_nPort = next.m_nPort;
                                  if (next.m_bRouter)
                                      m_pEngine->AddBootstrapNode(node);
                                  else
                                      m_pEngine->AddNode(node);
                                  // Only the first usable IPv4 address is added.
                                  break;
                              }
                          });
        return;
    }
}

// The relay is ready, or it failed or ended: then the DHT stops, since its
// datagrams have no way out but around the proxy.
void DhtService::OnRelay(int32_t code) {
    // 0 means the relay is ready.
    if (code == 0) {
        m_bRelayReady = true;
        DebugLog("DHT: through the proxy's UDP relay %s:%u", m_pRelay->Relay().AddressText().c_str(),
                 m_pRelay->Relay().Port());
        return;
    }
    DebugLog("DHT: the proxy's UDP relay is gone (%d): DHT stopped", code);
    Stop();
}

void DhtService::SendDatagram(const DhtEndpoint& to, const uint8_t* data, size_t length) {
    // IPv6 destinations are never sent.
    if (!m_socket.IsOpen() || !to.IsIpv4()) return;
    int32_t error = 0;
    if (m_pRelay) {
        // Before the relay is ready there is no way out: the datagram is
        // lost, as on a network that drops it, and the lookups retry.
        if (!m_bRelayReady) return;
        // Each datagram is wrapped with its real destination and sent to the relay's own address
        // instead.
        std::string wrapped = Socks5UdpAssociation::Wrap(
            to.Ipv4(), to.m_nPort, std::string_view(reinterpret_cast<const char*>(data), length));
        m_socket.SendTo(wrapped.data(), wrapped.size(), m_pRelay->Relay(), error);
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(to.Ipv4());
    address.sin_port = htons(to.m_nPort);
    // A full send buffer drops the datagram, as the network would.
    m_socket.SendTo(data, length, Endpoint(reinterpret_cast<const sockaddr*>(&address), sizeof address), error);
}

void DhtService::OnReadable() {
    if (!m_socket.IsOpen() || !m_pEngine) return;
    // One stack buffer per call. A relayed payload points into it, so it is handed over before the
    // next read.
    uint8_t buffer[kDatagramCapacity];
    // At most kReadsPerTurn datagrams per readable event, so one busy socket cannot hold the
    // thread.
    for (int i = 0; i < kReadsPerTurn; ++i) {
        Endpoint from;
        int32_t error = 0;
        ssize_t got = m_socket.ReceiveFrom(buffer, sizeof buffer, from, error);
        // A negative count, whatever its cause, ends the turn.
        if (got < 0) return;
        const uint8_t* payload = buffer;
        size_t length = static_cast<size_t>(got);
        if (m_pRelay) {
            // Only what the relay forwards: anything else came around the proxy.
            std::string_view inner;
            if (!m_bRelayReady || !m_pRelay->IsFromRelay(from) ||
                !Socks5UdpAssociation::Unwrap(std::string_view(reinterpret_cast<const char*>(buffer), length), from,
                                              inner))
                continue;
            payload = reinterpret_cast<const uint8_t*>(inner.data());
            length = inner.size();
        }
        DhtEndpoint source;
        // A source port of 0 cannot be answered, so such datagrams are dropped.
        if (!ToDhtEndpoint(from, source) || source.m_nPort == 0) continue;
        // Only datagrams that pass the engine's quick check are handed over.
        if (!DhtEngine::IsDhtDatagram(payload, length)) continue;
        m_pEngine->ProcessIncoming(payload, length, source);
        if (!m_pEngine) return;  // stopped from inside a callback
    }
}

}  // namespace quarvel
