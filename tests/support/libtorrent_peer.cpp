/*
 * Wraps tests/support/torrent_tool.py, run with the system interpreter, in a capability check, a
 * raw runner, a torrent maker and LibtorrentPeer. LibtorrentPeer starts the tool as a seed or
 * leech in a background Process and follows its progress only by polling its log file for whole
 * marker lines.
 */
#include "support/libtorrent_peer.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/temp_dir.h"

namespace pellago::test {

namespace {
std::string ToolPath() { return std::string(PELLAGO_SOURCE_DIR) + "/tests/support/torrent_tool.py"; }
}  // namespace

bool HaveLibtorrent() {
    // Computed once per process; the access check keeps a missing interpreter from being launched
    // at all.
    static const bool have = access(kSystemPython, X_OK) == 0 &&
                             RunCommand({kSystemPython, "-c", "import libtorrent"}) == 0;
    return have;
}

int RunTorrentTool(const std::vector<std::string>& args, std::string* output) {
    std::vector<std::string> argv = {kSystemPython, ToolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, output);
}

std::string MakeTorrentWithLibtorrent(const std::string& path, const std::string& torrent, int64_t pieceLength,
                                      const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"make", path, torrent, std::to_string(pieceLength)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string output;
    if (RunTorrentTool(args, &output) != 0) return {};
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    // The info hash is the last 40 characters of the output once line endings are stripped, so
    // anything printed earlier is ignored; shorter output or a failed run gives an empty string.
    return output.size() >= 40 ? output.substr(output.size() - 40) : std::string();
}

LibtorrentPeer::LibtorrentPeer(Mode mode, const std::string& torrent, const std::string& saveDir,
                               const std::vector<uint16_t>& connectTo, int64_t uploadLimit,
                               const std::string& transport) {
    // The port is picked here and handed to the tool, which listens on it; Port() reports it.
    m_nPort = FreePort();
    m_strLog = m_logDir.File("libtorrent.log");
    // env sets LT_TRANSPORT for the tool alone, leaving this process's environment untouched.
    std::vector<std::string> argv = {"env",   "LT_TRANSPORT=" + transport, kSystemPython, ToolPath(),
                                     mode == kSeed ? "seed" : "leech", torrent, saveDir, std::to_string(m_nPort)};
    for (uint16_t port : connectTo) argv.push_back("127.0.0.1:" + std::to_string(port));
    // An upload limit is passed only to a seed and only when positive, so 0 leaves it unlimited.
    if (mode == kSeed && uploadLimit > 0) argv.push_back(std::to_string(uploadLimit));
    m_process = Process(argv, m_strLog);
}

LibtorrentPeer::~LibtorrentPeer() { m_process.Stop(); }

std::string LibtorrentPeer::Log() const { return ReadFile(m_strLog); }

bool LibtorrentPeer::WaitForLine(const std::string& line, int timeoutMs) {
    // Another process: its log is the only signal there is.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        // The newline in front of the log lets the first line match, and the newline required
        // after keeps a half-written line from counting; "READYX\n" never matches "READY".
        if (("\n" + Log()).find("\n" + line + "\n") != std::string::npos) return true;
        // The log is checked before liveness, so a line written just before the process exited
        // still counts.
        if (!m_process.Running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool LibtorrentPeer::WaitReady(int timeoutMs) { return WaitForLine("READY", timeoutMs); }

bool LibtorrentPeer::WaitDone(int timeoutMs) { return WaitForLine("DONE", timeoutMs); }

}  // namespace pellago::test
