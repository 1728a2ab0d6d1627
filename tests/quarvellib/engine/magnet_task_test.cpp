// Magnet links through the flat interface: the task finds peers through a
// real tracker, fetches the metadata from peers written by hand (honest,
// lying about the size, sending garbage) and writes the .torrent.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quarvel.h"
#include "support/metadata_peer.h"
#include "support/opentracker.h"
#include "support/temp_dir.h"
#include "text/text.h"

using namespace pellago::test;

namespace {

std::string S(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// An info dictionary of 2 metadata pieces (20054 bytes) and its hash.
std::string HonestInfo(const std::string& pieceLength = "16384", bool sorted = true) {
    std::mt19937 random(5);
    std::string pieces(20000, '\0');
    for (char& c : pieces) c = static_cast<char>(random());
    if (!sorted)
        return "d" + S("pieces") + S(pieces) + S("piece length") + "i" + pieceLength + "e" + S("name") + S("meta.bin") +
               S("length") + "i16384000ee";
    return "d" + S("length") + "i16384000e" + S("name") + S("meta.bin") + S("piece length") + "i" + pieceLength + "e" +
           S("pieces") + S(pieces) + "e";
}

struct Metadata {
    explicit Metadata(std::string info = HonestInfo()) : m_strInfo(std::move(info)) {
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(m_strInfo.data()), m_strInfo.size(), digest);
        m_strHash.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    int64_t Size() const { return static_cast<int64_t>(m_strInfo.size()); }
    std::string Piece(int64_t piece) const { return m_strInfo.substr(static_cast<size_t>(piece) * 16384, 16384); }
    // Bytes of the same length as the piece, but not the piece.
    std::string Garbage(int64_t piece) const { return std::string(Piece(piece).size(), 'g'); }

    std::string m_strInfo;
    std::string m_strHash;
};

class MagnetTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!m_tracker.Ok()) GTEST_SKIP() << "opentracker is not installed";
        ASSERT_EQ(EngineInitialize(), 0);
        ASSERT_NE(PeerListenerStart(0), 0);
    }
    void TearDown() override {
        if (m_task != nullptr) TaskDelete(m_task);
        EngineShutdown();
    }

    void Announce(const MetadataPeer& peer) { ASSERT_TRUE(m_tracker.Announce(m_meta.m_strHash, peer.Port())); }

    void Start() {
        std::u16string link = quarvel::Utf8ToUtf16("magnet:?xt=urn:btih:" + Hex(m_meta.m_strHash) +
                                                   "&dn=meta.bin&tr=" + m_tracker.HttpUrl());
        QuarvelDataSource source = DataSourceCreate(link.data(), static_cast<int32_t>(link.size()));
        m_task = TaskCreate(source);
        DataSourceDelete(source);
        ASSERT_NE(m_task, nullptr);
        std::u16string dir = quarvel::Utf8ToUtf16(m_dir.Path());
        TaskSetSaveDirectory(m_task, dir.data(), static_cast<int32_t>(dir.size()));
        TaskStart(m_task);
    }

    // Waits until the task is done (completed or failed); its state.
    int32_t WaitDone() {
        EXPECT_EQ(TaskWaitIdle(&m_task, 1, 240000), 0) << "still fetching";
        return TaskGetState(m_task);
    }

    // Polls a value the task refreshes once a second.
    bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 120000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    // The .torrent in the folder: its info hash through the engine's loader.
    std::string WrittenHash(const std::string& expectedName = "meta.bin.torrent") {
        char16_t name[256];
        std::u16string file(name, TaskGetFileName(m_task, name, 256));
        EXPECT_EQ(file, quarvel::Utf8ToUtf16(expectedName));
        std::u16string path = quarvel::Utf8ToUtf16(m_dir.File(expectedName));
        QuarvelTorrentInfo info = TorrentInfoLoad(path.data(), static_cast<int32_t>(path.size()));
        if (info == nullptr) return "";
        char hex[64];
        std::string hash(hex, TorrentInfoGetInfoHash(info, hex, 64));
        TorrentInfoDelete(info);
        return hash;
    }

    Metadata m_meta;
    // Keys out of order, and a piece length no torrent can have.
    const Metadata m_unsorted{HonestInfo("16384", false)};
    const Metadata m_unusable{HonestInfo("0")};
    OpenTracker m_tracker{{Hex(Metadata().m_strHash), Hex(m_unsorted.m_strHash), Hex(m_unusable.m_strHash)}};
    TempDir m_dir;
    QuarvelTask m_task = nullptr;
};

TEST_F(MagnetTaskTest, UsesTheLargestSizeAnnounced) {
    // Neither has the metadata: both refuse every request.
    auto refuse = [](int64_t, int) { return std::optional<std::string>(); };
    // Each names its size only once both are connected, so both sizes are
    // there when the table is made (on a tick, up to a second later).
    std::atomic<MetadataPeer*> pair[2] = {nullptr, nullptr};
    auto both = [&] { return pair[0] && pair[1] && pair[0].load()->Connections() > 0 && pair[1].load()->Connections() > 0; };
    MetadataPeer small(m_meta.m_strHash, 100, refuse, both);
    MetadataPeer large(m_meta.m_strHash, 200, refuse, both);
    pair[0] = &small;
    pair[1] = &large;
    Announce(small);
    Announce(large);
    Start();
    ASSERT_TRUE(WaitFor([&] { return small.Handshakes() > 0 && large.Handshakes() > 0; }));
    EXPECT_TRUE(WaitFor([&] { return TaskGetTotalSize(m_task) == 200; }));
    // Two more requests to the larger one: more than a tick with both there.
    int seen = large.Requests();
    ASSERT_TRUE(WaitFor([&] { return large.Requests() >= seen + 2; }));
    EXPECT_EQ(small.Requests(), 0) << "a peer of another size is not asked for this table";
    EXPECT_EQ(TaskGetState(m_task), QUARVEL_TASK_DOWNLOADING);
}

TEST_F(MagnetTaskTest, PeersLyingAboutTheSizeCannotStallIt) {
    std::atomic<bool> liarAsked{false};
    // Claims 40000 bytes (three pieces) and sends garbage for each.
    MetadataPeer liar(m_meta.m_strHash, 40000, [&](int64_t piece, int) {
        liarAsked = true;
        return std::optional<std::string>(std::string(piece == 2 ? 40000 - 2 * 16384 : 16384, 'x'));
    });
    // Claims 16 MiB: never fetched.
    MetadataPeer huge(m_meta.m_strHash, 16777216, [](int64_t, int) { return std::optional<std::string>("?"); });
    // Honest, but only speaks once the liar's table is under way, so the
    // lie is believed first.
    MetadataPeer honest(
        m_meta.m_strHash, m_meta.Size(), [&](int64_t piece, int) { return std::optional<std::string>(m_meta.Piece(piece)); },
        [&] { return liarAsked.load(); });
    for (const MetadataPeer* peer : {&liar, &huge, &honest}) Announce(*peer);
    Start();
    ASSERT_EQ(WaitDone(), QUARVEL_TASK_COMPLETED) << TaskGetErrorCode(m_task);
    EXPECT_TRUE(liarAsked);
    EXPECT_EQ(huge.Requests(), 0);
    EXPECT_EQ(WrittenHash(), Hex(m_meta.m_strHash));
    EXPECT_EQ(TaskGetTotalSize(m_task), m_meta.Size());
    EXPECT_EQ(TaskGetDownloadedSize(m_task), m_meta.Size());
}

TEST_F(MagnetTaskTest, MetadataFailingItsHashIsFetchedAgain) {
    // All three announce the true size. One always sends garbage, one
    // sends garbage for its first two answers, one is honest: the first
    // table cannot pass, later ones come from one peer at a time.
    MetadataPeer bad(m_meta.m_strHash, m_meta.Size(),
                     [&](int64_t piece, int) { return std::optional<std::string>(m_meta.Garbage(piece)); });
    MetadataPeer flaky(m_meta.m_strHash, m_meta.Size(), [&](int64_t piece, int attempt) {
        return std::optional<std::string>(attempt < 2 ? m_meta.Garbage(piece) : m_meta.Piece(piece));
    });
    MetadataPeer honest(
        m_meta.m_strHash, m_meta.Size(), [&](int64_t piece, int) { return std::optional<std::string>(m_meta.Piece(piece)); },
        [&] { return bad.Requests() > 0 && flaky.Requests() > 0; });
    for (const MetadataPeer* peer : {&bad, &flaky, &honest}) Announce(*peer);
    Start();
    ASSERT_EQ(WaitDone(), QUARVEL_TASK_COMPLETED) << TaskGetErrorCode(m_task);
    EXPECT_EQ(WrittenHash(), Hex(m_meta.m_strHash));
}

TEST_F(MagnetTaskTest, TheTorrentHasTheLinksHashAndLeavesTheUsersFileAlone) {
    m_meta = m_unsorted;
    WriteFile(m_dir.File("meta.bin.torrent"), "the user's own file");
    MetadataPeer honest(m_meta.m_strHash, m_meta.Size(),
                        [&](int64_t piece, int) { return std::optional<std::string>(m_meta.Piece(piece)); });
    Announce(honest);
    Start();
    ASSERT_EQ(WaitDone(), QUARVEL_TASK_COMPLETED) << TaskGetErrorCode(m_task);
    EXPECT_EQ(ReadFile(m_dir.File("meta.bin.torrent")), "the user's own file");
    EXPECT_EQ(WrittenHash("(1)meta.bin.torrent"), Hex(m_meta.m_strHash));
}

TEST_F(MagnetTaskTest, MetadataThatIsNoUsableTorrentFailsTheTask) {
    m_meta = m_unusable;
    MetadataPeer honest(m_meta.m_strHash, m_meta.Size(),
                        [&](int64_t piece, int) { return std::optional<std::string>(m_meta.Piece(piece)); });
    Announce(honest);
    Start();
    ASSERT_EQ(WaitDone(), QUARVEL_TASK_ERROR);
    EXPECT_EQ(TaskGetErrorCode(m_task), QUARVEL_ERROR_BT_INVALID_TORRENT_FILE);
    EXPECT_FALSE(FileExists(m_dir.File("meta.bin.torrent")));
}

TEST_F(MagnetTaskTest, ALinkWithoutAUsableHashFails) {
    const char16_t* bad = u"magnet:?xt=urn:btih:zz";
    QuarvelDataSource source = DataSourceCreate(bad, static_cast<int32_t>(std::char_traits<char16_t>::length(bad)));
    m_task = TaskCreate(source);
    DataSourceDelete(source);
    TaskStart(m_task);
    EXPECT_EQ(WaitDone(), QUARVEL_TASK_ERROR);
    EXPECT_EQ(TaskGetErrorCode(m_task), QUARVEL_ERROR_INVALID_URL);
}

}  // namespace
