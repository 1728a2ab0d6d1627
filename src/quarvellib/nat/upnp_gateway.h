#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace quarvel {

// The home router's Internet gateway device as UPnP finds it, and the three
// port-mapping calls made to it. Every call blocks: the search waits for
// answers to its SSDP multicast, the others are HTTP/SOAP exchanges bounded
// by the library's socket timeouts (a few seconds each). Worker threads only.
class UpnpGateway {
public:
    enum class Protocol { kTcp, kUdp };

    // Codes the calls answer besides the router's own UPnP error codes.
    static constexpr int32_t kSuccess = 0;
    // UPnP's ConflictInMappingEntry: the port is forwarded to another host.
    static constexpr int32_t kConflict = 718;
    // The router accepts permanent mappings only (lease 0).
    static constexpr int32_t kOnlyPermanentLeases = 725;

    // A negative code is the library's own: the router sent no usable
    // answer, or none at all. It is gone, or no longer speaks UPnP.
    static bool Unanswered(int32_t code) { return code < 0; }

    struct Entry {
        std::string m_strClient;  // the LAN address the router forwards to
        uint16_t m_nPort = 0;     // and the port there; 0 when unreadable
    };

    ~UpnpGateway();
    UpnpGateway(const UpnpGateway&) = delete;
    UpnpGateway& operator=(const UpnpGateway&) = delete;

    // Sends the SSDP search on the default multicast route (IPv4, any local
    // port) and waits `waitMs` for routers to answer; null unless one of them
    // is an Internet gateway that says it is connected.
    static std::unique_ptr<UpnpGateway> Discover(int32_t waitMs);

    // This host's address on the router's side, as the router sees it.
    const std::string& LanAddress() const { return m_strLanAddress; }

    // The router's mapping of an external port; kSuccess with `entry` filled,
    // else an error code (714 NoSuchEntryInArray when there is none).
    int32_t GetEntry(uint16_t external, Protocol protocol, Entry* entry);
    // Forwards `external` to this host's `internal` port; lease in seconds,
    // 0 asking for a permanent mapping.
    int32_t Add(uint16_t external, uint16_t internal, Protocol protocol, const std::string& description,
                int32_t leaseSeconds);
    int32_t Remove(uint16_t external, Protocol protocol);

private:
    struct Device;
    explicit UpnpGateway(std::unique_ptr<Device> device, std::string lanAddress);

    std::unique_ptr<Device> m_pDevice;
    std::string m_strLanAddress;
};

const char* ProtocolName(UpnpGateway::Protocol protocol);

}  // namespace quarvel
