#pragma once
// The status bar's second part: the external address, the NAT type and
// the DHT's node count, as the engine's services report them.
#include <QString>

namespace pellago {

struct NetworkStatus {
    QString m_strExternalAddress;
    int m_nNatType = -1;
    int m_nDhtNodes = 0;
};

// Reads the three values through the flat interface.
NetworkStatus ReadNetworkStatus();

// "IP: 1.2.3.4 NET: NAT   DHT: 12"; the address is left out while it is
// "0.0.0.0" (or unknown), the DHT part while it has no nodes.
QString NetworkStatusText(const NetworkStatus& status);

}  // namespace pellago
