#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/temp_dir.h"

namespace pellago::test {

// python3-libtorrent loads only under Debian's interpreter.
constexpr const char* kSystemPython = "/usr/bin/python3";

// Whether python3-libtorrent is installed (tests skip otherwise).
bool HaveLibtorrent();
// Runs tests/support/torrent_tool.py with the arguments; its exit status,
// with what it printed in `output`.
int RunTorrentTool(const std::vector<std::string>& args, std::string* output = nullptr);
// Makes a torrent of a file or folder with libtorrent; the info hash in hex.
std::string MakeTorrentWithLibtorrent(const std::string& path, const std::string& torrent, int64_t pieceLength,
                                      const std::vector<std::string>& extra = {});

// A libtorrent session on 127.0.0.1 seeding or leeching one torrent.
class LibtorrentPeer {
public:
    enum Mode { kSeed, kLeech };
    // A leech connects to the `connectTo` ports on 127.0.0.1 once ready.
    // A seed may be held to `uploadLimit` bytes per second (0: unlimited).
    // `transport`: "tcp" (the default), "utp" (uTP only, TCP off both
    // ways) or "both". Each peer it connects with is logged as
    // "PEER HOST:PORT utp|tcp".
    LibtorrentPeer(Mode mode, const std::string& torrent, const std::string& saveDir,
                   const std::vector<uint16_t>& connectTo = {}, int64_t uploadLimit = 0,
                   const std::string& transport = "tcp");
    ~LibtorrentPeer();
    uint16_t Port() const { return m_nPort; }
    // Waits for "READY" (listening, the torrent checked); false on time-out
    // or when the session died.
    bool WaitReady(int timeoutMs = 60000);
    // A leech: waits for "DONE" (every piece downloaded and checked).
    bool WaitDone(int timeoutMs);
    std::string Log() const;

private:
    bool WaitForLine(const std::string& line, int timeoutMs);

    TempDir m_logDir;
    std::string m_strLog;
    uint16_t m_nPort = 0;
    Process m_process;
};

}  // namespace pellago::test
