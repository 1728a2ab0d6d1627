/*
 * Draws random peer ids and derives the allowed-fast piece set that a remote may request from us
 * while we choke it.
 */
#include "bittorrent/peer_id.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "bittorrent/sha1.h"
#include "core/clock.h"

namespace quarvel {

std::string GeneratePeerId() {
    // The counter and the heap address of probe change between calls, so two ids drawn in the same
    // millisecond on one thread still hash different text.
    static std::atomic<uint64_t> counter{0};
    auto probe = std::make_unique<char>();
    std::minstd_rand random(static_cast<uint32_t>(TickCount()));
    std::ostringstream text;
    text << counter.fetch_add(1) << ' ' << std::this_thread::get_id() << ' ' << static_cast<void*>(probe.get()) << ' '
         << UnixTime() << ' ' << TickCount() << ' ' << random() << ' ' << std::random_device{}();
    std::string digest = Sha1::Of(text.str());
    // The eight prefix characters plus digest bytes 8 to 19 make the 20-byte id.
    return "-QV0100-" + digest.substr(8, 12);
}

std::vector<int64_t> AllowedFastSet(std::string_view compactAddress, std::string_view ourPeerId, int64_t pieceCount,
                                    size_t count) {
    // An ordered set drops repeated pieces and hands them back ascending.
    std::set<int64_t> pieces;
    if (pieceCount <= 0) return {};
    // A torrent with fewer pieces than the set would otherwise loop forever.
    if (static_cast<int64_t>(count) > pieceCount) count = static_cast<size_t>(pieceCount);
    std::string x = std::string(compactAddress) + std::string(ourPeerId);
    while (pieces.size() < count) {
        x = Sha1::Of(x);
        for (size_t i = 0; i < 5 && pieces.size() < count; ++i) {
            uint32_t word = static_cast<uint32_t>(static_cast<unsigned char>(x[i * 4])) << 24 |
                            static_cast<uint32_t>(static_cast<unsigned char>(x[i * 4 + 1])) << 16 |
                            static_cast<uint32_t>(static_cast<unsigned char>(x[i * 4 + 2])) << 8 |
                            static_cast<uint32_t>(static_cast<unsigned char>(x[i * 4 + 3]));
            // Worked case: with 7 pieces, a word of 0x0000000A selects piece 3; a piece already
            // chosen adds nothing, so another digest may be needed.
            pieces.insert(static_cast<int64_t>(word % static_cast<uint64_t>(pieceCount)));
        }
    }
    return {pieces.begin(), pieces.end()};
}

}  // namespace quarvel
