/*
 * Creates a choker with kSlots slots on Start and destroys it on Stop; the state field turns
 * repeated calls into no-ops.
 */
#include "bittorrent/swarm_manager.h"

namespace quarvel {

SwarmManager::SwarmManager(NetworkThread* thread, PeerListener* listener) : m_pThread(thread), m_pListener(listener) {}

SwarmManager::~SwarmManager() { Stop(); }

void SwarmManager::Start() {
    // Restarting after Stop builds a new choker, while a call on a running manager leaves it as it
    // is.
    if (m_nState != kIdle && m_nState != kStopped) return;
    m_pChoker = std::make_unique<Choker>(m_pThread, kSlots, [](const auto&) {});
    m_pChoker->Start();
    m_nState = kRunning;
}

void SwarmManager::Stop() {
    if (m_nState != kRunning) return;
    m_pChoker.reset();
    m_nState = kStopped;
}

}  // namespace quarvel
