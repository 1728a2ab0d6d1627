// pellago-cli with torrents, end to end: opentracker (HTTP and UDP),
// python3-libtorrent seeders and leechers, aria2c as a peer, nginx as a web
// seed, all on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli_runner.h"
#include "support/daemon.h"
#include "support/libtorrent_peer.h"
#include "support/nginx_server.h"
#include "support/opentracker.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

using namespace pellago::test;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kPiece = 64 * 1024;

std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Waits for a condition another process makes true; false on time-out.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

// The pieces the side file records as on the disk.
std::set<int64_t> ConfirmedPieces(const std::string& sidePath) {
    std::string side = ReadFile(sidePath);
    std::set<int64_t> pieces;
    size_t newline = side.find('\n');
    if (newline == std::string::npos || side.size() < newline + 5) return pieces;
    std::string record = side.substr(newline + 1);
    for (size_t byte = 4; byte < record.size(); ++byte)
        for (int bit = 0; bit < 8; ++bit)
            if (static_cast<unsigned char>(record[byte]) & (0x80 >> bit)) pieces.insert((byte - 4) * 8 + bit);
    return pieces;
}

class TorrentCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is missing";
        // A single file of 4 MiB and a folder of three files, each a whole
        // number of pieces so a file selection touches no other file.
        WriteRandomFile(m_src.File("single.bin"), 4 * 1024 * 1024 + 777, 21);
        std::filesystem::create_directories(m_src.File("multi/sub dir"));
        WriteRandomFile(m_src.File("multi/a.bin"), 16 * kPiece, 22);
        WriteRandomFile(m_src.File("multi/sub dir/b #1.bin"), 24 * kPiece, 23);
        WriteRandomFile(m_src.File("multi/sub dir/c%20.bin"), 8 * kPiece + 5, 24);
    }

    // Makes a torrent of src/name with the given trackers and web seeds.
    std::string Make(const std::string& name, const std::vector<std::string>& trackers,
                     const std::vector<std::string>& seeds = {}) {
        std::vector<std::string> extra;
        for (const auto& url : trackers) extra.insert(extra.end(), {"--tracker", url});
        for (const auto& url : seeds) extra.insert(extra.end(), {"--web-seed", url});
        std::string torrent = m_work.File(name + ".torrent");
        m_strHash = MakeTorrentWithLibtorrent(m_src.File(name), torrent, kPiece, extra);
        return torrent;
    }

    // A folder holding a complete copy of src/name, for a seeder.
    std::string SeedCopy(const std::string& name, int index) {
        std::string dir = m_work.File("seed" + std::to_string(index));
        std::filesystem::create_directories(dir);
        std::filesystem::copy(m_src.File(name), dir + "/" + name, std::filesystem::copy_options::recursive);
        return dir;
    }

    bool SameAsSource(const std::string& relative) {
        return Sha256OfFile(m_out.File(relative)) == Sha256OfFile(m_src.File(relative));
    }

    TempDir m_src;
    TempDir m_work;
    TempDir m_out;
    std::string m_strHash;
};

TEST_F(TorrentCliTest, DownloadsFromSeveralSeedersThroughEachTrackerKind) {
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "http");
        // The info hash does not depend on the trackers: a first make names it.
        Make("single.bin", {});
        OpenTracker tracker({m_strHash});
        if (!tracker.Ok()) GTEST_SKIP() << "opentracker did not start";
        std::string torrent = Make("single.bin", {udp ? tracker.UdpUrl() : tracker.HttpUrl()});
        std::vector<std::unique_ptr<LibtorrentPeer>> seeders;
        for (int i = 0; i < 3; ++i) {
            seeders.push_back(std::make_unique<LibtorrentPeer>(LibtorrentPeer::kSeed, torrent, SeedCopy("single.bin", i)));
            ASSERT_TRUE(seeders.back()->WaitReady()) << seeders.back()->Log();
        }
        TempDir out;
        CliResult result = RunCli({"-q", "-d", out.Path(), torrent});
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(Sha256OfFile(out.File("single.bin")), Sha256OfFile(m_src.File("single.bin")));
        for (int i = 0; i < 3; ++i) std::filesystem::remove_all(m_work.File("seed" + std::to_string(i)));
    }
}

TEST_F(TorrentCliTest, DownloadsFromWebSeedsAloneSingleAndMultiFile) {
    // Multi-file web seeds serve the files of the torrent's folder below the
    // base URL; names with spaces, "#" and "%" must arrive encoded.
    NginxServer server(m_src.Path(), "location /files/ { alias " + m_src.File("multi") + "/; }\n");
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
    struct Case {
        std::string name;
        std::string seed;
        std::vector<std::string> files;
    } cases[] = {
        {"single.bin", server.Url("/single.bin"), {"single.bin"}},
        {"multi", server.Url("/files"), {"multi/a.bin", "multi/sub dir/b #1.bin", "multi/sub dir/c%20.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string torrent = Make(c.name, {}, {c.seed});
        CliResult result = RunCli({"-q", "-d", m_out.Path(), torrent});
        ASSERT_EQ(result.status, 0) << result.output << server.ErrorLog();
        for (const std::string& file : c.files) EXPECT_TRUE(SameAsSource(file)) << file;
    }
}

TEST_F(TorrentCliTest, SelectedFilesOnlyAndTheOthersAbsent) {
    NginxServer server(m_src.Path(), "location /files/ { alias " + m_src.File("multi") + "/; }\n");
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
    std::string torrent = Make("multi", {}, {server.Url("/files/")});
    // The number --show-files gives the file (the torrent maker's order is
    // the folder's, not the names').
    CliResult listing = RunCli({"--show-files", torrent});
    size_t at = listing.output.find("sub dir/b #1.bin");
    ASSERT_NE(at, std::string::npos) << listing.output;
    size_t line = listing.output.rfind('\n', at) + 1;
    std::string number = std::to_string(std::stoi(listing.output.substr(line, at - line)));
    CliResult result = RunCli({"-q", "-d", m_out.Path(), "--select-file=" + number, torrent});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(SameAsSource("multi/sub dir/b #1.bin"));
    EXPECT_FALSE(FileExists(m_out.File("multi/a.bin")));
    EXPECT_FALSE(FileExists(m_out.File("multi/sub dir/c%20.bin")));
    // The rest later, from the same record.
    result = RunCli({"-d", m_out.Path(), torrent});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("Resuming"), std::string::npos) << result.output;
    for (const char* file : {"multi/a.bin", "multi/sub dir/b #1.bin", "multi/sub dir/c%20.bin"})
        EXPECT_TRUE(SameAsSource(file)) << file;
}

TEST_F(TorrentCliTest, SeedsToALeecherFedOnlyByUsAndToAria2c) {
    // First a complete copy of our own, from a web seed that then goes away.
    {
        NginxServer server(m_src.Path(), "location /files/ { alias " + m_src.File("multi") + "/; }\n");
        if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
        ASSERT_EQ(RunCli({"-q", "-d", m_out.Path(), Make("multi", {}, {server.Url("/files/")})}).status, 0);
    }
    OpenTracker tracker({m_strHash});  // the info hash does not change with the trackers
    if (!tracker.Ok()) GTEST_SKIP() << "opentracker did not start";
    std::string torrent = Make("multi", {tracker.HttpUrl()});
    uint16_t port = FreePort();
    Process cli({PELLAGO_CLI_PATH, "-q", "-d", m_out.Path(), "--seed-time=60", "--listen-port=" + std::to_string(port),
                 torrent},
                m_work.File("cli.log"));
    ASSERT_TRUE(WaitForPort(port, 60000)) << ReadFile(m_work.File("cli.log"));
    const char* files[] = {"multi/a.bin", "multi/sub dir/b #1.bin", "multi/sub dir/c%20.bin"};
    {
        // libtorrent, told only of us.
        TempDir leech;
        LibtorrentPeer leecher(LibtorrentPeer::kLeech, Make("multi", {}), leech.Path(), {port});
        ASSERT_TRUE(leecher.WaitDone(300000)) << leecher.Log() << ReadFile(m_work.File("cli.log"));
        for (const char* file : files) EXPECT_EQ(Sha256OfFile(leech.File(file)), Sha256OfFile(m_src.File(file))) << file;
    }
    if (HaveProgram("aria2c")) {
        // aria2c, finding us through the tracker.
        TempDir leech;
        std::string output;
        int status = RunCommand({"aria2c", "-q", "--seed-time=0", "--enable-dht=false", "--bt-enable-lpd=false",
                                 "--enable-peer-exchange=false", "--disable-ipv6=true",
                                 "--listen-port=" + std::to_string(FreePort()), "--dir=" + leech.Path(), torrent},
                                &output);
        EXPECT_EQ(status, 0) << output;
        for (const char* file : files) EXPECT_EQ(Sha256OfFile(leech.File(file)), Sha256OfFile(m_src.File(file))) << file;
    }
    cli.Kill(SIGTERM);
    EXPECT_EQ(cli.Wait(), 128 + SIGTERM);
}

}  // namespace
