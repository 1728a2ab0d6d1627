#include "nat/upnp_gateway.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cstdlib>
#include <cstring>

#include "core/debug_log.h"

namespace quarvel {

namespace {

std::string Decimal(int64_t value) { return std::to_string(value); }

// A port as the router wrote it: digits only, 1 to 65535; 0 otherwise.
uint16_t ParsePort(const char* text) {
    if (text[0] == '\0' || std::strlen(text) > 5) return 0;
    for (const char* c = text; *c != '\0'; ++c)
        if (*c < '0' || *c > '9') return 0;
    long value = std::strtol(text, nullptr, 10);
    return value >= 1 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

}  // namespace

const char* ProtocolName(UpnpGateway::Protocol protocol) {
    return protocol == UpnpGateway::Protocol::kTcp ? "TCP" : "UDP";
}

struct UpnpGateway::Device {
    UPNPUrls m_urls{};
    IGDdatas m_data{};
    ~Device() { FreeUPNPUrls(&m_urls); }
};

UpnpGateway::UpnpGateway(std::unique_ptr<Device> device, std::string lanAddress)
    : m_pDevice(std::move(device)), m_strLanAddress(std::move(lanAddress)) {}

UpnpGateway::~UpnpGateway() = default;

std::unique_ptr<UpnpGateway> UpnpGateway::Discover(int32_t waitMs) {
    int error = 0;
    // No SSDP daemon socket: the answers come from the network, not from a
    // cache another program keeps. TTL 2, as the UPnP architecture advises.
    UPNPDev* devices = upnpDiscover(waitMs, nullptr, "", UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (devices == nullptr) {
        DebugLog("upnp: no device answered the search (%d)", error);
        return nullptr;
    }
    auto device = std::make_unique<Device>();
    char lanAddress[64] = {};
    int found = UPNP_GetValidIGD(devices, &device->m_urls, &device->m_data, lanAddress, sizeof lanAddress - 1);
    freeUPNPDevlist(devices);
    // 1: a connected gateway. 2 (not connected) cannot forward anything, and 3
    // is a device of another kind; both leave the URLs filled, freed with it.
    if (found != 1 || device->m_urls.controlURL == nullptr || lanAddress[0] == '\0') {
        DebugLog("upnp: no connected gateway among the devices found (%d)", found);
        return nullptr;
    }
    DebugLog("upnp: gateway %s, this host %s", device->m_urls.controlURL, lanAddress);
    return std::unique_ptr<UpnpGateway>(new UpnpGateway(std::move(device), lanAddress));
}

int32_t UpnpGateway::GetEntry(uint16_t external, Protocol protocol, Entry* entry) {
    // The sizes the library writes at most, each with its terminator.
    char client[40] = {};
    char port[16] = {};
    char description[96] = {};
    char enabled[16] = {};
    char lease[32] = {};
    int result = UPNP_GetSpecificPortMappingEntry(m_pDevice->m_urls.controlURL, m_pDevice->m_data.first.servicetype,
                                                  Decimal(external).c_str(), ProtocolName(protocol), nullptr, client,
                                                  port, description, enabled, lease);
    if (result != UPNPCOMMAND_SUCCESS) return result;
    client[sizeof client - 1] = '\0';
    port[sizeof port - 1] = '\0';
    entry->m_strClient = client;
    entry->m_nPort = ParsePort(port);
    return kSuccess;
}

int32_t UpnpGateway::Add(uint16_t external, uint16_t internal, Protocol protocol, const std::string& description,
                         int32_t leaseSeconds) {
    return UPNP_AddPortMapping(m_pDevice->m_urls.controlURL, m_pDevice->m_data.first.servicetype,
                               Decimal(external).c_str(), Decimal(internal).c_str(), m_strLanAddress.c_str(),
                               description.c_str(), ProtocolName(protocol), nullptr, Decimal(leaseSeconds).c_str());
}

int32_t UpnpGateway::Remove(uint16_t external, Protocol protocol) {
    return UPNP_DeletePortMapping(m_pDevice->m_urls.controlURL, m_pDevice->m_data.first.servicetype,
                                  Decimal(external).c_str(), ProtocolName(protocol), nullptr);
}

}  // namespace quarvel
