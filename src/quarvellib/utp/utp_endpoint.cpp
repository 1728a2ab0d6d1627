/*
 * Shares one UDP socket among many uTP sockets, filing each under the remote IPv4 address, port
 * and connection id it receives on. Open files an outgoing socket under a random free id; an
 * incoming SYN creates a half-open entry, which Promote wraps in a UtpStream for the acceptor once
 * it connects. Received datagrams are routed by key, with one acknowledgement per socket per
 * batch, and the timer ticks live sockets and erases ended or expired entries. Close bumps
 * m_nGeneration, and every loop that can reach stream callbacks stops when the generation or the
 * weak self-reference changes. ICMP reports read from the error queue fail sockets still
 * connecting to the failed address.
 */
#include "utp/utp_endpoint.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/random_bytes.h"
#include "utp/utp_packet.h"
#include "utp/utp_stream.h"

namespace quarvel {

namespace {

// A steady clock, so socket timing is unaffected by changes to the wall clock.
int64_t MonotonicUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Null for a missing or non-IPv4 address, which every caller treats as an unusable peer.
const sockaddr_in* Ipv4(const Endpoint& endpoint) {
    if (!endpoint.HasAddress() || endpoint.Family() != AF_INET) return nullptr;
    return reinterpret_cast<const sockaddr_in*>(endpoint.Address());
}

}  // namespace

UtpEndpoint::UtpEndpoint(NetworkThread* thread) : m_pThread(thread) {}

UtpEndpoint::~UtpEndpoint() { Close(); }

// Closing first makes a second Bind start from an empty endpoint; any failing step closes the
// socket again and returns its error, with EBADF when attaching fails.
int32_t UtpEndpoint::Bind(uint16_t port) {
    Close();
    int32_t error = m_socket.Create(AF_INET, SOCK_DGRAM);
    if (error == 0) error = m_socket.Bind(Endpoint("0.0.0.0", port));
    if (error == 0 && !m_socket.Attach(m_pThread, this, kSocketRead)) error = EBADF;
    if (error != 0) {
        m_socket.Close();
        return error;
    }
    // The results of these setsockopt calls are not checked.
    int size = kSocketBufferBytes;
    setsockopt(m_socket.Handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(m_socket.Handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    int on = 1;
    // With IP_RECVERR, ICMP errors for sent datagrams are queued on the socket, where
    // ReadErrorQueue reads them.
    setsockopt(m_socket.Handle(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    // Taken from the bound name, so binding port 0 reports the port the kernel chose.
    m_nPort = m_socket.LocalName().Port();
    // Deferred work and ticks exist only while bound; Defer does nothing without m_pDefer.
    m_pDefer = std::make_unique<ClosureTarget>(m_pThread);
    m_pTimer = std::make_unique<Timer>(m_pThread, kTickMs, [this] { OnTick(); });
    m_pTimer->Start();
    DebugLog("utp endpoint on udp port %u", static_cast<unsigned>(m_nPort));
    return 0;
}

void UtpEndpoint::Close() {
    // Incremented first, so any receive, delivery or tick loop running further up the stack sees
    // it and stops.
    ++m_nGeneration;
    m_pTimer.reset();
    m_socket.Close();
    m_nPort = 0;
    // Every stream hears the end before its socket goes.
    std::vector<UtpStream*> owners;
    // Owners are collected before any DetachSocket runs, so the map is not walked while stream
    // code executes.
    for (auto& [key, entry] : m_mapSockets)
        if (entry.m_pOwner && !entry.m_bReleased) owners.push_back(entry.m_pOwner);
    for (UtpStream* owner : owners) owner->DetachSocket();
    m_mapSockets.clear();
    m_mapKeys.clear();
    m_nHalfOpen = 0;
    m_vecTouched.clear();
    m_pDefer.reset();
    m_bErrorQueueDue = false;
}

// A non-IPv4 remote gives address and port zero; both are kept in network byte order as in
// sockaddr_in.
UtpEndpoint::Key UtpEndpoint::KeyOf(const Endpoint& remote, uint16_t id) const {
    const sockaddr_in* in = Ipv4(remote);
    return Key{in ? in->sin_addr.s_addr : 0, in ? in->sin_port : static_cast<uint16_t>(0), id};
}

std::unique_ptr<UtpSocket> UtpEndpoint::MakeSocket(const Endpoint& remote, bool incoming) {
    UtpSocket::Hooks hooks;
    // The socket outlives neither the endpoint nor its entry.
    hooks.m_fnSend = [this, remote](const uint8_t* data, size_t length) {
        int32_t error = 0;
        // A datagram the kernel does not take counts as lost: the socket
        // sends it again.
        if (m_socket.SendTo(data, length, remote, error) >= 0 || error == EAGAIN || error == EWOULDBLOCK) return;
        // An ICMP report for an earlier datagram fails the next send,
        // whoever it is for: this one goes again, and the report is read
        // once the socket that is sending has finished.
        m_socket.SendTo(data, length, remote, error);
        // Only one error-queue read is queued at a time; the closure clears the flag and does
        // nothing if the endpoint is gone.
        if (!m_bErrorQueueDue) {
            m_bErrorQueueDue = true;
            Defer([alive = weak_from_this(), this] {
                if (alive.expired()) return;
                m_bErrorQueueDue = false;
                ReadErrorQueue();
            });
        }
    };
    // When the socket needs a new receive id, Rekey moves its entry to a new key.
    hooks.m_fnNewReceiveId = [this](UtpSocket& socket, uint16_t& id) { return Rekey(socket, id); };
    hooks.m_fnNowUs = MonotonicUs;
    hooks.m_fnRandom = SystemRandomBytes;
    auto socket = std::make_unique<UtpSocket>(std::move(hooks), incoming);
    socket->SetOption(UtpSocket::kOptionBackoffProfile, 0);
    return socket;
}

UtpSocket* UtpEndpoint::Open(UtpStream* owner, const Endpoint& remote, int32_t& error) {
    error = 0;
    if (!IsBound()) {
        error = kErrorNotBound;
        return nullptr;
    }
    // Only IPv4 peers can be filed, since keys hold an IPv4 address.
    if (Ipv4(remote) == nullptr) {
        error = kErrorNotRegistered;
        return nullptr;
    }
    if (m_mapSockets.size() >= kMaxSockets) {
        error = kErrorNoConnectionId;
        return nullptr;
    }
    uint16_t id = 0;
    // Only the address and port of this key are used; FreeId picks the id.
    if (!FreeId(KeyOf(remote, 0), id)) {
        error = kErrorNoConnectionId;
        return nullptr;
    }
    Key key = KeyOf(remote, id);
    Entry entry;
    entry.m_pSocket = MakeSocket(remote, false);
    entry.m_remote = remote;
    entry.m_pOwner = owner;
    entry.m_nCreatedMs = TickCount();
    entry.m_nSerial = ++m_nSerial;
    UtpSocket* socket = entry.m_pSocket.get();
    // The reverse map lets Rekey and Release find a socket's key from its pointer.
    m_mapKeys[socket] = key;
    m_mapSockets.emplace(key, std::move(entry));
    int32_t result = socket->Connect(id);
    if (result != 0) {
        // Erase also calls DetachSocket on the owner, as its entry is not released yet.
        Erase(key);
        error = result;
        return nullptr;
    }
    return socket;
}

bool UtpEndpoint::FreeId(const Key& peer, uint16_t& id) const {
    // Up to kIdAttempts random ids; false when every one collides.
    for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
        SystemRandomBytes(reinterpret_cast<uint8_t*>(&id), sizeof id);
        // Our packets carry id + 1: a socket of the peer's filed under it
        // would take our SYN's followers.
        if (m_mapSockets.count(Key{peer.m_nAddress, peer.m_nPort, id}) == 0 &&
            m_mapSockets.count(Key{peer.m_nAddress, peer.m_nPort, static_cast<uint16_t>(id + 1)}) == 0)
            return true;
    }
    return false;
}

bool UtpEndpoint::Rekey(UtpSocket& socket, uint16_t& id) {
    auto known = m_mapKeys.find(&socket);
    if (known == m_mapKeys.end()) return false;
    Key old = known->second;
    // The new id is checked against the same address and port.
    if (!FreeId(old, id)) return false;
    // The entry moves with its node: references to it stay valid.
    auto node = m_mapSockets.extract(old);
    if (node.empty()) return false;
    node.key() = Key{old.m_nAddress, old.m_nPort, id};
    // The old key in m_vecTouched no longer matches and is skipped at the flush; clearing the flag
    // lets the next delivery queue the new key.
    node.mapped().m_bTouched = false;
    known->second = node.key();
    m_mapSockets.insert(std::move(node));
    return true;
}

// The entry stays filed until the tick sees the socket closed or failed; clearing the owner keeps
// Erase and Close from detaching a stream that has already let go.
void UtpEndpoint::Release(UtpSocket* socket) {
    auto it = m_mapKeys.find(socket);
    if (it == m_mapKeys.end()) return;
    auto entry = m_mapSockets.find(it->second);
    if (entry == m_mapSockets.end()) return;
    entry->second.m_pOwner = nullptr;
    entry->second.m_bReleased = true;
    socket->Close();
}

void UtpEndpoint::Defer(std::function<void()> fn) {
    if (m_pDefer) m_pDefer->RunAsync(std::move(fn));
}

// ---- receiving ----

void UtpEndpoint::OnError(int32_t) {
    // Reports are read first, then any datagrams, since the loop signalled an error instead of
    // readable.
    ReadErrorQueue();
    // The loop reports an error instead of readable: datagrams may wait.
    if (m_socket.IsOpen()) OnReadable();
}

void UtpEndpoint::ReadErrorQueue() {
    uint64_t generation = m_nGeneration;
    // At most kReceiveBatch reports per call; the loop ends when the queue is empty, the socket
    // closes or the endpoint is closed meanwhile.
    for (int i = 0; i < kReceiveBatch && m_socket.IsOpen() && generation == m_nGeneration; ++i) {
        sockaddr_in target{};
        char control[512];
        // Only the start of the failed datagram is read; the code needs only the address it went
        // to.
        uint8_t payload[64];
        iovec io{payload, sizeof payload};
        msghdr message{};
        message.msg_name = &target;
        message.msg_namelen = sizeof target;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (recvmsg(m_socket.Handle(), &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
        bool refused = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
            const auto* report = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
            // Only an ICMP refusal or unreachable report counts, and the last IP_RECVERR message
            // in the control data decides.
            refused = report->ee_origin == SO_EE_ORIGIN_ICMP &&
                      (report->ee_errno == ECONNREFUSED || report->ee_errno == EHOSTUNREACH ||
                       report->ee_errno == ENETUNREACH);
        }
        if (!refused || message.msg_namelen < sizeof target || target.sin_family != AF_INET) continue;
        // The datagram that failed went to `target`: its connects fail.
        std::vector<UtpSocket*> connecting;
        for (auto& [key, entry] : m_mapSockets)
            if (key.m_nAddress == target.sin_addr.s_addr && key.m_nPort == target.sin_port &&
                entry.m_pSocket->State() == UtpState::kSynSent)
                connecting.push_back(entry.m_pSocket.get());
        for (UtpSocket* socket : connecting) {
            if (generation != m_nGeneration) return;
            socket->OnUnreachable();
        }
    }
}

void UtpEndpoint::OnReadable() {
    uint8_t buffer[2048];
    auto alive = weak_from_this();
    uint64_t generation = m_nGeneration;
    // At most kReceiveBatch datagrams per call; an empty socket ends the batch early.
    for (int i = 0; i < kReceiveBatch && m_socket.IsOpen(); ++i) {
        Endpoint from;
        int32_t error = 0;
        ssize_t got = m_socket.ReceiveFrom(buffer, sizeof buffer, from, error);
        if (got < 0) {
            if (error == EAGAIN || error == EWOULDBLOCK) break;
            // A pending ICMP report ends the read instead of a datagram:
            // its details wait in the error queue.
            ReadErrorQueue();
            if (generation != m_nGeneration) return;
            continue;
        }
        ++m_stats.m_nDatagrams;
        Route(buffer, static_cast<size_t>(got), from);
        // Routing can reach stream callbacks that close or destroy this endpoint.
        if (alive.expired() || generation != m_nGeneration) return;
    }
    // One acknowledgement per socket for the whole batch.
    std::vector<Key> touched;
    // Swapped out so deliveries made while flushing start a fresh list; keys erased meanwhile are
    // skipped.
    touched.swap(m_vecTouched);
    for (const Key& key : touched) {
        auto it = m_mapSockets.find(key);
        if (it == m_mapSockets.end()) continue;
        it->second.m_bTouched = false;
        it->second.m_pSocket->FlushAck();
    }
}

void UtpEndpoint::Route(const uint8_t* data, size_t length, const Endpoint& from) {
    // A header, version 1, a known type; everything else is not for us.
    if (length < kUtpHeaderSize || (data[0] & 0x0F) != kUtpVersion || (data[0] >> 4) > 4 || Ipv4(from) == nullptr) {
        ++m_stats.m_nDropped;
        return;
    }
    auto type = static_cast<UtpType>(data[0] >> 4);
    // Bytes 2 and 3 hold the id big-endian: 0x12, 0x34 give 0x1234.
    uint16_t id = static_cast<uint16_t>(data[2] << 8 | data[3]);
    // A SYN carrying id 100 is filed under 101; id 0xFFFF wraps to 0.
    if (type == UtpType::kSyn) return OnSyn(KeyOf(from, static_cast<uint16_t>(id + 1)), data, length, from);
    Key key = KeyOf(from, id);
    auto it = m_mapSockets.find(key);
    if (it == m_mapSockets.end()) {
        ++m_stats.m_nDropped;
        return;
    }
    Deliver(it->second, key, data, length);
}

void UtpEndpoint::Deliver(Entry& entry, const Key& key, const uint8_t* data, size_t length) {
    // The first delivery of a batch queues the key for the single acknowledgement in OnReadable.
    if (!entry.m_bTouched) {
        entry.m_bTouched = true;
        m_vecTouched.push_back(key);
    }
    UtpSocket* socket = entry.m_pSocket.get();
    bool wasHalfOpen = entry.m_bHalfOpen;
    uint64_t generation = m_nGeneration;
    // May call into the owning stream, which may release the socket (but
    // not destroy it: that happens here, on the tick).
    socket->ProcessPacket(data, length);
    if (generation != m_nGeneration) return;
    // A half-open entry is promoted once its socket reaches connected, or has already received a
    // FIN.
    if (wasHalfOpen) {
        UtpState state = socket->State();
        if (state == UtpState::kConnected || state == UtpState::kFinReceived) Promote(key);
    }
}

void UtpEndpoint::OnSyn(const Key& key, const uint8_t* data, size_t length, const Endpoint& from) {
    auto it = m_mapSockets.find(key);
    if (it != m_mapSockets.end()) {
        // The same SYN again (our answer was lost); a SYN colliding with an
        // outgoing socket of ours is dropped by that socket.
        Deliver(it->second, key, data, length);
        return;
    }
    // Refused SYNs are only counted; no socket is created and nothing is answered.
    if (!m_bAcceptIncoming || !m_fnAcceptor || m_mapSockets.size() >= kMaxSockets) {
        ++m_stats.m_nSynRefused;
        return;
    }
    // Room is made before filing, so the new entry is never the one evicted.
    EvictHalfOpenFor(key.m_nAddress);
    Entry entry;
    entry.m_pSocket = MakeSocket(from, true);
    entry.m_remote = from;
    entry.m_bHalfOpen = true;
    entry.m_nCreatedMs = TickCount();
    entry.m_nSerial = ++m_nSerial;
    m_mapKeys[entry.m_pSocket.get()] = key;
    auto [filed, inserted] = m_mapSockets.emplace(key, std::move(entry));
    ++m_nHalfOpen;
    filed->second.m_pSocket->ProcessPacket(data, length);
    // The SYN's id + 1 is the socket's receive id: what the key says.
    if (filed->second.m_pSocket->ReceiveId() != key.m_nId) Erase(key);
}

void UtpEndpoint::EvictHalfOpenFor(uint32_t address) {
    // Entry serials grow with each entry, so the lowest serial is the oldest.
    if (m_nHalfOpen == 0) return;
    const Key* oldest = nullptr;
    const Key* oldestOfAddress = nullptr;
    uint64_t oldestSerial = UINT64_MAX, oldestOfAddressSerial = UINT64_MAX;
    size_t ofAddress = 0;
    for (const auto& [key, entry] : m_mapSockets) {
        if (!entry.m_bHalfOpen) continue;
        if (entry.m_nSerial < oldestSerial) {
            oldestSerial = entry.m_nSerial;
            oldest = &key;
        }
        if (key.m_nAddress != address) continue;
        ++ofAddress;
        if (entry.m_nSerial < oldestOfAddressSerial) {
            oldestOfAddressSerial = entry.m_nSerial;
            oldestOfAddress = &key;
        }
    }
    Key victim{};
    // The oldest entry of this address goes when that address holds kMaxHalfOpenPerAddress or
    // more; otherwise the oldest of all goes when the total is at kMaxHalfOpen; otherwise nothing
    // goes.
    if (ofAddress >= kMaxHalfOpenPerAddress && oldestOfAddress)
        victim = *oldestOfAddress;
    else if (m_nHalfOpen >= kMaxHalfOpen && oldest)
        victim = *oldest;
    else
        return;
    ++m_stats.m_nHalfOpenEvicted;
    Erase(victim);
}

void UtpEndpoint::Promote(const Key& key) {
    auto it = m_mapSockets.find(key);
    if (it == m_mapSockets.end() || !it->second.m_bHalfOpen) return;
    Entry& entry = it->second;
    entry.m_bHalfOpen = false;
    --m_nHalfOpen;
    ++m_stats.m_nAccepted;
    // The stream gets a weak reference, so it can outlive the endpoint without keeping it alive.
    auto stream = std::make_unique<UtpStream>(weak_from_this(), entry.m_pSocket.get(), entry.m_remote);
    // The owner is set before the acceptor runs, so a stream closed at once is found by Release.
    entry.m_pOwner = stream.get();
    Endpoint remote = entry.m_remote;
    // The acceptor may close the stream at once, which releases the socket.
    m_fnAcceptor(std::move(stream), remote);
}

void UtpEndpoint::Erase(const Key& key) {
    auto it = m_mapSockets.find(key);
    if (it == m_mapSockets.end()) return;
    // Keeps m_nHalfOpen equal to the number of half-open entries.
    if (it->second.m_bHalfOpen) --m_nHalfOpen;
    if (it->second.m_pOwner && !it->second.m_bReleased) it->second.m_pOwner->DetachSocket();
    m_mapKeys.erase(it->second.m_pSocket.get());
    // Removing the entry destroys its UtpSocket.
    m_mapSockets.erase(it);
}

// ---- the clock ----

void UtpEndpoint::OnTick() {
    int64_t now = TickCount();
    std::vector<Key> finished;
    std::vector<UtpSocket*> ticking;
    ticking.reserve(m_mapSockets.size());
    for (auto& [key, entry] : m_mapSockets) {
        UtpState state = entry.m_pSocket->State();
        bool ended = state == UtpState::kClosed || state == UtpState::kFailed;
        // Half-open entries go once ended or older than kHalfOpenTimeoutMs; other ended sockets
        // stay until their owner releases them or none remains, and only sockets not ended are
        // ticked.
        if (entry.m_bHalfOpen && (ended || now - entry.m_nCreatedMs > kHalfOpenTimeoutMs))
            finished.push_back(key);
        else if (ended && (entry.m_bReleased || entry.m_pOwner == nullptr))
            finished.push_back(key);
        else if (!ended)
            ticking.push_back(entry.m_pSocket.get());
    }
    // Erasing comes before ticking, and the ticking list holds only entries not erased here, so
    // its pointers stay valid.
    for (const Key& key : finished) Erase(key);
    // A tick may reach a stream whose owner releases another socket: that
    // one is only marked, so the pointers stay valid for this pass.
    auto alive = weak_from_this();
    uint64_t generation = m_nGeneration;
    for (UtpSocket* socket : ticking) {
        socket->Tick();
        if (alive.expired() || generation != m_nGeneration) return;
    }
}

}  // namespace quarvel
