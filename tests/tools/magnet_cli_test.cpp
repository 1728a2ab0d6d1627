// pellago-cli with magnet links, end to end: python3-libtorrent seeds
// behind opentracker, and a peer that lies about the metadata.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "support/libtorrent_peer.h"
#include "support/metadata_peer.h"
#include "support/opentracker.h"
#include "support/temp_dir.h"

using namespace pellago::test;

namespace {

std::string Unhex(const std::string& hex) {
    std::string out;
    // Each pair of hex digits becomes one byte, so the 40-character info hash turns into the 20
    // raw bytes that MetadataPeer and Announce take; a lone trailing digit is skipped by the i + 1
    // < size bound.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Percent-encodes every byte except letters, digits, '.', '-' and '_', so the tracker URL's ':'
// and '/' cannot end the tr= value or start a new parameter; for example ':' becomes "%3A".
std::string Escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            // Room for '%', two hex digits and the terminating NUL that snprintf writes.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

class MagnetCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is missing";
        // 1024 pieces of 16 KiB: 20 KiB of piece hashes, so the metadata
        // travels in two pieces.
        WriteRandomFile(m_src.File("big.bin"), 16 * 1024 * 1024 - 333, 41);
        // The probe torrent exists only to learn the info hash before the tracker starts, because
        // OpenTracker takes the hashes it will serve when it is built.
        m_strHash = MakeTorrentWithLibtorrent(m_src.File("big.bin"), m_work.File("probe.torrent"), 16384);
        ASSERT_EQ(m_strHash.size(), 40u);
        m_pTracker = std::make_unique<OpenTracker>(std::vector<std::string>{m_strHash});
        if (!m_pTracker->Ok()) GTEST_SKIP() << "opentracker did not start";
        // Adding a tracker must leave the hash unchanged, since the announce URL sits outside the
        // info dictionary; the equality check proves that the seeds and the magnet name the same
        // torrent.
        ASSERT_EQ(MakeTorrentWithLibtorrent(m_src.File("big.bin"), m_work.File("big.torrent"), 16384,
                                            {"--tracker", m_pTracker->HttpUrl()}),
                  m_strHash);
        // Two seeds, each on its own copy of the data; each must report ready before the test
        // starts, so the CLI finds peers on its first announce.
        for (int i = 0; i < 2; ++i) {
            std::string dir = m_work.File("seed" + std::to_string(i));
            std::filesystem::create_directories(dir);
            std::filesystem::copy(m_src.File("big.bin"), dir + "/big.bin");
            m_seeds.push_back(std::make_unique<LibtorrentPeer>(LibtorrentPeer::kSeed, m_work.File("big.torrent"), dir));
            ASSERT_TRUE(m_seeds.back()->WaitReady()) << m_seeds.back()->Log();
        }
    }

    // The link carries only the hash, a name and the escaped tracker, so the CLI has to get the
    // info dictionary from peers before it can download anything.
    std::string Link() const {
        return "magnet:?xt=urn:btih:" + m_strHash + "&dn=big.bin&tr=" + Escape(m_pTracker->HttpUrl());
    }

    TempDir m_src;
    TempDir m_work;
    std::string m_strHash;
    std::unique_ptr<OpenTracker> m_pTracker;
    std::vector<std::unique_ptr<LibtorrentPeer>> m_seeds;
};

TEST_F(MagnetCliTest, FetchesTheMetadataPastALiarThenTheFile) {
    // Announces 40000 bytes of metadata (more than the truth, so it is
    // believed first) and answers every request with garbage.
    MetadataPeer liar(Unhex(m_strHash), 40000, [](int64_t piece, int) {
        // Pieces 0 and 1 get 16384 bytes each and piece 2 gets 40000 - 2 * 16384 = 7232, so every
        // answer has the size a 40000-byte dictionary implies; only checking the assembled bytes
        // against the info hash can expose it.
        return std::optional<std::string>(std::string(piece == 2 ? 40000 - 2 * 16384 : 16384, 'x'));
    });
    // The liar is registered under the same hash as the seeds, so the tracker hands it to the CLI
    // together with them.
    ASSERT_TRUE(m_pTracker->Announce(Unhex(m_strHash), liar.Port()));
    TempDir out;
    CliResult result = RunCli({"-d", out.Path(), Link()});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("Metadata saved as " + out.File("big.bin.torrent")), std::string::npos)
        << result.output;
    EXPECT_EQ(Sha256OfFile(out.File("big.bin")), Sha256OfFile(m_src.File("big.bin")));
    // The .torrent written is the torrent: same files, same hash.
    CliResult shown = RunCli({"--show-files", out.File("big.bin.torrent")});
    EXPECT_NE(shown.output.find("Info hash: " + m_strHash), std::string::npos) << shown.output;
}

TEST_F(MagnetCliTest, ShowFilesOnAMagnetFetchesOnlyTheMetadata) {
    TempDir out;
    // With --show-files the run must stop after the metadata: the .torrent is written but big.bin
    // is not, and the listed size is 16777216 - 333 = 16776883.
    CliResult result = RunCli({"-q", "-d", out.Path(), "--show-files", Link()});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("Info hash: " + m_strHash), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Files: 1"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(std::to_string(16 * 1024 * 1024 - 333) + "  big.bin"), std::string::npos)
        << result.output;
    EXPECT_TRUE(FileExists(out.File("big.bin.torrent")));
    EXPECT_FALSE(FileExists(out.File("big.bin")));
}

TEST_F(MagnetCliTest, ALinkWithoutAHashIsAnError) {
    TempDir out;
    // No xt parameter, so the link has no info hash even though the tracker is valid.
    CliResult result = RunCli({"-q", "-d", out.Path(), "magnet:?dn=x&tr=" + Escape(m_pTracker->HttpUrl())});
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_EQ(ErrorCodeIn(result.output), 10001011) << result.output;  // INVALID_URL
}

}  // namespace
