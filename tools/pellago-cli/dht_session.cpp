/*
 * Starts the engine's DHT for one run and saves its routing table when the run ends. The
 * constructor does nothing for a private torrent, when the DHT is disabled, or behind a proxy
 * other than SOCKS5. Otherwise it hands over any entry points as one space-separated list,
 * restores the table read from the cache path, then binds a UDP port: the one asked for, else the
 * first free one from 6881 to 6999, else any. The destructor acts only when a port was bound: it
 * stops the DHT, reads the table back and writes it atomically to the same path.
 */
#include "dht_session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "cli_support.h"
#include "quarvel.h"

namespace pellago::cli {

namespace {

// A table is a few kilobytes: anything larger in the cache folder is not ours.
constexpr off_t kMaxStateFile = 1 << 20;

// The first free port from here, as other clients do; then any.
constexpr int kFirstDhtPort = 6881;
constexpr int kLastDhtPort = 6999;

}  // namespace

std::string DhtStatePath() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    std::filesystem::path base;
    // A relative XDG_CACHE_HOME is ignored, as the XDG rules require, and HOME is used instead.
    if (cache != nullptr && cache[0] == '/') {
        base = cache;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') return {};
        base = std::filesystem::path(home) / ".cache";
    }
    return (base / "pellago" / "dht.dat").string();
}

DhtSession::DhtSession(const Options& options, bool privateTorrent) {
    if (!options.m_bEnableDht || privateTorrent) return;
    if (!options.m_strProxy.empty()) {
        ProxyOption proxy;
        ParseProxy(options.m_strProxy, proxy);
        if (proxy.m_nType != QUARVEL_PROXY_SOCKS5) {
            if (!options.m_bQuiet)
                fprintf(stderr, "pellago-cli: the DHT stays off: the proxy cannot carry its UDP traffic\n");
            return;
        }
    }
    if (!options.m_dhtEntryPoints.empty()) {
        std::string routers;
        for (const std::string& entry : options.m_dhtEntryPoints) routers += entry + " ";
        DhtSetRouters(routers.data(), static_cast<int32_t>(routers.size()));
    }
    m_strStatePath = DhtStatePath();
    std::string state;
    // The table is applied only when read as a plain file and no larger than 1 MiB, well below the
    // general 64 MiB side-file limit.
    if (!m_strStatePath.empty() && ReadSideFile(m_strStatePath, state) == SideFile::kRead &&
        static_cast<off_t>(state.size()) <= kMaxStateFile)
        DhtSetState(state.data(), static_cast<int32_t>(state.size()));
    if (options.m_nDhtPort > 0) {
        // An explicit port gets no fallback: if it cannot be bound, the DHT stays off for the
        // whole run.
        m_bRunning = DhtSetPort(static_cast<uint16_t>(options.m_nDhtPort)) != 0;
        if (!m_bRunning) fprintf(stderr, "pellago-cli: the DHT cannot use UDP port %d\n", options.m_nDhtPort);
        return;
    }
    for (int port = kFirstDhtPort; port <= kLastDhtPort && !m_bRunning; ++port)
        m_bRunning = DhtSetPort(static_cast<uint16_t>(port)) != 0;
    // Port 0 lets the system pick any free port.
    if (!m_bRunning) m_bRunning = DhtSetPort(0) != 0;
}

DhtSession::~DhtSession() {
    if (!m_bRunning) return;
    DhtStop();
    // 8192 is only a starting capacity; ReadValue grows the buffer to the length the engine
    // reports.
    std::string state = ReadValue<char>(8192, [](char* b, int32_t c) { return DhtGetState(b, c); });
    if (state.empty() || m_strStatePath.empty()) return;
    std::error_code ignored;
    // On a first run the cache folder may not exist yet.
    std::filesystem::create_directories(std::filesystem::path(m_strStatePath).parent_path(), ignored);
    // Only the next run reads it: losing it costs one bootstrap.
    WriteAtomically(m_strStatePath, state);
}

std::string DhtSession::ProgressText() const {
    if (!m_bRunning) return {};
    return "dht " + std::to_string(std::max(DhtGetNodeCount(), 0));
}

}  // namespace pellago::cli
