#pragma once
#include <atomic>

#include "cli_options.h"

namespace pellago::cli {

// A Metalink file given as the only argument (".meta4" or ".metalink", not a URL).
bool IsMetalinkArgument(const Options& options);

// Downloads every file a Metalink lists into the folder, one after the
// other, each from all its mirrors and checked against its hashes. A file
// with no http, https or ftp mirror but a torrent has its .torrent fetched,
// and the torrents run once the URL files are done. The exit status.
int RunMetalink(const Options& options, const std::atomic<int>& signal);

}  // namespace pellago::cli
