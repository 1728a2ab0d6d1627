#pragma once
#include <atomic>
#include <string>

#include "cli_options.h"

namespace pellago::cli {

// Downloads the .torrent named in the options into the folder, then seeds
// for the seed time. `signal` is set by the signal handler. The exit status.
int RunTorrent(const Options& options, const std::atomic<int>& signal);

// Prints a .torrent's name, hash, sizes, trackers, web seeds and files
// (numbered as a file selection takes them). The exit status.
int ShowFiles(const std::string& path);

// Starts the engine's peer listener on the port of the options, or the
// first free one of 6881-6999; false (with a message) when it cannot.
bool StartListener(const Options& options);

}  // namespace pellago::cli
