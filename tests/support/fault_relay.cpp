#include "support/fault_relay.h"

#include "support/daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace pellago::test {

FaultRelay::FaultRelay(uint16_t targetPort, int64_t cutAfter) : m_nTarget(targetPort), m_nCutAfter(cutAfter) {
    m_listener = ListenOnLoopback(&m_nPort);
    m_acceptor = std::thread([this] { AcceptLoop(); });
}

FaultRelay::~FaultRelay() {
    m_bStop = true;
    m_acceptor.join();
    close(m_listener);
    std::vector<std::thread> pipes;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        pipes.swap(m_pipes);
    }
    for (auto& pipe : pipes) pipe.join();
}

void FaultRelay::AcceptLoop() {
    while (!m_bStop) {
        pollfd entry{m_listener, POLLIN, 0};
        if (poll(&entry, 1, 20) <= 0) continue;
        int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard<std::mutex> guard(m_mutex);
        m_pipes.emplace_back([this, client] { Pipe(client); });
    }
}

// Opens a fresh connection to the target for each client; if that fails, the client is just
// closed.
void FaultRelay::Pipe(int client) {
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_nTarget);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(server);
        close(client);
        return;
    }
    int64_t toClient = 0;
    char buffer[16384];
    bool open = true;
    while (open && !m_bStop) {
        pollfd entries[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(entries, 2, 20) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
            if (!(entries[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int from = entries[i].fd, to = i == 0 ? server : client;
            size_t want = sizeof buffer;
            // Caps each read at the bytes left before the cut, so the cut falls exactly at
            // cutAfter. With cutAfter 20000, after 16384 bytes the next read asks for at most
            // 3616.
            if (i == 1 && m_nCutAfter > 0) want = std::min<int64_t>(want, m_nCutAfter - toClient);
            ssize_t n = recv(from, buffer, want, 0);
            if (n <= 0 || send(to, buffer, n, MSG_NOSIGNAL) != n) {
                open = false;
                break;
            }
            if (i == 1) {
                toClient += n;
                if (m_nCutAfter > 0 && toClient >= m_nCutAfter) {
                    ++m_nCuts;
                    open = false;
                }
            }
        }
    }
    // A reset, not a clean close: the client sees the connection break.
    linger hard{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(client);
    close(server);
}

}  // namespace pellago::test
