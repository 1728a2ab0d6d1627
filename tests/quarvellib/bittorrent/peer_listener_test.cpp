// The peer listener against sockets that never speak: they must not keep an
// honest peer out. And which endpoints are the listener itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bittorrent/peer_listener.h"
#include "bittorrent/peer_message.h"
#include "core/network_thread.h"
#include "core/thread.h"

using namespace quarvel;

namespace {

const std::string kHash(20, 'h');

class Handler : public IncomingPeerHandler {
public:
    // Runs for each handshake the listener hands over; the two trailing integers are ignored.
    void OnIncomingPeer(std::unique_ptr<Stream> transport, const PeerHandshake& remote, uint32_t, uint16_t) override {
        m_strPeerId = remote.m_strPeerId;
        ++m_nPeers;  // before the close the test may see
        if (transport) transport->Close();
    }
    std::atomic<int> m_nPeers{0};
    std::string m_strPeerId;  // engine thread
};

class ListenerRig {
public:
    // The comma expression starts the thread before m_control is built from its address; this
    // works because m_thread is declared first and so is initialised first.
    ListenerRig() : m_control((m_thread.Start(), &m_thread)) {
        m_control.RunSync([this] {
            m_pListener = std::make_unique<PeerListener>(&m_thread);
            m_nError = m_pListener->Start(0);
            m_pListener->RegisterTorrent(kHash, &m_handler);
        });
    }
    // The listener is destroyed on the engine thread, and only then is that thread stopped.
    ~ListenerRig() {
        m_control.RunSync([this] { m_pListener.reset(); });
        m_thread.Stop();
    }
    template <typename F>
    auto OnEngine(F fn) {
        // The result is value-initialised, then assigned inside the closure, so the return type
        // must be default-constructible and assignable; capturing by reference is valid because
        // RunSync blocks until the closure has run.
        decltype(fn()) result{};
        m_control.RunSync([&] { result = fn(); });
        return result;
    }
    uint16_t Port() { return OnEngine([this] { return m_pListener->LocalPort(); }); }

    NetworkThread m_thread;
    ClosureTarget m_control;
    Handler m_handler;
    std::unique_ptr<PeerListener> m_pListener;
    // Stays -1 unless Start ran; the tests require 0.
    int32_t m_nError = -1;
};

// A TCP connection to the listener from `from` (a loopback address, host order).
int ConnectFrom(uint32_t from, uint16_t port) {
    // bind fixes the source address, so in the many-addresses case iteration 3 connects from
    // 0x7f000005.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(from);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(0x7f000001);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Silent sockets first, from one address or from many; then an honest
// peer from 127.0.0.1 whose handshake must reach the torrent, however full
// the table of pending handshakes was.
TEST(PeerListenerTest, SilentConnectionsDoNotLockHonestPeersOut) {
    struct Case {
        const char* what;
        bool manyAddresses;
        size_t mostPending;  // after the honest peer got through
    };
    // From one source the per-address cap bounds the table; from many sources only the global cap
    // does.
    std::vector<Case> cases = {
        {"from our peers' own address", false, PeerListener::kMaxPendingPerAddress},
        {"from many addresses", true, PeerListener::kMaxPending},
    };
    ListenerRig rig;
    ASSERT_EQ(rig.m_nError, 0);
    uint16_t port = rig.Port();
    int expectedPeers = 0;
    for (const Case& c : cases) {
        std::vector<int> silent;
        // Twice kMaxPending sockets overflow either cap, whatever its value.
        for (uint32_t i = 0; i < 2 * PeerListener::kMaxPending; ++i) {
            int fd = ConnectFrom(c.manyAddresses ? 0x7f000002 + i : 0x7f000001, port);
            ASSERT_GE(fd, 0) << c.what;
            silent.push_back(fd);
        }
        int honest = ConnectFrom(0x7f000001, port);
        ASSERT_GE(honest, 0);
        std::string handshake = EncodeHandshake(kHash, "-XX0001-honesthonest", true, true);
        ASSERT_EQ(send(honest, handshake.data(), handshake.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(handshake.size()));
        // Handed over, or closed unheard: whichever comes first.
        ++expectedPeers;
        // If the socket becomes readable and recv returns 0 before the count rises, the listener
        // closed the honest peer unheard, and the wait ends early instead of running the full 120
        // s in 50 ms polls.
        bool closedUnheard = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (rig.m_handler.m_nPeers < expectedPeers && !closedUnheard &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd entry{honest, POLLIN, 0};
            if (poll(&entry, 1, 50) > 0) {
                char byte = 0;
                closedUnheard = recv(honest, &byte, 1, MSG_DONTWAIT) == 0 && rig.m_handler.m_nPeers < expectedPeers;
            }
        }
        EXPECT_EQ(rig.m_handler.m_nPeers.load(), expectedPeers) << c.what;
        // Read through OnEngine because the handler writes m_strPeerId on the engine thread.
        EXPECT_EQ(rig.OnEngine([&] { return rig.m_handler.m_strPeerId; }), "-XX0001-honesthonest") << c.what;
        // Every silent socket was accepted before the honest one.
        EXPECT_LE(rig.OnEngine([&] { return rig.m_pListener->PendingCount(); }), c.mostPending) << c.what;
        for (int fd : silent) close(fd);
        close(honest);
        // Clears the id so the next case must set it again; the assignment's value gives OnEngine
        // a std::string to return.
        rig.OnEngine([&] { return rig.m_handler.m_strPeerId = ""; });
    }
}

TEST(PeerListenerTest, OwnEndpointIsTheListenPortOnALocalAddress) {
    ListenerRig rig;
    ASSERT_EQ(rig.m_nError, 0);
    uint16_t port = rig.Port();
    struct Case {
        const char* what;
        uint32_t address;
        uint16_t port;
        bool own;
    };
    // The wildcard address and any loopback address on our port count as own; another port or a
    // non-loopback address does not.
    std::vector<Case> cases = {
        {"loopback, our port", 0x7f000001, port, true},
        {"another loopback address, our port", 0x7f000002, port, true},
        {"0.0.0.0, our port", 0, port, true},
        {"loopback, another port", 0x7f000001, static_cast<uint16_t>(port + 1), false},
        {"a documentation address, our port", 0xcb007105, port, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rig.OnEngine([&] { return rig.m_pListener->IsOwnEndpoint(c.address, c.port); }), c.own) << c.what;
}

}  // namespace
