/*
 * Drives tests/support/link_emulator.py as a child Process whose log mixes plain diagnostics with
 * JSON lines. WaitReady reads the line carrying "ok" for the namespace names and addresses.
 * Command prefixes argv with ip netns exec for one side. Stop signals the script, then reads its
 * "stats" line into per-direction counters; the destructor calls Stop again, which returns at once
 * after a success.
 */
#include "support/link_emulator.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/libtorrent_peer.h"

namespace pellago::test {

namespace {

std::string ScriptPath() { return std::string(PELLAGO_SOURCE_DIR) + "/tests/support/link_emulator.py"; }

std::string Number(double value) {
    std::ostringstream out;
    // Default stream formatting: 25 becomes "25" and 0.5 becomes "0.5", as the script's options
    // receive them.
    out << value;
    return out.str();
}

// The script's JSON lines among what it wrote (its diagnostics are plain text).
std::vector<nlohmann::json> JsonLines(const std::string& log) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] != '{') continue;
        // Parsing without exceptions: a malformed line that merely starts with '{' is discarded
        // instead of aborting the scan.
        nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        if (parsed.is_object()) lines.push_back(std::move(parsed));
    }
    return lines;
}

LinkEmulator::Counters CountersFrom(const nlohmann::json& direction) {
    LinkEmulator::Counters counters;
    // Counts absent from the line, or a direction that is not an object, stay 0.
    if (!direction.is_object()) return counters;
    counters.m_nReceived = direction.value("rx", int64_t{0});
    counters.m_nForwarded = direction.value("fwd", int64_t{0});
    counters.m_nLost = direction.value("loss", int64_t{0});
    counters.m_nQueueDropped = direction.value("qdrop", int64_t{0});
    counters.m_dMaxQueueMs = direction.value("maxq_ms", 0.0);
    return counters;
}

}  // namespace

bool LinkEmulator::Available(std::string* why) {
    if (geteuid() != 0) {
        *why = "network namespaces need root";
        return false;
    }
    for (const char* program : {"ip", "ethtool"}) {
        if (!HaveProgram(program)) {
            *why = std::string(program) + " is missing (tools/setup.sh test)";
            return false;
        }
    }
    if (access(kSystemPython, X_OK) != 0) {
        *why = std::string(kSystemPython) + " is missing";
        return false;
    }
    return true;
}

LinkEmulator::LinkEmulator(const Options& options) {
    m_strLog = m_dir.File("link.log");
    // The script starts at once; nothing is known of the namespaces until WaitReady has seen its
    // answer.
    m_process = Process({kSystemPython, ScriptPath(), "--delay", Number(options.m_dDelayMs), "--loss",
                         Number(options.m_dLossPercent), "--rate", Number(options.m_dRateMbit), "--queue-ms",
                         Number(options.m_dQueueMs), "--seed", std::to_string(options.m_nSeed)},
                        m_strLog);
}

LinkEmulator::~LinkEmulator() { Stop(); }

std::string LinkEmulator::Log() const { return ReadFile(m_strLog); }

bool LinkEmulator::WaitReady(int timeoutMs) {
    // Another process: its output is the only signal there is.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        // The whole log is reparsed on every poll. The first line holding "ok" decides, and a
        // false "ok" ends the wait at once instead of running into the time-out.
        for (const nlohmann::json& line : JsonLines(Log())) {
            if (!line.contains("ok")) continue;
            if (line.value("ok", false) != true) return false;
            m_strNamespace[kA] = line.value("a", "");
            m_strNamespace[kB] = line.value("b", "");
            m_strAddress[kA] = line.value("a_ip", "");
            m_strAddress[kB] = line.value("b_ip", "");
            // A reported success that lacks either namespace name still counts as not ready, since
            // Command would then have no namespace to enter.
            return !m_strNamespace[kA].empty() && !m_strNamespace[kB].empty();
        }
        if (!m_process.Running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::vector<std::string> LinkEmulator::Command(Side side, const std::vector<std::string>& argv) const {
    std::vector<std::string> command = {"ip", "netns", "exec", m_strNamespace[side]};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

bool LinkEmulator::Stop() {
    if (m_bStopped) return true;
    if (m_process.Running()) {
        // The script ends what runs on the sides (3 s of grace, then SIGKILL)
        // and deletes the namespaces: it is given the time for that before
        // Process::Stop's own short grace.
        m_process.Kill(SIGTERM);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (m_process.Running() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Process::Stop after the wait finishes off a script that ignored SIGTERM or outlived the
        // 60 s.
        m_process.Stop();
    }
    // With several stats lines the last one wins. With none, m_bStopped stays false, so a later
    // call reads the log again.
    for (const nlohmann::json& line : JsonLines(Log())) {
        if (!line.contains("stats") || !line["stats"].is_object()) continue;
        m_counters[kA] = CountersFrom(line["stats"].value("a>b", nlohmann::json()));
        m_counters[kB] = CountersFrom(line["stats"].value("b>a", nlohmann::json()));
        m_bStopped = true;
    }
    return m_bStopped;
}

}  // namespace pellago::test
