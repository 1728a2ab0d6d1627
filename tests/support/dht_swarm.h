#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.h"
#include "support/temp_dir.h"

namespace pellago::test {

// A DHT of python3-libtorrent sessions on 127.0.0.0/8 (tests/support/dht_swarm.py),
// optionally with one more session seeding a generated tracker-less torrent that
// it announced to the DHT alone. Only for a process inside a loopback-only
// network namespace (EnterLoopbackNamespace), so no node can reach anything else.
//
// Node i listens on 127.0.(10+i).1, the seeder on 127.0.9.1, leechers on
// 127.0.8.1 (or all on 127.0.0.1 with `sameAddress`); 127.0.0.1 is left to the
// program under test. Ports are the system's choice.
class DhtSwarm {
public:
    struct Options {
        int m_nNodes = 8;
        // Bytes of the seeded file; 0 seeds nothing.
        int64_t m_nSeedBytes = 0;
        bool m_bSameAddress = false;
        // Every routing table must hold this many nodes before the swarm is
        // ready (-1: the script's default, min(4, sessions - 1)).
        int m_nMinTable = -1;
    };

    explicit DhtSwarm(const Options& options);
    ~DhtSwarm();
    DhtSwarm(const DhtSwarm&) = delete;
    DhtSwarm& operator=(const DhtSwarm&) = delete;

    // Waits for the tables to fill (and the seeder's announce to be stored);
    // false on time-out or when the script gave up (Log() tells why).
    bool WaitReady(int timeoutMs = 180000);

    // After WaitReady: the DHT-only nodes, "HOST:PORT" (UDP; the same port
    // takes BitTorrent connections on TCP).
    const std::vector<std::string>& Nodes() const { return m_nodes; }
    // With a seed: its endpoint, info hash (hex), magnet link ("magnet:?xt=
    // urn:btih:HASH", no tracker, no name), .torrent and file paths.
    const std::string& Seeder() const { return m_strSeeder; }
    const std::string& InfoHash() const { return m_strInfoHash; }
    const std::string& Magnet() const { return m_strMagnet; }
    const std::string& TorrentPath() const { return m_strTorrent; }
    const std::string& PayloadPath() const { return m_strPayload; }
    // The first line as the script wrote it.
    const nlohmann::json& ReadyLine() const { return m_ready; }

    // Every session pings the node; it joins their tables once it answers.
    bool AddNode(const std::string& hostPort);
    // Each session's routing table, "HOST:PORT" per node (nodes first, then
    // the seeder).
    std::vector<std::vector<std::string>> Tables();
    // A get_peers lookup through the swarm for `infoHash` (hex); the peers
    // found within `seconds` (it ends a second after the first ones).
    std::vector<std::string> Peers(const std::string& infoHash, int seconds = 10);

    struct LeechResult {
        bool m_bOk = false;
        // Seconds from the leecher's start; negative when it never happened.
        double m_dFirstPeer = -1;
        double m_dMetadata = -1;
        double m_dComplete = -1;
        std::string m_strError;
    };
    // A new libtorrent session, bootstrapped from the first node alone,
    // downloads the magnet link into `dir` through the DHT.
    LeechResult Leech(const std::string& magnet, const std::string& dir, int seconds = 120);
    // Ends node i's session.
    bool StopNode(int index);

    // Sends one command line and returns its JSON answer (null on time-out or
    // when the script has ended).
    nlohmann::json Command(const std::string& line, int timeoutMs);
    // What the script wrote on stderr (its progress and any traceback).
    std::string Log() const;

private:
    bool ReadLine(std::string* line, int timeoutMs);

    TempDir m_dir;
    std::string m_strLog;
    int m_nCommandsFd = -1;
    int m_nAnswersFd = -1;
    std::string m_strPending;
    Process m_process;
    nlohmann::json m_ready;
    std::vector<std::string> m_nodes;
    std::string m_strSeeder, m_strInfoHash, m_strMagnet, m_strTorrent, m_strPayload;
};

}  // namespace pellago::test
