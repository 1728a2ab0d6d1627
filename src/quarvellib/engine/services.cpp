// The engine's long-lived services and the fixed order in which they start
// and stop. Each runs on the engine thread, called from Engine::Initialize
// and Engine::Shutdown.
#include <openssl/sha.h>

#include <atomic>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "core/clock.h"
#include "engine/engine.h"
#include "core/worker_thread.h"
#include "bittorrent/peer_listener.h"
#include "bittorrent/swarm_manager.h"
#include "dht/dht_service.h"
#include "nat/port_mapper.h"

namespace quarvel {

namespace {

// 20 bytes that differ between engines, even two started in the same millisecond.
std::string MakeLocalId() {
    static std::atomic<uint64_t> counter{0};
    auto probe = std::make_unique<char>();
    int64_t tick = TickCount();
    std::minstd_rand random(static_cast<uint32_t>(tick));
    std::ostringstream text;
    text << counter.fetch_add(1) << std::this_thread::get_id() << static_cast<const void*>(probe.get())
         << UnixTime() << tick << random();
    std::string seed = text.str();
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

}  // namespace

void Engine::StartServices() {
    m_strLocalId = MakeLocalId();
    m_pJobWorker = std::make_unique<WorkerThread>();
    m_pJobWorker->Start();
    // In this order, as each service is built:
    //  1. peer listener (with its uTP endpoint and UPnP port mapper), given the job worker;
    //  2. shared UDP endpoint;
    //  3. rendezvous client (UDP endpoint, local id);
    //  4. UDP dispatcher (UDP endpoint, receivers: the rendezvous client);
    //  5. NAT-type detector (rendezvous client);
    //  6. NAT-traversal connection manager (detector, local id);
    //  7. BitTorrent swarm manager (peer listener, connection manager);
    // then bind the UDP endpoint to the first free port of 19999..20098,
    // start the dispatcher, configure the rendezvous client (0, 3, 30, 20),
    // start the detector, and create the DHT service stopped.
    // Built so far: the peer listener's TCP part (listening starts with
    // PeerListenerStart), its port mapper (off until PortMapperSetEnabled),
    // the swarm manager and the DHT (started by DhtSetPort).
    //
    // The port mapper runs on a thread of its own rather than on the job
    // worker: besides the 2 s search, each call to a router that has gone
    // silent blocks for seconds, and at shutdown such a thread is left to
    // finish alone, which a worker the engine joins cannot be.
    m_pListener = std::make_unique<PeerListener>(m_pThread.get());
    m_pPortMapper = std::make_unique<PortMapper>(
        PortMapperSettings{},
        [listener = m_pListener.get()](PortMapper::State, uint16_t port) { listener->SetMappedPort(port); });
    m_pSwarm = std::make_unique<SwarmManager>(m_pThread.get(), m_pListener.get());
    m_pDht = std::make_unique<DhtService>(m_pThread.get());
    m_pDht->SetListenPortSource([listener = m_pListener.get()]() -> int32_t {
        return listener->IsListening() ? listener->LocalPort() : -1;
    });
}

void Engine::StopServices() {
    // Reverse order: peer listener, port mapping, detector, swarm manager,
    // rendezvous client, UDP endpoint closed; then destroy detector, swarm
    // manager, dispatcher, rendezvous client and UDP endpoint. The port
    // mapper's removals may wait on the router: Shutdown stops it off this
    // thread, right after.
    if (m_pListener) m_pListener->Stop();
    if (m_pSwarm) m_pSwarm->Stop();
    // Saves the routing table: DhtGetState still answers it afterwards.
    if (m_pDht) m_pDht->Stop();
    // Told to end here, joined by Shutdown off the engine thread.
    if (m_pJobWorker) m_pJobWorker->StopAfterQueued();
}

}  // namespace quarvel
