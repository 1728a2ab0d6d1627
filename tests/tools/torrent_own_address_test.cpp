// A tracker that lists every peer of a torrent lists us as well: the
// download completes from the real seed, and our own listen port is never
// dialled (it used to be, ending "closed at stage 2").
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cli_runner.h"
#include "support/daemon.h"
#include "support/libtorrent_peer.h"
#include "support/opentracker.h"
#include "support/temp_dir.h"

using namespace pellago::test;

namespace {

// The port of the "peer listener on port N" debug line; 0 when absent.
int ListenPortIn(const std::string& log) {
    const std::string marker = "peer listener on port ";
    size_t at = log.find(marker);
    return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + marker.size());
}

TEST(TorrentOwnAddress, TrackerListingUsIsNeverDialled) {
    if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is missing";
    TempDir src, work, out;
    WriteRandomFile(src.File("own.bin"), 2 * 1024 * 1024 + 123, 41);
    std::string hash = MakeTorrentWithLibtorrent(src.File("own.bin"), work.File("plain.torrent"), 65536);
    ASSERT_EQ(hash.size(), 40u);
    OpenTracker tracker({hash});
    if (!tracker.Ok()) GTEST_SKIP() << "opentracker did not start";
    std::string torrent = work.File("own.torrent");
    ASSERT_EQ(MakeTorrentWithLibtorrent(src.File("own.bin"), torrent, 65536, {"--tracker", tracker.HttpUrl()}), hash);
    LibtorrentPeer seed(LibtorrentPeer::kSeed, torrent, src.Path());
    ASSERT_TRUE(seed.WaitReady()) << seed.Log();

    std::string log;
    int status = RunCommand({"env", "PELLAGO_DEBUG=1", PELLAGO_CLI_PATH, "--enable-dht=false", "-q", "-d", out.Path(), torrent}, &log);
    ASSERT_EQ(status, 0) << log;
    EXPECT_EQ(Sha256OfFile(out.File("own.bin")), Sha256OfFile(src.File("own.bin")));
    int port = ListenPortIn(log);
    ASSERT_NE(port, 0) << log;
    EXPECT_EQ(log.find("peer 127.0.0.1:" + std::to_string(port) + ":"), std::string::npos) << log;
}

}  // namespace
