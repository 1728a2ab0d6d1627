#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

// "-QV0100-" and 12 bytes of a fresh digest (binary, not text). A task
// draws a new one at every start.
std::string GeneratePeerId();

// The pieces a remote may fetch from us while we choke it: x = its compact
// address (4 address bytes, 2 port bytes) and our peer id; x = SHA-1(x)
// repeatedly, each 4-byte word of x modulo the piece count adding a piece,
// until `count` distinct pieces are in the set (never more than there are
// pieces). Ascending.
std::vector<int64_t> AllowedFastSet(std::string_view compactAddress, std::string_view ourPeerId, int64_t pieceCount,
                                     size_t count = 10);

}  // namespace quarvel
