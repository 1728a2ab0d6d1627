#include "support/net_namespace.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace pellago::test
