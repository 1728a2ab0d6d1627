#pragma once
#include <cstdint>
#include <memory>

#include "bittorrent/choker.h"
#include "core/network_thread.h"

namespace quarvel {

class PeerListener;

// The engine's background seeding service: a choker of 4 slots for the
// torrents it holds, registered with the peer listener while started.
// Nothing hands it torrents yet, so it holds none. Engine thread.
class SwarmManager {
public:
    enum State : int32_t { kIdle = 0, kRunning = 2, kStopped = 5 };
    static constexpr int32_t kSlots = 4;

    SwarmManager(NetworkThread* thread, PeerListener* listener);
    ~SwarmManager();

    // Accepted in states 0 and 5.
    void Start();
    void Stop();
    int32_t State() const { return m_nState; }

private:
    NetworkThread* m_pThread;
    PeerListener* m_pListener;
    int32_t m_nState = kIdle;
    std::unique_ptr<Choker> m_pChoker;
};

}  // namespace quarvel
