#pragma once
// The status bar's second part: the external address, the NAT type, the
// port the router forwards to us (UPnP) and the DHT's node count, as the
// engine's services report them.
#include <QString>

#include "quarvel.h"

namespace pellago {

struct NetworkStatus {
    QString m_strExternalAddress;
    int m_nNatType = -1;
    int m_nDhtNodes = 0;
    int m_nUpnpState = QUARVEL_UPNP_OFF;
    int m_nMappedPort = 0;
};

// Reads the values through the flat interface.
NetworkStatus ReadNetworkStatus();

// "IP: 1.2.3.4 NET: NAT   UPnP: 18899   DHT: 12"; the address is left out
// while it is "0.0.0.0" (or unknown), the UPnP part while port mapping is
// off (else the forwarded port, or why there is none), the DHT part while
// it has no nodes.
QString NetworkStatusText(const NetworkStatus& status);

}  // namespace pellago
