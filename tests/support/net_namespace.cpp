#include "support/net_namespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace pellago::test {

namespace {

std::string Reason(const char* step, int error) { return std::string(step) + ": " + std::strerror(error); }

}  // namespace

bool EnterLoopbackNamespace(std::string* why) {
    std::string ignored;
    if (!why) why = &ignored;
    if (unshare(CLONE_NEWNET) != 0) {
        int error = errno;
        *why = Reason("unshare(CLONE_NEWNET)", error);
        if (error == EPERM) *why += " (network namespaces need root or CAP_SYS_ADMIN)";
        return false;
    }
    // A new namespace has `lo` down: even 127.0.0.1 is unreachable until it is up.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = Reason("socket", errno);
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    int error = errno;
    close(fd);
    if (!up) {
        *why = Reason("bringing lo up", error);
        return false;
    }
    return true;
}

bool WaitForPortInNamespace(const std::string& ns, const std::string& host, uint16_t port, int timeoutMs) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return false;
    bool ok = false;
    // A network namespace belongs to a thread: this one enters it, and the
    // sockets it opens are there, while the rest of the process is not.
    std::thread prober([&] {
        int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0) return;
        bool entered = setns(nsFd, CLONE_NEWNET) == 0;
        close(nsFd);
        if (!entered) return;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!ok && std::chrono::steady_clock::now() < end) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // A host across a link that lost the SYN would hold connect for
            // the kernel's two minutes of retries.
            timeval limit{2, 0};
            if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            if (fd >= 0) close(fd);
            if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    prober.join();
    return ok;
}

}  // namespace pellago::test
