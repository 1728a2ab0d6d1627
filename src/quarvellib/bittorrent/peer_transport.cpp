/*
 * Builds the stream for an outgoing peer connection, choosing TCP or uTP from the proxy setting,
 * the listener's transport mode and the peer's past uTP answers; m_bOverUtp records which one is
 * in use.
 */
#include "bittorrent/peer_transport.h"

#include "bittorrent/peer_listener.h"
#include "core/debug_log.h"
#include "net/fallback_stream.h"
#include "net/network_settings.h"
#include "utp/utp_endpoint.h"
#include "utp/utp_stream.h"

namespace quarvel {

std::unique_ptr<Stream> CreatePeerTransport(NetworkThread* thread, PeerListener* listener, const PeerInfo& peer,
                                            std::shared_ptr<TaskRateLimits> limits) {
    if (peer.m_vecAddresses.empty()) return nullptr;
    const PeerAddress& address = peer.m_vecAddresses.front();
    Endpoint endpoint(PeerInfo::DottedAddress(address.m_nAddress), address.m_nPort);
    NetworkSettings& settings = NetworkSettings::Instance();
    // Used directly and as the fallback's factory; each call clears m_bOverUtp.
    auto tcp = [thread, endpoint, limits, &peer] {
        peer.m_bOverUtp = false;
        return NetworkSettings::Instance().CreateStream(thread, endpoint, false, nullptr, limits);
    };
    int32_t mode = listener ? listener->TransportMode() : kTransportTcp;
    bool utpReady = listener && listener->Utp() && listener->Utp()->IsBound();
    // A proxy, no bound uTP endpoint or TCP mode force TCP, as does both mode for a peer that
    // ignored uTP before.
    if (settings.GetProxy().m_nType != kProxyNone || !utpReady || mode == kTransportTcp ||
        (mode == kTransportBoth && peer.m_bUtpRefused))
        return tcp();
    auto utp = std::make_unique<RateLimitedStream>(thread, std::make_unique<UtpStream>(listener->Utp(), endpoint),
                                                   &settings.DownloadLimiter(), &settings.UploadLimiter(), limits);
    peer.m_bOverUtp = true;
    if (mode == kTransportUtp) return utp;
    // Without an answer over uTP within kUtpConnectBoundMs the stream switches to TCP, and the
    // flag set here sends this peer straight to TCP next time.
    return std::make_unique<FallbackStream>(thread, std::move(utp), kUtpConnectBoundMs, [&peer, tcp] {
        DebugLog("peer %s: no answer over uTP, trying TCP", peer.AddressText().c_str());
        peer.m_bUtpRefused = true;
        return tcp();
    });
}

}  // namespace quarvel
