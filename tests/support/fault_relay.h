#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellago::test {

// A TCP relay on loopback between a client and a real server that cuts
// every connection after it has passed `cutAfter` bytes towards the client
// (0: never), to show that downloads survive broken connections.
class FaultRelay {
public:
    FaultRelay(uint16_t targetPort, int64_t cutAfter);
    ~FaultRelay();
    uint16_t Port() const { return m_nPort; }
    int Cuts() const { return m_nCuts; }

private:
    void AcceptLoop();
    void Pipe(int client);

    uint16_t m_nTarget;
    int64_t m_nCutAfter;
    int m_listener = -1;
    uint16_t m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nCuts{0};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::thread> m_pipes;
};

}  // namespace pellago::test
