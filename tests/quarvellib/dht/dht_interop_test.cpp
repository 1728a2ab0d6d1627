// Our node and a libtorrent DHT node on loopback, inside a network namespace
// of the test's own with nothing but loopback up: each must understand the
// other's queries, replies and tokens well enough that an announce made by
// either lands in the other's peer store.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dht/dht_engine.h"
#include "support/daemon.h"
#include "support/libtorrent_peer.h"
#include "support/temp_dir.h"

namespace quarvel {
namespace {

bool WriteFile(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
}

// A user and network namespace of our own, with loopback up and the same
// uid and gid inside as outside.
std::string EnterPrivateNetwork() {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return "unshare failed";
    if (!WriteFile("/proc/self/setgroups", "deny") ||
        !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return "id maps not written";
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, true) &&
              ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0) close(fd);
    return up ? "" : "loopback not up";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The whole exchange; runs in the namespace. Returns "" or what went wrong.
std::string Exchange() {
    using Clock = std::chrono::steady_clock;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return "no UDP socket";
    uint16_t ourPort = ntohs(local.sin_port);
    uint16_t theirPort = pellago::test::FreePort();
    const DhtEndpoint them = DhtEndpoint::FromIpv4(INADDR_LOOPBACK, theirPort);
    const std::string theirHash(20, '\x11');  // libtorrent announces this
    const std::string ourHash(20, '\x22');    // we announce this, port 7777

    std::mt19937 random(1);
    std::vector<std::string> debug;
    DhtEngine::Hooks hooks;
    hooks.m_fnSend = [&](const DhtEndpoint& to, const uint8_t* data, size_t size) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(to.Ipv4());
        addr.sin_port = htons(to.m_nPort);
        sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    };
    auto start = Clock::now();
    hooks.m_fnNowMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    hooks.m_fnUnixSeconds = [] { return static_cast<int64_t>(time(nullptr)); };
    hooks.m_fnRandom = [&](uint8_t* out, size_t n) {
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(random());
    };
    hooks.m_fnListenPort = [] { return 7777; };
    hooks.m_fnDebug = [&](const std::string& line) { debug.push_back(line); };
    DhtEngine engine(std::move(hooks), {});

    pellago::test::TempDir dir;
    std::string log = dir.File("libtorrent.log");
    pellago::test::Process peer({pellago::test::kSystemPython, PELLAGO_SOURCE_DIR "/tests/quarvellib/dht/dht_peer.py",
                                 std::to_string(theirPort), std::to_string(ourPort), DhtId::FromString(theirHash).ToHex(),
                                 dir.Path(), "300"},
                                log);
    const std::string theirAnnounceSeen = "\nANNOUNCED 127.0.0.1 7777 " + DhtId::FromString(ourHash).ToHex() + "\n";
    const std::string ourStoreLine = "DHT: 0: " + DhtId::FromString(theirHash).ToHex() + "/: 1 peers";
    bool theyStored = false, weStored = false;
    auto lastTick = Clock::now(), lastAsk = Clock::now() - std::chrono::seconds(10);
    // Generous: the deadline only bounds a failure.
    while (Clock::now() - start < std::chrono::seconds(120) && !(theyStored && weStored)) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 100);
        uint8_t buffer[4096];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t n;
        while ((n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength)) > 0) {
            engine.ProcessIncoming(buffer, static_cast<size_t>(n),
                                   DhtEndpoint::FromIpv4(ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)));
            fromLength = sizeof from;
        }
        if (Clock::now() - lastTick >= std::chrono::milliseconds(500)) {
            engine.Tick();
            lastTick = Clock::now();
        }
        if (Clock::now() - lastAsk >= std::chrono::seconds(3)) {
            // Until it answers: a ping. Then our announce, again until it
            // arrives (its own start-up may swallow the first ones).
            if (engine.GetNodeCount() == 0) engine.AddNode(them);
            else if (!theyStored) engine.AnnounceInfoHash(ourHash, 0, "");
            lastAsk = Clock::now();
        }
        theyStored = ("\n" + ReadFile(log)).find(theirAnnounceSeen) != std::string::npos;
        debug.clear();
        engine.DumpTrackedTorrents();
        weStored = std::find(debug.begin(), debug.end(), ourStoreLine) != debug.end();
        if (!peer.Running()) break;
    }
    close(fd);
    if (theyStored && weStored) return "";
    return std::string(theyStored ? "" : "libtorrent did not receive our announce; ") +
           (weStored ? "" : "our store lacks libtorrent's announce; ") + "contacts " +
           std::to_string(engine.GetNodeCount()) + "; libtorrent said:\n" + ReadFile(log);
}

TEST(dht_interop, AnnouncesCrossBetweenOurNodeAndLibtorrent) {
    if (!pellago::test::HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed";
    // The namespace is entered by a child, so that the rest of the test
    // program keeps the normal network (and libtorrent's DHT never sees it).
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        std::string entered = EnterPrivateNetwork();
        std::string result = entered.empty() ? Exchange() : "namespace: " + entered;
        if (result.empty()) result = "OK";
        (void)!write(pipeFds[1], result.data(), result.size());
        close(pipeFds[1]);
        _exit(0);
    }
    close(pipeFds[1]);
    std::string result;
    char chunk[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], chunk, sizeof chunk)) > 0) result.append(chunk, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (result.rfind("namespace: ", 0) == 0) GTEST_SKIP() << "no private network namespace here: " << result;
    EXPECT_EQ(result, "OK");
}

}  // namespace
}  // namespace quarvel
