#pragma once
#include <memory>

#include "bittorrent/peer_info.h"
#include "core/network_thread.h"
#include "net/rate_limiter.h"
#include "net/stream.h"

namespace quarvel {

class PeerListener;

// A uTP connect that has no answer after this long gives way to TCP: a peer
// that speaks uTP answers the SYN within a round trip; one that does not
// never answers, and waiting out the socket's own SYN retries would take
// most of a minute. 4 s leave room for a lost SYN and its resend.
constexpr int64_t kUtpConnectBoundMs = 4000;

// The transport for an outgoing connection to a peer, not yet connected;
// null when the peer has no address. Through a proxy: TCP through the
// proxy, never uTP, whose datagrams would go around it. Otherwise by the
// listener's transport mode: TCP; uTP; or both, which tries uTP first and
// falls back to TCP (straight to TCP for a peer that did not answer over
// uTP before). Without a bound uTP endpoint (no listener) it is TCP. The
// stream keeps to the global limits and the task's.
std::unique_ptr<Stream> CreatePeerTransport(NetworkThread* thread, PeerListener* listener, const PeerInfo& peer,
                                            std::shared_ptr<TaskRateLimits> limits);

}  // namespace quarvel
