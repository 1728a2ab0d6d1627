// pellago-cli: the command-line face of the engine, built on its flat
// interface only.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "cli_options.h"
#include "text/text.h"
#include "cli_support.h"
#include "progress.h"
#include "run_loop.h"
#include "magnet_run.h"
#include "torrent_run.h"
#include "metalink_run.h"
#include "url_run.h"
#ifdef PELLAGO_HAS_RPC
#include "rpc_service.h"
#endif
#include "quarvel.h"

using namespace pellago::cli;

namespace {

std::atomic<int> g_signal{0};

// The handler only records the signal and wakes the run loop; the loop, not the handler, acts on
// it.
void OnSignal(int signal) {
    g_signal = signal;
    WakeRunLoop();
}

// Plain URL mode. The save folder is checked before the engine starts, so a bad -d exits with 2
// without touching the engine. The file name comes from -o or else from the URL.
int Run(const Options& options) {
    std::string directory;
    if (!PrepareSaveFolder(options.m_strDirectory, directory)) return 2;
    std::string name = options.m_strOutput.empty() ? NameFromUrl(options.m_urls.front()) : options.m_strOutput;
    EngineSession engine;
    if (!engine.Ready()) return 1;
    ApplySettings(options);
    UrlRun run(options, std::move(name), std::move(directory));
    if (!run.Start()) {
        // The engine knows the digest types; nothing was started.
        fprintf(stderr, "pellago-cli: --checksum takes TYPE=HEX with TYPE one of sha-1, sha-256, sha-512, md5 "
                        "and a digest of that length in hex digits\n\n%s", kUsage);
        return 2;
    }
    return RunTask(run, g_signal);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef PELLAGO_HAS_RPC
    // This is checked before ParseOptions, so the RPC flags never reach the ordinary option
    // parser.
    if (WantsRpcService(argc, argv)) return RunRpcService(argc, argv);
#endif
    Options options;
    std::string error;
    if (!ParseOptions(argc, argv, options, error)) {
        fprintf(stderr, "pellago-cli: %s\n\n%s", error.c_str(), kUsage);
        return 2;
    }
    if (options.m_bHelp) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (options.m_bVersion) {
        printf("pellago-cli %s\n", PELLAGO_VERSION);
        return 0;
    }
    bool magnet = IsMagnetArgument(options);
    // --show-files with a magnet needs the metadata fetched first; any other argument is shown
    // here and the program ends.
    if (!options.m_strShowFiles.empty() && !magnet) return ShowFiles(options.m_strShowFiles);
    bool torrent = IsTorrentArgument(options);
    bool metalink = IsMetalinkArgument(options);
    // This is rejected before any handler is set up or the engine is started; status 2 marks a
    // usage error, as a parse failure does.
    if (!options.m_strChecksum.empty() && (magnet || torrent || metalink)) {
        fprintf(stderr, "pellago-cli: --checksum is for URL downloads (torrents and Metalink files carry their own)\n\n%s",
                kUsage);
        return 2;
    }
    if (metalink && !options.m_strOutput.empty()) {
        fprintf(stderr, "pellago-cli: -o does not apply to a Metalink file: it names its files\n\n%s", kUsage);
        return 2;
    }
    // The handlers are installed only after the early exits. sa_flags stays zero, so SA_RESTART is
    // not set and a blocking call interrupted by the signal returns EINTR.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A peer or server closing its connection must make a write fail with EPIPE rather than end
    // the process.
    signal(SIGPIPE, SIG_IGN);
    // Past a file-size limit a write must fail with EFBIG, not end the process.
    signal(SIGXFSZ, SIG_IGN);
    // Magnet is tested first because a magnet argument may also carry --show-files. Anything that
    // is not a magnet, a Metalink or a torrent is treated as a plain URL.
    if (magnet) return RunMagnet(options, g_signal);
    if (metalink) return RunMetalink(options, g_signal);
    return torrent ? RunTorrent(options, g_signal) : Run(options);
}
