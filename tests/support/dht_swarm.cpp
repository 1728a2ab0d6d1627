/*
 * Runs dht_swarm.py as a child Process and talks to it over two FIFOs in the temporary directory:
 * each command goes down one as a line, and each answer comes back on the other as one JSON line.
 * The constructor makes the FIFOs and starts the script only when both opened. WaitReady must read
 * the script's first line before the accessors hold anything. Every later request goes through
 * Command, which writes a line and takes the next answer line from ReadLine's buffer, so requests
 * run one at a time.
 */
#include "support/dht_swarm.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "support/libtorrent_peer.h"

namespace pellago::test {

namespace {

std::string ScriptPath() { return std::string(PELLAGO_SOURCE_DIR) + "/tests/support/dht_swarm.py"; }

// Keeps only the string items of a JSON array, in order; a value that is not an array gives an
// empty list, so a malformed answer reads as no nodes or no peers.
std::vector<std::string> Strings(const nlohmann::json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& item : value)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// Empty when the key is missing or not a string, so a partial answer never throws.
std::string Text(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// -1 when the key is missing or not a number, matching LeechResult's "never happened" value.
double Seconds(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : -1;
}

}  // namespace

DhtSwarm::DhtSwarm(const Options& options) {
    m_strLog = m_dir.File("swarm.log");
    // Two FIFOs rather than pipes, so the script runs as any other Process.
    // Both ends here are opened read-write: neither open waits for the other
    // side, and a reply is never lost to a reader that has not opened yet.
    std::string commands = m_dir.File("commands"), answers = m_dir.File("answers");
    // If either FIFO cannot be made, both descriptors stay -1, no Process starts below, and
    // WaitReady and Command fail at once.
    if (mkfifo(commands.c_str(), 0600) == 0 && mkfifo(answers.c_str(), 0600) == 0) {
        m_nCommandsFd = open(commands.c_str(), O_RDWR | O_CLOEXEC);
        // Non-blocking, so the read after poll in ReadLine returns what is there instead of
        // waiting for more.
        m_nAnswersFd = open(answers.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    }
    std::vector<std::string> argv = {kSystemPython,
                                     ScriptPath(),
                                     "--nodes",
                                     std::to_string(options.m_nNodes),
                                     "--seed",
                                     std::to_string(options.m_nSeedBytes),
                                     "--addresses",
                                     options.m_bSameAddress ? "same" : "distinct",
                                     "--min-table",
                                     std::to_string(options.m_nMinTable),
                                     "--dir",
                                     m_dir.File("swarm"),
                                     "--commands",
                                     commands,
                                     "--answers",
                                     answers};
    // Made before the Process starts, so the directory passed as --dir already exists when the
    // script begins.
    mkdir(m_dir.File("swarm").c_str(), 0700);
    if (m_nCommandsFd >= 0 && m_nAnswersFd >= 0) m_process = Process(argv, m_strLog);
}

DhtSwarm::~DhtSwarm() {
    // The script is stopped before whichever FIFO descriptors were opened are closed.
    m_process.Stop();
    if (m_nCommandsFd >= 0) close(m_nCommandsFd);
    if (m_nAnswersFd >= 0) close(m_nAnswersFd);
}

std::string DhtSwarm::Log() const { return ReadFile(m_strLog); }

// Bytes after the first newline stay in m_strPending for the next call, so two answers that arrive
// in one read are both kept. The result is false on time-out, when the script has exited, or when
// the buffer grows too large.
bool DhtSwarm::ReadLine(std::string* line, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t newline = m_strPending.find('\n');
        if (newline != std::string::npos) {
            *line = m_strPending.substr(0, newline);
            m_strPending.erase(0, newline + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // This side holds a writer on the FIFO too, so the script's end shows
        // as no data, not as end of file: its exit is looked for between waits.
        pollfd pfd{m_nAnswersFd, POLLIN, 0};
        // Waits in slices of at most 250 ms so an exit is noticed. With a 1000 ms budget, that is
        // up to four polls, each followed by a Running check when nothing came.
        int ready = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 250)));
        if (ready > 0) {
            char buffer[4096];
            ssize_t n = read(m_nAnswersFd, buffer, sizeof buffer);
            if (n > 0) m_strPending.append(buffer, static_cast<size_t>(n));
            // One JSON line is small; anything past 16 MiB is not the script.
            if (m_strPending.size() > (16u << 20)) return false;
        } else if (ready == 0 && !m_process.Running()) {
            return false;
        }
    }
}

bool DhtSwarm::WaitReady(int timeoutMs) {
    std::string line;
    // Parsing without exceptions turns a bad line into a discarded value, which is not an object
    // and so gives false. The line is kept in m_ready even then, for ReadyLine.
    if (m_nAnswersFd < 0 || !ReadLine(&line, timeoutMs)) return false;
    m_ready = nlohmann::json::parse(line, nullptr, false);
    if (!m_ready.is_object() || m_ready.value("ok", false) != true) return false;
    // Fields the script leaves out become empty strings; readiness needs only a non-empty node
    // list.
    m_nodes = Strings(m_ready["nodes"]);
    m_strSeeder = Text(m_ready, "seeder");
    m_strInfoHash = Text(m_ready, "info_hash");
    m_strMagnet = Text(m_ready, "magnet");
    m_strTorrent = Text(m_ready, "torrent");
    m_strPayload = Text(m_ready, "payload");
    return !m_nodes.empty();
}

// The answer taken is simply the next line, so commands must not overlap. A short write, a
// time-out or an unparsable answer all give a null value, which each caller turns into failure
// through its is_object check.
nlohmann::json DhtSwarm::Command(const std::string& line, int timeoutMs) {
    std::string text = line + "\n";
    if (m_nCommandsFd < 0 || write(m_nCommandsFd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return nullptr;
    std::string answer;
    if (!ReadLine(&answer, timeoutMs)) return nullptr;
    nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json() : parsed;
}

bool DhtSwarm::AddNode(const std::string& hostPort) {
    nlohmann::json answer = Command("add-node " + hostPort, 60000);
    return answer.is_object() && answer.value("ok", false);
}

std::vector<std::vector<std::string>> DhtSwarm::Tables() {
    std::vector<std::vector<std::string>> tables;
    // Two seconds a session at most, on the script's side.
    nlohmann::json answer = Command("tables", 60000 + 2000 * static_cast<int>(m_nodes.size() + 1));
    if (answer.is_object() && answer.contains("tables") && answer["tables"].is_array())
        for (const auto& table : answer["tables"]) tables.push_back(Strings(table));
    return tables;
}

std::vector<std::string> DhtSwarm::Peers(const std::string& infoHash, int seconds) {
    // A minute on top of the lookup's own seconds: the default 10 gives 70000 ms.
    nlohmann::json answer = Command("peers " + infoHash + " " + std::to_string(seconds), 60000 + seconds * 1000);
    return answer.is_object() && answer.contains("peers") ? Strings(answer["peers"]) : std::vector<std::string>();
}

DhtSwarm::LeechResult DhtSwarm::Leech(const std::string& magnet, const std::string& dir, int seconds) {
    LeechResult result;
    nlohmann::json answer =
        Command("leech " + magnet + " " + dir + " " + std::to_string(seconds), 60000 + seconds * 1000);
    // Without an answer only the error is set; the three times stay -1.
    if (!answer.is_object()) {
        result.m_strError = "no answer from the swarm";
        return result;
    }
    result.m_bOk = answer.value("ok", false);
    result.m_dFirstPeer = Seconds(answer, "first_peer");
    result.m_dMetadata = Seconds(answer, "metadata");
    result.m_dComplete = Seconds(answer, "complete");
    result.m_strError = Text(answer, "error");
    return result;
}

bool DhtSwarm::StopNode(int index) {
    nlohmann::json answer = Command("stop-node " + std::to_string(index), 60000);
    return answer.is_object() && answer.value("ok", false);
}

}  // namespace pellago::test
