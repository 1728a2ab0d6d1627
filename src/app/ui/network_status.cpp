/*
 * Fills a NetworkStatus from the engine's query functions and renders it as the single status-bar
 * line; ReadNetworkStatus makes the calls and NetworkStatusText only formats.
 */
#include "network_status.h"

#include <algorithm>

#include "quarvel.h"

namespace pellago {

NetworkStatus ReadNetworkStatus() {
    NetworkStatus status;
    char16_t address[64];
    // The address arrives as at most 64 UTF-16 units. The returned length is clamped, so a
    // negative result gives an empty string and a larger one never reads past the buffer.
    int32_t length = NatGetExternalAddress(address, 64);
    status.m_strExternalAddress = QString::fromUtf16(address, std::clamp<int32_t>(length, 0, 64));
    status.m_nNatType = NatGetType();
    status.m_nDhtNodes = DhtGetNodeCount();
    status.m_nUpnpState = PortMapperGetState();
    status.m_nMappedPort = PeerListenerGetMappedPort();
    return status;
}

QString NetworkStatusText(const NetworkStatus& status) {
    QString text;
    if (!status.m_strExternalAddress.isEmpty() && status.m_strExternalAddress != u"0.0.0.0"_qs)
        text += u"IP: "_qs + status.m_strExternalAddress + u' ';
    // Types 0 to 2 index this table; any other value, including the default -1, prints UNKNOWN.
    static const char* const kTypes[] = {"PUBLIC", "FIREWALLED_PUBLIC", "NAT"};
    text += u"NET: "_qs +
            QLatin1String(status.m_nNatType >= 0 && status.m_nNatType <= 2 ? kTypes[status.m_nNatType] : "UNKNOWN");
    switch (status.m_nUpnpState) {
        case QUARVEL_UPNP_OFF: break;
        case QUARVEL_UPNP_MAPPED: text += u"   UPnP: "_qs + QString::number(status.m_nMappedPort); break;
        case QUARVEL_UPNP_NO_ROUTER: text += u"   UPnP: no router"_qs; break;
        case QUARVEL_UPNP_REFUSED: text += u"   UPnP: refused"_qs; break;
        // Any other state shows "...".
        default: text += u"   UPnP: ..."_qs; break;
    }
    if (status.m_nDhtNodes > 0) text += u"   DHT: "_qs + QString::number(status.m_nDhtNodes);
    return text;
}

}  // namespace pellago
