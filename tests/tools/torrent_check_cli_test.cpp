// pellago-cli and the files already in the save folder: they are checked
// against the piece hashes before anything is believed or fetched, however
// they got there (an earlier run, the user, someone else), and however
// many there are.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "support/daemon.h"
#include "support/libtorrent_peer.h"
#include "support/nginx_server.h"
#include "support/opentracker.h"
#include "support/resume_record_text.h"
#include "support/temp_dir.h"

using namespace pellago::test;

namespace {

constexpr int64_t kPiece = 64 * 1024;
constexpr int64_t kSingleSize = 4 * 1024 * 1024 + 777;
constexpr int64_t kSinglePieces = (kSingleSize + kPiece - 1) / kPiece;

// A run that cannot end by itself (nothing to fetch from) is ended after
// this long, well past anything a check of a few MiB needs under sanitizers.
const std::string kGenerousSeconds = "600";

class TorrentCheckCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is missing";
        WriteRandomFile(m_src.File("single.bin"), kSingleSize, 31);
        std::filesystem::create_directories(m_src.File("multi/sub"));
        WriteRandomFile(m_src.File("multi/a.bin"), 5 * kPiece + 3, 32);
        WriteRandomFile(m_src.File("multi/sub/b.bin"), 7 * kPiece - 11, 33);
    }

    std::string Make(const std::string& name, const std::vector<std::string>& extra = {}) {
        std::string torrent = m_work.File(name + "-" + std::to_string(++m_nTorrents) + ".torrent");
        m_strHash = MakeTorrentWithLibtorrent(m_src.File(name), torrent, kPiece, extra);
        return torrent;
    }

    bool Same(const std::string& folder, const std::string& relative) {
        return Sha256OfFile(folder + "/" + relative) == Sha256OfFile(m_src.File(relative));
    }

    TempDir m_src;
    TempDir m_work;
    std::string m_strHash;
    int m_nTorrents = 0;
};

// After a complete download, the data is changed behind the record's back
// (or a record is planted beside garbage): the next run must fetch what is
// wrong again, never say "Saved" over bytes that are not the torrent's.
TEST_F(TorrentCheckCliTest, DataChangedBehindTheRecordIsFetchedAgain) {
    NginxServer server(m_src.Path());
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
    std::string torrent = Make("single.bin", {"--web-seed", server.Url("/single.bin")});
    struct Case {
        const char* what;
        bool downloadFirst;
        std::function<void(const std::string& file, const std::string& side)> change;
    };
    auto plantRecord = [&](const std::string&, const std::string& side) {
        WriteFile(side, "pellago-torrent-resume 1 " + m_strHash + "\n" + FullBitfield(kSinglePieces));
    };
    for (const Case& c : std::vector<Case>{
             {"deleted", true, [](const std::string& file, const std::string&) { std::filesystem::remove(file); }},
             {"other bytes of the same size", true,
              [](const std::string& file, const std::string&) { WriteRandomFile(file, kSingleSize, 99); }},
             {"cut short", true,
              [](const std::string& file, const std::string&) { std::filesystem::resize_file(file, kSingleSize / 3); }},
             {"grown", true,
              [](const std::string& file, const std::string&) { std::filesystem::resize_file(file, kSingleSize + 5000); }},
             {"a planted record beside garbage", false,
              [&](const std::string& file, const std::string& side) {
                  WriteRandomFile(file, kSingleSize, 98);
                  plantRecord(file, side);
              }},
             {"a planted record beside nothing", false, plantRecord},
         }) {
        SCOPED_TRACE(c.what);
        TempDir out;
        std::string file = out.File("single.bin");
        if (c.downloadFirst) {
            CliResult first = RunCli({"-q", "-d", out.Path(), torrent});
            ASSERT_EQ(first.status, 0) << first.output;
            ASSERT_TRUE(Same(out.Path(), "single.bin"));
        }
        c.change(file, out.File("single.bin.cfg"));
        CliResult result = RunCli({"-d", out.Path(), torrent});
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find("Saved"), std::string::npos) << result.output;
        EXPECT_TRUE(Same(out.Path(), "single.bin"));
    }
}

// The files are in the save folder already and there is no record: they
// are checked and seeded, no peer needed; with part of the data there,
// only the rest comes from a peer (one that has nothing else).
TEST_F(TorrentCheckCliTest, DataAlreadyInTheFolderIsCheckedNotFetched) {
    for (const char* name : {"single.bin", "multi"}) {
        SCOPED_TRACE(name);
        TempDir out;
        std::filesystem::copy(m_src.File(name), out.File(name), std::filesystem::copy_options::recursive);
        // No tracker, no web seed, no peer.
        std::string output;
        int status = RunCommand({"timeout", kGenerousSeconds, PELLAGO_CLI_PATH, "--enable-dht=false", "-d", out.Path(), Make(name)}, &output);
        ASSERT_EQ(status, 0) << output;
        EXPECT_NE(output.find("Saved"), std::string::npos) << output;
        for (const char* file : {"single.bin", "multi/a.bin", "multi/sub/b.bin"})
            if (std::string(file).rfind(name, 0) == 0) {
                EXPECT_TRUE(Same(out.Path(), file)) << file;
            }
    }
}

TEST_F(TorrentCheckCliTest, PartOfTheDataInTheFolderOnlyTheRestIsFetched) {
    Make("single.bin");
    OpenTracker tracker({m_strHash});
    if (!tracker.Ok()) GTEST_SKIP() << "opentracker did not start";
    std::string torrent = Make("single.bin", {"--tracker", tracker.HttpUrl()});
    // Ours: the first 30 pieces and a bit. The peer's: everything from
    // piece 30 on, zeros before, so pieces 30 onwards can only come from it
    // and pieces 0 to 29 only from what we already hold.
    TempDir out;
    std::string data = ReadFile(m_src.File("single.bin"));
    WriteFile(out.File("single.bin"), data.substr(0, 30 * kPiece + 1000));
    TempDir theirs;
    WriteFile(theirs.File("single.bin"), std::string(30 * kPiece, '\0') + data.substr(30 * kPiece));
    LibtorrentPeer peer(LibtorrentPeer::kLeech, torrent, theirs.Path());
    ASSERT_TRUE(peer.WaitReady()) << peer.Log();
    std::string output;
    int status = RunCommand({"timeout", kGenerousSeconds, PELLAGO_CLI_PATH, "--enable-dht=false", "-d", out.Path(), torrent}, &output);
    ASSERT_EQ(status, 0) << output << peer.Log();
    EXPECT_NE(output.find("Saved"), std::string::npos) << output;
    EXPECT_TRUE(Same(out.Path(), "single.bin"));
}

// 3,000 files under a limit of 512 open files for the whole process:
// downloaded from a seed, then checked from the folder with no record.
TEST_F(TorrentCheckCliTest, ThreeThousandFilesUnderALowOpenFileLimit) {
    if (!HaveProgram("prlimit")) GTEST_SKIP() << "prlimit is missing";
    std::string folder = m_src.File("many");
    for (int i = 0; i < 3000; ++i) {
        std::string dir = folder + "/d" + std::to_string(i / 300);
        if (i % 300 == 0) std::filesystem::create_directories(dir);
        WriteRandomFile(dir + "/f" + std::to_string(i), 40 + i % 300, 500 + i);
    }
    std::string bare = Make("many");
    OpenTracker tracker({m_strHash});
    if (!tracker.Ok()) GTEST_SKIP() << "opentracker did not start";
    std::string torrent = Make("many", {"--tracker", tracker.HttpUrl()});
    TempDir seedDir;
    std::filesystem::copy(folder, seedDir.File("many"), std::filesystem::copy_options::recursive);
    LibtorrentPeer seeder(LibtorrentPeer::kSeed, torrent, seedDir.Path());
    ASSERT_TRUE(seeder.WaitReady(300000)) << seeder.Log();
    TempDir out;
    auto checkData = [&] {
        for (int i = 0; i < 3000; i += 149) {
            std::string file = "many/d" + std::to_string(i / 300) + "/f" + std::to_string(i);
            EXPECT_TRUE(Same(out.Path(), file)) << file;
        }
    };
    std::string output;
    int status = RunCommand({"prlimit", "--nofile=512", PELLAGO_CLI_PATH, "--enable-dht=false", "-q", "-d", out.Path(), torrent}, &output);
    ASSERT_EQ(status, 0) << output;
    checkData();
    // Again without the record and without any peer: every file is read.
    std::filesystem::remove(out.File("many.cfg"));
    status = RunCommand(
        {"timeout", kGenerousSeconds, "prlimit", "--nofile=512", PELLAGO_CLI_PATH, "--enable-dht=false", "-d", out.Path(), bare}, &output);
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("Saved"), std::string::npos) << output;
    checkData();
}

}  // namespace
