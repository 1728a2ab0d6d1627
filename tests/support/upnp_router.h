#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/temp_dir.h"

namespace pellago::test {

// A home router for UPnP tests: Debian's miniupnpd (nftables) in a network
// namespace of its own, with two hosts on its LAN, each in a namespace too:
//
//   host  [10.98.0.2] --+
//                       +-- [10.98.0.1] router [11.0.0.1, the "Internet" side]
//   other [10.98.0.3] --+
//
// Nothing is linked to the machine's own network: SSDP multicast and the
// router's notifications stay on that LAN. miniupnpd forwards nothing from a
// private outside address, so the outside one looks public; it exists only
// in the router's namespace, on a link whose other end is there too.
//
// The namespaces carry this process's id in their names. Everything is
// removed by the destructor, and by the next router made after a test that
// died before it could (its process is gone).
class UpnpRouter {
public:
    static constexpr const char* kRouterAddress = "10.98.0.1";
    static constexpr const char* kHostAddress = "10.98.0.2";
    static constexpr const char* kOtherAddress = "10.98.0.3";
    static constexpr int kOthersLease = 600;

    struct Mapping {
        std::string m_strProtocol;  // "TCP" or "UDP"
        uint16_t m_nExternal = 0;
        std::string m_strClient;
        uint16_t m_nInternal = 0;
        std::string m_strDescription;
        int64_t m_nLease = 0;  // seconds left; 0 for a permanent mapping
    };

    UpnpRouter();
    ~UpnpRouter();
    UpnpRouter(const UpnpRouter&) = delete;
    UpnpRouter& operator=(const UpnpRouter&) = delete;

    // Builds the network; with `answering`, starts miniupnpd on it. Without,
    // the router forwards packets but nothing answers a UPnP search. False
    // with the reason when the system cannot (not root, a tool missing).
    bool Start(bool answering, std::string* why);

    // Moves the calling thread into the host's namespace, and back: threads
    // and processes it starts in between live there. Call from a thread
    // that has started no other yet (a test's own), as with
    // EnterLoopbackNamespace.
    bool EnterHost(std::string* why);
    void LeaveHost();

    // argv run in the host's or the other host's namespace.
    std::vector<std::string> InHost(const std::vector<std::string>& argv) const;
    std::vector<std::string> InOther(const std::vector<std::string>& argv) const;

    // The router's port mappings, as upnpc lists them from the host.
    std::vector<Mapping> List() const;
    // Asks the router, as upnpc on the other host or on this one, to forward
    // `external` to that host's `internal` port for kOthersLease seconds;
    // false when it refused.
    bool AddFromOther(uint16_t external, uint16_t internal, const std::string& protocol) const;
    bool AddFromHost(uint16_t external, uint16_t internal, const std::string& protocol) const;
    // What miniupnpd logged so far: one "AddPortMapping: ext port ..." line
    // per request to map.
    std::string Log() const;

    // The router stops answering (SIGSTOP), or answers again.
    void Freeze();
    void Thaw();

private:
    bool Run(const std::vector<std::string>& argv, std::string* why) const;
    bool Add(const std::string& ns, const std::string& client, uint16_t external, uint16_t internal,
             const std::string& protocol) const;
    void Remove();

    std::string m_strPrefix;
    std::string m_strRouter, m_strHost, m_strOther;
    TempDir m_dir;
    Process m_daemon;
    bool m_bBuilt = false;
    int m_nSavedNamespace = -1;
};

}  // namespace pellago::test
