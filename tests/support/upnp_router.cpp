/*
 * Builds a small routed network from three network namespaces named after this process's id. A
 * router holds a LAN bridge, a wan link and nftables rules, and a host and an other machine sit on
 * the LAN. Start creates all of it and can launch miniupnpd in the router. List and the Add
 * methods run upnpc from inside a LAN namespace against the router's description URL. EnterHost
 * moves the calling thread into the host namespace until LeaveHost, and Remove deletes everything.
 */
#include "support/upnp_router.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

namespace pellago::test {

namespace {

// Namespace names are this prefix, the owning pid and a letter r, h or o. SweepAbandoned parses
// them back by that shape.
constexpr const char* kNamePrefix = "pl_up";
constexpr int kRouterPort = 5000;

// The router's device description, served by miniupnpd on kRouterPort at the router's LAN address.
std::string RootDescription() {
    return "http://" + std::string(UpnpRouter::kRouterAddress) + ":" + std::to_string(kRouterPort) + "/rootDesc.xml";
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Kills what still runs in a namespace of ours (never this process) and deletes it.
void DeleteNamespace(const std::string& name) {
    // Kills each pid ip reports for the namespace, skipping pid 1 and this process. A non-numeric
    // line parses as 0 and is skipped too.
    std::string pids;
    RunCommand({"ip", "netns", "pids", name}, &pids);
    for (const std::string& line : Lines(pids)) {
        pid_t pid = static_cast<pid_t>(std::atol(line.c_str()));
        if (pid > 1 && pid != getpid()) kill(pid, SIGKILL);
    }
    RunCommand({"ip", "netns", "del", name});
}

// Whether a process still runs: a zombie (killed, not yet reaped) does not.
bool Alive(pid_t pid) {
    std::string stat;
    if (!FileExists("/proc/" + std::to_string(pid) + "/stat")) return false;
    stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the last ") ", because the command name in parentheses may itself
    // contain spaces or parentheses.
    size_t end = stat.rfind(") ");
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// Namespaces left by a test process that died before its destructor ran.
void SweepAbandoned() {
    std::string list;
    RunCommand({"ip", "netns", "list"}, &list);
    // A line such as "pl_up4242h" followed by anything gives the name pl_up4242h in group 1 and
    // the owner pid 4242 in group 2.
    std::regex ours(std::string("^(") + kNamePrefix + "([0-9]+)[rho])\\b.*");
    for (const std::string& line : Lines(list)) {
        std::smatch match;
        if (!std::regex_match(line, match, ours)) continue;
        pid_t owner = static_cast<pid_t>(std::atol(match[2].str().c_str()));
        // This process's own namespaces are left to Remove, and a live process's to that process.
        if (owner == getpid() || Alive(owner)) continue;
        DeleteNamespace(match[1].str());
    }
}

// The skeleton miniupnpd's nftables back end expects: a table with a
// forward chain that jumps to its chain, and nat chains it fills. Debian's
// own init script for it sources an iptables helper and fails. The kernel
// hands bridged frames to the forward hook too, so hosts of the LAN are let
// through to each other.
const char* const kRules = R"(table inet filter {
  chain forward { type filter hook forward priority 0; policy drop;
    ct state established,related accept
    ip saddr 10.98.0.0/24 ip daddr 10.98.0.0/24 accept
    iifname "lanbr" oifname "wan" accept
    jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "wan" masquerade; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
)";

// miniupnpd listens only on the LAN bridge, maps onto the wan link and fills the chains that
// kRules creates. LAN clients may map only ports 1024-65535, and the last line denies everything
// else.
std::string Configuration() {
    return "ext_ifname=wan\n"
           "listening_ip=lanbr\n"
           "http_port=" + std::to_string(kRouterPort) + "\n"
           "enable_upnp=yes\n"
           "enable_natpmp=no\n"
           "secure_mode=yes\n"
           "system_uptime=yes\n"
           "notify_interval=60\n"
           "ipv6_disable=yes\n"
           "uuid=3e2c5b3a-0000-4000-8000-00000000beef\n"
           "upnp_table_name=filter\n"
           "upnp_nat_table_name=filter\n"
           "upnp_forward_chain=miniupnpd\n"
           "upnp_nat_chain=prerouting_miniupnpd\n"
           "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
           "allow 1024-65535 10.98.0.0/24 1024-65535\n"
           "deny 0-65535 0.0.0.0/0 0-65535\n";
}

}  // namespace

UpnpRouter::UpnpRouter() : m_strPrefix(kNamePrefix + std::to_string(getpid())) {
    m_strRouter = m_strPrefix + "r";
    m_strHost = m_strPrefix + "h";
    m_strOther = m_strPrefix + "o";
}

// Resumes a daemon Freeze may have stopped before stopping it, and returns the thread to its saved
// namespace before the namespaces are deleted.
UpnpRouter::~UpnpRouter() {
    Thaw();
    m_daemon.Stop();
    LeaveHost();
    Remove();
}

// On failure, why receives the command and its arguments joined by spaces, then the command's
// output. why must not be null.
bool UpnpRouter::Run(const std::vector<std::string>& argv, std::string* why) const {
    std::string output;
    if (RunCommand(argv, &output) == 0) return true;
    std::string line;
    for (const std::string& arg : argv) line += arg + " ";
    *why = line + "failed: " + output;
    return false;
}

bool UpnpRouter::Start(bool answering, std::string* why) {
    std::string ignored;
    if (why == nullptr) why = &ignored;
    if (geteuid() != 0) {
        *why = "network namespaces need root";
        return false;
    }
    for (const char* tool : {"ip", "nft", "miniupnpd", "upnpc"})
        if (!HaveProgram(tool)) {
            *why = std::string(tool) + " is not installed (tools/setup.sh test)";
            return false;
        }
    SweepAbandoned();
    // Forcing m_bBuilt makes Remove also delete same-named namespaces still present, such as those
    // of an earlier Start. It is set again so the destructor removes what follows.
    m_bBuilt = true;
    Remove();
    m_bBuilt = true;
    const std::string& r = m_strRouter;
    std::vector<std::vector<std::string>> steps;
    for (const std::string& ns : {m_strRouter, m_strHost, m_strOther}) {
        steps.push_back({"ip", "netns", "add", ns});
        steps.push_back({"ip", "-n", ns, "link", "set", "lo", "up"});
    }
    // Each LAN namespace gets a veth pair: the eth0 end stays with it, and the lanh or lano end
    // goes into the router, where both join the lanbr bridge.
    steps.push_back({"ip", "link", "add", "name", "eth0", "netns", m_strHost, "type", "veth", "peer", "name", "lanh",
                     "netns", r});
    steps.push_back({"ip", "link", "add", "name", "eth0", "netns", m_strOther, "type", "veth", "peer", "name", "lano",
                     "netns", r});
    steps.push_back({"ip", "-n", r, "link", "add", "name", "lanbr", "type", "bridge"});
    steps.push_back({"ip", "-n", r, "link", "set", "lanh", "master", "lanbr"});
    steps.push_back({"ip", "-n", r, "link", "set", "lano", "master", "lanbr"});
    // The outside: a link whose both ends are in the router.
    steps.push_back({"ip", "-n", r, "link", "add", "name", "wan", "type", "veth", "peer", "name", "wanpeer"});
    steps.push_back({"ip", "-n", r, "addr", "add", std::string(kRouterAddress) + "/24", "dev", "lanbr"});
    steps.push_back({"ip", "-n", r, "addr", "add", "11.0.0.1/24", "dev", "wan"});
    for (const char* link : {"lanbr", "lanh", "lano", "wan", "wanpeer"})
        steps.push_back({"ip", "-n", r, "link", "set", link, "up"});
    // Both LAN machines send all their traffic through the router's bridge address.
    for (const auto& [ns, address] : {std::pair{m_strHost, kHostAddress}, std::pair{m_strOther, kOtherAddress}}) {
        steps.push_back({"ip", "-n", ns, "addr", "add", std::string(address) + "/24", "dev", "eth0"});
        steps.push_back({"ip", "-n", ns, "link", "set", "eth0", "up"});
        steps.push_back({"ip", "-n", ns, "route", "add", "default", "via", kRouterAddress});
    }
    WriteFile(m_dir.File("rules.nft"), kRules);
    steps.push_back({"ip", "netns", "exec", r, "nft", "-f", m_dir.File("rules.nft")});
    // Steps run in order and the first failure ends Start. Whatever was already built stays until
    // Remove or the destructor.
    for (const auto& step : steps)
        if (!Run(step, why)) return false;
    // Without answering, the network and rules exist, but nothing serves the description URL.
    if (!answering) return true;

    WriteFile(m_dir.File("miniupnpd.conf"), Configuration());
    m_daemon = Process({"ip", "netns", "exec", r, "miniupnpd", "-d", "-f", m_dir.File("miniupnpd.conf"), "-P",
                        m_dir.File("miniupnpd.pid")},
                       m_dir.File("miniupnpd.log"));
    // Ready once it says it listens for HTTP; it logs that after the SSDP sockets.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls the log every 50 ms for up to 60 s, and fails early if the daemon exits.
    while (Log().find("HTTP listening on port") == std::string::npos) {
        if (!m_daemon.Running() || std::chrono::steady_clock::now() > deadline) {
            *why = "miniupnpd did not start: " + Log();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool UpnpRouter::EnterHost(std::string* why) {
    std::string ignored;
    if (why == nullptr) why = &ignored;
    // The starting namespace is saved only on the first entry, so after entering twice LeaveHost
    // still returns to where the thread began. thread-self names the calling thread's namespace,
    // the only one setns changes.
    if (m_nSavedNamespace < 0) m_nSavedNamespace = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    // ip netns keeps each named namespace as a file under /run/netns, which setns accepts.
    int target = open(("/run/netns/" + m_strHost).c_str(), O_RDONLY | O_CLOEXEC);
    bool entered = target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (!entered) *why = std::string("entering the host's namespace: ") + std::strerror(errno);
    if (target >= 0) close(target);
    return entered;
}

void UpnpRouter::LeaveHost() {
    // Does nothing unless EnterHost saved a namespace.
    if (m_nSavedNamespace < 0) return;
    setns(m_nSavedNamespace, CLONE_NEWNET);
    close(m_nSavedNamespace);
    m_nSavedNamespace = -1;
}

std::vector<std::string> UpnpRouter::InHost(const std::vector<std::string>& argv) const {
    std::vector<std::string> full = {"ip", "netns", "exec", m_strHost};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

std::vector<std::string> UpnpRouter::InOther(const std::vector<std::string>& argv) const {
    std::vector<std::string> full = {"ip", "netns", "exec", m_strOther};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

std::vector<UpnpRouter::Mapping> UpnpRouter::List() const {
    std::string output;
    // Runs inside the host namespace because miniupnpd listens only on the LAN bridge, and timeout
    // caps a hung request at 60 s. Output matching no row, including error text, gives an empty
    // list.
    RunCommand(InHost({"timeout", "60", "upnpc", "-u", RootDescription(), "-l"}), &output);
    // " 0 TCP 17000->10.98.0.2:7000  'Pellago' '' 3597"
    std::regex row(R"(^\s*\d+\s+(TCP|UDP)\s+(\d+)->([0-9.]+):(\d+)\s+'([^']*)'\s+'[^']*'\s+(\d+).*)");
    std::vector<Mapping> mappings;
    for (const std::string& line : Lines(output)) {
        std::smatch match;
        if (!std::regex_match(line, match, row)) continue;
        Mapping mapping;
        mapping.m_strProtocol = match[1];
        // stoi cannot throw here, since the regex admits only digits in these groups.
        mapping.m_nExternal = static_cast<uint16_t>(std::stoi(match[2]));
        mapping.m_strClient = match[3];
        mapping.m_nInternal = static_cast<uint16_t>(std::stoi(match[4]));
        mapping.m_strDescription = match[5];
        mapping.m_nLease = std::stoll(match[6]);
        mappings.push_back(mapping);
    }
    return mappings;
}

bool UpnpRouter::Add(const std::string& ns, const std::string& client, uint16_t external, uint16_t internal,
                     const std::string& protocol) const {
    std::string output;
    // Success is read from upnpc's text, not its exit status. The description and kOthersLease
    // mark the mapping as another program's, and client may be an address other than the caller's
    // own.
    RunCommand({"ip", "netns", "exec", ns, "timeout", "60", "upnpc", "-u", RootDescription(), "-e", "another program",
                "-a", client, std::to_string(internal), std::to_string(external), protocol, std::to_string(kOthersLease)},
               &output);
    return output.find("is redirected to internal") != std::string::npos;
}

bool UpnpRouter::AddFromOther(uint16_t external, uint16_t internal, const std::string& protocol) const {
    return Add(m_strOther, kOtherAddress, external, internal, protocol);
}

bool UpnpRouter::AddFromHost(uint16_t external, uint16_t internal, const std::string& protocol) const {
    return Add(m_strHost, kHostAddress, external, internal, protocol);
}

std::string UpnpRouter::Log() const { return FileExists(m_dir.File("miniupnpd.log")) ? ReadFile(m_dir.File("miniupnpd.log")) : ""; }

void UpnpRouter::Freeze() {
    // SIGSTOP keeps the daemon present but silent, so requests reach a router that never answers.
    if (m_daemon.Running()) m_daemon.Kill(SIGSTOP);
}

void UpnpRouter::Thaw() {
    // Checks only for a known pid, not Running, so a stopped daemon is resumed too.
    if (m_daemon.Pid() > 0) kill(m_daemon.Pid(), SIGCONT);
}

void UpnpRouter::Remove() {
    // Repeated calls do nothing until the next Start sets m_bBuilt again.
    if (!m_bBuilt) return;
    for (const std::string& ns : {m_strHost, m_strOther, m_strRouter}) DeleteNamespace(ns);
    m_bBuilt = false;
}

}  // namespace pellago::test
