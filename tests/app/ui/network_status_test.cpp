// The status bar's network part: which pieces show for which values.
#include <QTest>

#include "ui/network_status.h"

using namespace pellago;

namespace {

NetworkStatus Status(const char16_t* address, int natType, int upnpState, int mappedPort, int dhtNodes) {
    NetworkStatus status;
    status.m_strExternalAddress = QString::fromUtf16(address);
    status.m_nNatType = natType;
    status.m_nUpnpState = upnpState;
    status.m_nMappedPort = mappedPort;
    status.m_nDhtNodes = dhtNodes;
    return status;
}

}  // namespace

class NetworkStatusTest : public QObject {
    Q_OBJECT
private slots:
    // Each row pairs the text NetworkStatusText made with the text expected; in these rows the
    // address shows only when known, pieces are joined by three spaces, DHT is left out at 0 or -1
    // nodes, and UPnP is left out only when off.
    void Text_data() {
        QTest::addColumn<QString>("got");
        QTest::addColumn<QString>("expected");
        // With no address, NAT type -1, UPnP off and -1 nodes, only the network piece remains, as
        // UNKNOWN.
        QTest::newRow("nothing known") << NetworkStatusText(Status(u"0.0.0.0", -1, QUARVEL_UPNP_OFF, 0, -1))
                                       << u"NET: UNKNOWN"_qs;
        QTest::newRow("address, NAT and DHT")
            << NetworkStatusText(Status(u"11.0.0.1", 2, QUARVEL_UPNP_OFF, 0, 12)) << u"IP: 11.0.0.1 NET: NAT   DHT: 12"_qs;
        // A mapped port is shown in place of the UPnP state word.
        QTest::newRow("forwarded port") << NetworkStatusText(Status(u"", 2, QUARVEL_UPNP_MAPPED, 18900, 0))
                                        << u"NET: NAT   UPnP: 18900"_qs;
        QTest::newRow("asking the router")
            << NetworkStatusText(Status(u"", 2, QUARVEL_UPNP_STARTING, 0, 3)) << u"NET: NAT   UPnP: ...   DHT: 3"_qs;
        QTest::newRow("no router") << NetworkStatusText(Status(u"", 0, QUARVEL_UPNP_NO_ROUTER, 0, 0))
                                   << u"NET: PUBLIC   UPnP: no router"_qs;
        QTest::newRow("refused") << NetworkStatusText(Status(u"", 2, QUARVEL_UPNP_REFUSED, 0, 0))
                                 << u"NET: NAT   UPnP: refused"_qs;
    }
    // The text was already computed while the rows were built, so this only compares.
    void Text() {
        QFETCH(QString, got);
        QFETCH(QString, expected);
        QCOMPARE(got, expected);
    }
};

QTEST_GUILESS_MAIN(NetworkStatusTest)
#include "network_status_test.moc"
