#pragma once
#include <string>

namespace quarvel {

class PeerConnectionManager;

// The peers report: a JSON array, without white space, of one object per
// established connection (peers and web seeds) in the active set's order.
std::string BuildPeersReport(const PeerConnectionManager& manager);

}  // namespace quarvel
