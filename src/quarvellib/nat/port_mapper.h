#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "quarvel.h"

namespace quarvel {

struct PortMapperSettings {
    // Asked of the router, in seconds; renewed at half. A router that keeps
    // only permanent mappings gets one, removed like the others.
    int32_t m_nLeaseSeconds = 3600;
    // How long the search waits for routers to answer.
    int32_t m_nSearchMs = 2000;
    // How long Stop waits for the mappings to be removed: a router that has
    // gone silent must not hold the program's exit.
    int32_t m_nStopBudgetMs = 3000;
    std::string m_strDescription = "Pellago";
};

// Asks the home router, over UPnP, to forward an external port to the peer
// listener's port, for TCP and UDP alike (the same external port for both).
// The first external port from the listen port on, of the 100 tried, that
// the router forwards nowhere else wins: a port the router forwards to
// another host, or to another port of this one, is left alone. A mapping
// already ours is taken over. Leases are renewed at half their length;
// the mappings are removed when the port changes, when mapping is turned
// off and by Stop.
//
// The router is searched for, and talked to, on a thread of the mapper's
// own: the search waits 2 s and each call to the router may block for
// seconds, which neither the engine thread nor a shared worker can afford.
// The thread starts when mapping is first turned on; while it is off
// nothing is sent. Every member may be called from any thread, and none of
// them blocks but Stop.
class PortMapper {
public:
    // As the flat interface reports them.
    enum State : int32_t {
        kOff = QUARVEL_UPNP_OFF,              // not turned on, no port, or the thread has ended
        kStarting = QUARVEL_UPNP_STARTING,    // searching for the router, or asking it for a port
        kMapped = QUARVEL_UPNP_MAPPED,        // MappedPort is forwarded to the listen port
        kNoRouter = QUARVEL_UPNP_NO_ROUTER,   // no connected gateway answered, or it stopped answering
        kRefused = QUARVEL_UPNP_REFUSED,      // the router forwards none of the ports tried to us
    };
    static constexpr int32_t kPortsTried = 100;

    // Told each change of the state or of the external port (0 while
    // none), from the mapper's thread, under its lock: it must not call
    // the mapper.
    using PortSink = std::function<void(State, uint16_t)>;

    PortMapper(PortMapperSettings settings, PortSink sink);
    ~PortMapper();  // Stop
    PortMapper(const PortMapper&) = delete;
    PortMapper& operator=(const PortMapper&) = delete;

    // The port to forward to (the listen port); 0 when there is none.
    void SetPort(uint16_t internalPort);
    // Off removes the mappings and sends nothing more until turned on again.
    void SetEnabled(bool enabled);
    bool IsEnabled() const;
    State GetState() const;
    // The external port forwarded to us; 0 while none.
    uint16_t MappedPort() const;

    // Removes the mappings and ends the thread; waits at most the stop
    // budget, then leaves the thread to finish alone, its sink disarmed.
    void Stop();

private:
    struct Shared;
    class Worker;

    std::shared_ptr<Shared> m_pShared;
    std::thread m_thread;
};

const char* PortMapperStateName(PortMapper::State state);

}  // namespace quarvel
