// A tracker's answer: the HTTP body (bencode) and the UDP datagram classes.
// Whatever a tracker sends, the interval stays within its bounds and no
// more peers come out than the bytes could describe.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bittorrent/http_tracker.h"
#include "bittorrent/tracker.h"
#include "bittorrent/udp_tracker.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    quarvel::TrackerAnswer answer = quarvel::ParseTrackerAnswer(input);
    if (answer.m_bValid) {
        Check(answer.m_nIntervalMs >= quarvel::kMinAnnounceInterval * 1000);
        Check(answer.m_nIntervalMs <= quarvel::HttpTracker::kMaxAnnounceDelay);
        Check(answer.m_peers.size() <= size / 6);
    } else {
        Check(answer.m_peers.empty());
    }
    quarvel::UdpTracker::Answer kind = quarvel::UdpTracker::Classify(input, 7, 9);
    // An error carries the header and a message that may be empty.
    Check(kind == quarvel::UdpTracker::kIgnored || size >= 16 ||
          (kind == quarvel::UdpTracker::kAnnounceError && size >= 8));
    return 0;
}
