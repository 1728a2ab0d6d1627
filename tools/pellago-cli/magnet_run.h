#pragma once
#include <atomic>

#include "cli_options.h"

namespace pellago::cli {

// pellago-cli MAGNET: fetches the torrent's metadata from peers, writes it
// as NAME.torrent into the folder, then downloads it as FILE.torrent would
// be (same options). With --show-files it prints the torrent instead of
// downloading it. `signal` is set by the signal handler. The exit status.
int RunMagnet(const Options& options, const std::atomic<int>& signal);

}  // namespace pellago::cli
