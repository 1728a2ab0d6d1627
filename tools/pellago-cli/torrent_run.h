#pragma once
#include <atomic>

#include "cli_options.h"

namespace pellago::cli {

// Downloads the .torrent named in the options into the folder, then seeds
// for the seed time. `signal` is set by the signal handler. The exit status.
int RunTorrent(const Options& options, const std::atomic<int>& signal);

}  // namespace pellago::cli
