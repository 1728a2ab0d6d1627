#pragma once
#include <string>

#include "cli_options.h"

namespace pellago::cli {

// The DHT for one run of a torrent or magnet: started with the routing
// table kept from the last run, or from the entry points (--dht-entry-point)
// or the public routers; stopped at the end, its table saved again. Create it
// once the engine is ready; it must go before the engine does.
class DhtSession {
public:
    DhtSession(const Options& options, bool privateTorrent);
    ~DhtSession();
    DhtSession(const DhtSession&) = delete;
    DhtSession& operator=(const DhtSession&) = delete;

    bool Running() const { return m_bRunning; }
    // "dht 42" for the progress line; empty when the DHT is off.
    std::string ProgressText() const;

private:
    bool m_bRunning = false;
    std::string m_strStatePath;
};

// Where the routing table is kept between runs: $XDG_CACHE_HOME/pellago/
// (~/.cache/pellago/ without it) "dht.dat"; empty when neither is known.
std::string DhtStatePath();

}  // namespace pellago::cli
