// Torrent storage and hashing: per-file accounting, files laid end to end
// below the save folder, and the core that verifies pieces on the disk
// worker and confirms them only after a sync.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bittorrent/file_progress.h"
#include "bittorrent/sha1.h"
#include "bittorrent/torrent_core.h"
#include "bittorrent/torrent_metainfo.h"
#include "bittorrent/torrent_storage.h"
#include "core/background_work.h"
#include "core/error_codes.h"
#include "core/network_thread.h"
#include "support/daemon.h"
#include "support/temp_dir.h"

using namespace quarvel;
using namespace pellago::test;

namespace {

TEST(FileProgress, SelectionSetsThePiecesOfTheChosenFiles) {
    // Two files of 100000 and 50000 bytes over 32768-byte pieces: piece 3
    // holds the end of the first file and the start of the second.
    PieceLayout layout = PieceLayout::ForTorrent(150000, 32768);
    FileProgress progress(layout, {100000, 50000});
    EXPECT_TRUE(progress.WantedPieces().AllSet());
    progress.ApplySelection({1});
    std::vector<int64_t> wanted;
    for (int64_t piece = 0; piece < layout.PieceCount(); ++piece)
        if (progress.WantedPieces().Get(piece)) wanted.push_back(piece);
    EXPECT_EQ(wanted, (std::vector<int64_t>{3, 4}));
    EXPECT_FALSE(progress.IsWanted(0));
    progress.ApplySelection({});
    EXPECT_TRUE(progress.WantedPieces().AllSet());

    progress.ApplySelection({1});
    EXPECT_TRUE(progress.AddPiece(3).empty());
    EXPECT_EQ(progress.CompletedBytes(0), 100000 - 3 * 32768);
    EXPECT_EQ(progress.CompletedBytes(1), 4 * 32768 - 100000);
    EXPECT_EQ(progress.AddPiece(4), std::vector<int32_t>{1});
    EXPECT_EQ(progress.SelectedBytesDone(), 50000);
    EXPECT_TRUE(progress.AddPiece(4).empty()) << "a piece counts once";
    EXPECT_EQ(progress.CompletedBytes(1), 50000);
    EXPECT_EQ(progress.CompletedBytes(2), -1);
    EXPECT_EQ(progress.CompletedBytes(-1), -1);
}

TEST(FileProgress, EmptyFilesOverlapNothing) {
    PieceLayout layout = PieceLayout::ForTorrent(20000, 16384);
    FileProgress progress(layout, {0, 16384, 0, 3616, 0});
    progress.ApplySelection({2});
    EXPECT_TRUE(progress.WantedPieces().NoneSet());
    EXPECT_TRUE(progress.IsFileComplete(0));
    progress.ApplySelection({});
    EXPECT_EQ(progress.AddPiece(0), std::vector<int32_t>{1});
    EXPECT_EQ(progress.AddPiece(1), std::vector<int32_t>{3});
    EXPECT_EQ(progress.FileAt(16384), 3u);
    EXPECT_EQ(progress.FileAt(0), 1u);
}

TEST(TorrentStorage, WritesAcrossFilesLazilyAndSparsely) {
    TempDir dir;
    std::string base = dir.File("save");
    TorrentStorage storage(base, {{"t/a.bin", 1000}, {"t/empty", 0}, {"t/sub/b.bin", 8 << 20}});
    std::string data(600, 'x');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    EXPECT_FALSE(FileExists(base + "/t/a.bin")) << "nothing is opened before it is used";
    // The write spans the end of the first file, the empty one and the start of the third.
    ASSERT_TRUE(storage.WriteAt(700, data.data(), 600)) << storage.GetError();
    EXPECT_EQ(FileSize(base + "/t/a.bin"), 1000);
    EXPECT_EQ(FileSize(base + "/t/sub/b.bin"), 300);
    EXPECT_EQ(ReadFile(base + "/t/a.bin").substr(700), data.substr(0, 300));
    EXPECT_EQ(ReadFile(base + "/t/sub/b.bin"), data.substr(300));
    EXPECT_FALSE(FileExists(base + "/t/empty")) << "no transfer touches an empty file";
    ASSERT_TRUE(storage.CreateEmptyFiles());
    EXPECT_TRUE(FileExists(base + "/t/empty"));

    std::string back(600, '\0');
    ASSERT_TRUE(storage.ReadAt(700, back.data(), 600));
    EXPECT_EQ(back, data);
    ASSERT_TRUE(storage.Seek(-5, SEEK_END));
    EXPECT_EQ(storage.Position(), 1000 + (8 << 20) - 5);
    EXPECT_FALSE(storage.Seek(1, SEEK_END));

    // Never preallocated: a block at the very end leaves a hole before it.
    ASSERT_TRUE(storage.WriteAt(1000 + (8 << 20) - 4096, data.data(), 600));
    struct stat info;
    ASSERT_EQ(stat((base + "/t/sub/b.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, (8 << 20) - 4096 + 600);
    EXPECT_LT(info.st_blocks * 512, 1 << 20);

    // Past what is written: the read comes up short.
    EXPECT_FALSE(storage.ReadAt(1000 + (8 << 20) - 100, back.data(), 100));
    EXPECT_EQ(storage.GetError(), kErrorReadFileFailed);
    EXPECT_FALSE(storage.ReadAt(1000 + (8 << 20) - 100, back.data(), 200));

    // A complete file is reopened read-only.
    ASSERT_TRUE(storage.SetFileMode(0, TorrentStorage::kReadOnly));
    EXPECT_FALSE(storage.IsFileOpen(0));
    EXPECT_TRUE(storage.ReadAt(0, back.data(), 100));
    EXPECT_FALSE(storage.WriteAt(0, data.data(), 10));
    EXPECT_EQ(storage.GetError(), EBADF);
    ASSERT_TRUE(storage.SetFileMode(0, TorrentStorage::kReadOnlyTransient));
    EXPECT_TRUE(storage.ReadAt(0, back.data(), 100));
    EXPECT_FALSE(storage.IsFileOpen(0));
    EXPECT_TRUE(storage.SyncWritten());
}

TEST(TorrentStorage, NeverLeavesTheSaveFolder) {
    TempDir dir;
    std::string base = dir.File("save");
    std::string outside = dir.File("outside");
    RunCommand({"mkdir", "-p", base + "/t", outside});
    WriteFile(outside + "/target", "precious");
    // Links someone put in the save folder, a folder and a file.
    ASSERT_EQ(symlink(outside.c_str(), (base + "/t/dir").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/target").c_str(), (base + "/t/file").c_str()), 0);
    ASSERT_EQ(RunCommand({"mkfifo", base + "/t/fifo"}), 0);
    struct Case {
        std::string path;
        int32_t error;
    };
    for (const Case& c : std::vector<Case>{{"t/dir/target", ENOTDIR},
                                           {"t/dir/new", ENOTDIR},
                                           {"t/file", ELOOP},
                                           {"t/fifo", EINVAL},
                                           {"t/../../outside/target", EINVAL},
                                           {"/t/x", EINVAL}}) {
        TorrentStorage storage(base, {{c.path, 10}});
        EXPECT_FALSE(storage.WriteAt(0, "0123456789", 10)) << c.path;
        EXPECT_EQ(storage.GetError(), c.error) << c.path;
    }
    EXPECT_EQ(ReadFile(outside + "/target"), "precious");
    EXPECT_FALSE(FileExists(outside + "/new"));
}

TEST(TorrentStorage, KeepsFewFilesOpenHoweverManyItWrites) {
    // A torrent of thousands of small files must not hold a descriptor per
    // file (the limit is often 1024 for the whole process).
    auto openNow = [] {
        int count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
        return count;
    };
    TempDir dir;
    std::vector<StorageFile> files;
    for (int i = 0; i < 600; ++i) files.push_back({"t/f" + std::to_string(i), 10});
    TorrentStorage storage(dir.File("save"), files);
    int before = openNow();
    // Well below one per file, whatever the pool's size.
    const int bound = 300;
    std::string data(6000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 10);
    // One block at a time, as peers send them: each touches a few files.
    for (int64_t at = 0; at < 6000; at += 1000) ASSERT_TRUE(storage.WriteAt(at, data.data() + at, 1000)) << storage.GetError();
    EXPECT_LE(openNow() - before, bound);
    ASSERT_TRUE(storage.SyncWritten());
    std::string back(6000, '\0');
    ASSERT_TRUE(storage.ReadAt(0, back.data(), 6000));
    EXPECT_EQ(back, data);
    EXPECT_EQ(ReadFile(dir.File("save/t/f0")), data.substr(0, 10));
    EXPECT_EQ(ReadFile(dir.File("save/t/f599")), data.substr(5990));
    EXPECT_LE(openNow() - before, bound);
}

// ---- the core ----

// Runs a TorrentCore on an engine thread of its own and records its events.
class CoreHarness : public TorrentCoreListener {
public:
    CoreHarness() : m_control((m_thread.Start(), &m_thread)) {}
    ~CoreHarness() override {
        m_control.RunSync([this] { m_pCore.reset(); });
        // The disk worker ends on its own and answers on this thread.
        BackgroundWork::Instance().WaitNone();
        m_thread.Stop();
    }

    // Returns once the core has checked what the files hold.
    int32_t Start(const TorrentMetainfo& info, const std::string& base, const std::string& resume = "") {
        int32_t result = 0;
        m_control.RunSync([&] {
            m_pCore = std::make_unique<TorrentCore>(&m_thread, this);
            result = m_pCore->Start(info, base, resume, {}, 1 << 20);
        });
        for (;;) {
            bool checking = false;
            m_control.RunSync([&] { checking = result == 0 && m_pCore->IsChecking() && m_nError == 0; });
            if (!checking) break;
            m_event.WaitFor(60000);
        }
        return result;
    }
    bool Write(int64_t offset, std::string data, const std::string& from) {
        bool queued = false;
        m_control.RunSync([&] { queued = m_pCore->WriteBlock(offset, std::move(data), from, nullptr); });
        return queued;
    }
    template <typename F>
    auto OnEngine(F fn) {
        decltype(fn()) result{};
        m_control.RunSync([&] { result = fn(); });
        return result;
    }
    // Waits until `count` pieces were verified or failed in all.
    bool WaitForResults(size_t count) {
        for (;;) {
            if (OnEngine([&] { return m_verified.size() + m_failed.size() >= count; })) return true;
            if (!m_event.WaitFor(60000)) return false;
        }
    }
    bool WaitForConfirmed(size_t count) {
        for (;;) {
            if (OnEngine([&] { return m_confirmed.size() >= count; })) return true;
            if (!m_event.WaitFor(60000)) return false;
        }
    }

    void OnPieceVerified(int64_t piece) override {
        m_verified.push_back(piece);
        m_event.Set();
    }
    void OnPieceFailed(int64_t piece, const std::set<std::string>& contributors) override {
        m_failed.push_back(piece);
        m_contributors = contributors;
        m_event.Set();
    }
    void OnBadSenders(const std::set<std::string>& senders) override {
        m_bad.insert(senders.begin(), senders.end());
        m_event.Set();
    }
    void OnPiecesConfirmed(const std::vector<int64_t>& pieces) override {
        m_confirmed.insert(m_confirmed.end(), pieces.begin(), pieces.end());
        m_event.Set();
    }
    void OnCoreError(int32_t code) override {
        m_nError = code;
        m_event.Set();
    }
    void OnFilesChecked() override { m_event.Set(); }

    NetworkThread m_thread;
    ClosureTarget m_control;
    std::unique_ptr<TorrentCore> m_pCore;
    Win32Event m_event;
    std::vector<int64_t> m_verified, m_failed, m_confirmed;
    std::set<std::string> m_contributors;
    std::set<std::string> m_bad;
    int32_t m_nError = 0;
};

struct MadeTorrent {
    TempDir dir;
    TorrentMetainfo info;
    std::string content;  // every file's bytes end to end
};

// A multi-file torrent made here, with its digests computed by hand.
void MakeTorrent(MadeTorrent& made, int64_t pieceLength, const std::vector<int64_t>& lengths) {
    std::mt19937 random(3);
    std::string files;
    for (size_t i = 0; i < lengths.size(); ++i) {
        std::string bytes(static_cast<size_t>(lengths[i]), '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        made.content += bytes;
        std::string name = "f" + std::to_string(i);
        files += "d6:lengthi" + std::to_string(lengths[i]) + "e4:pathl3:sub" + std::to_string(name.size()) + ":" +
                 name + "ee";
    }
    std::string pieces;
    for (size_t at = 0; at < made.content.size(); at += static_cast<size_t>(pieceLength))
        pieces += Sha1::Of(std::string_view(made.content).substr(at, static_cast<size_t>(pieceLength)));
    std::string doc = "d4:infod5:filesl" + files + "e4:name1:t12:piece lengthi" + std::to_string(pieceLength) +
                      "e6:pieces" + std::to_string(pieces.size()) + ":" + pieces + "ee";
    ASSERT_TRUE(made.info.ParseMetainfo(doc));
}

std::string Block(const MadeTorrent& made, const PieceLayout& layout, int64_t piece, int64_t block) {
    return made.content.substr(static_cast<size_t>(layout.BlockOffset(piece, block)),
                               static_cast<size_t>(layout.BlockSize(piece, block)));
}

TEST(TorrentCore, VerifiesConfirmsAfterSyncAndRetriesBadPieces) {
    MadeTorrent made;
    MakeTorrent(made, 32768, {50000, 0, 70000, 1});
    CoreHarness harness;
    std::string base = made.dir.File("save");
    ASSERT_EQ(harness.Start(made.info, base), 0);
    PieceLayout layout = harness.OnEngine([&] { return harness.m_pCore->Layout(); });
    ASSERT_EQ(layout.PieceCount(), 4);
    ASSERT_EQ(layout.BlockLength(), 8192);

    // Every block of every piece but piece 1, in random order, from alice;
    // piece 2 from carol, but for one bad block from mallory.
    std::vector<std::pair<int64_t, int64_t>> blocks;
    for (int64_t piece : {0, 2, 3})
        for (int64_t block = 0; block < layout.BlocksInPiece(piece); ++block) blocks.push_back({piece, block});
    std::shuffle(blocks.begin(), blocks.end(), std::mt19937(9));
    // Mallory also sent a block of piece 1, which stays unfinished.
    ASSERT_TRUE(harness.Write(layout.BlockOffset(1, 0), Block(made, layout, 1, 0), "mallory"));
    for (auto [piece, block] : blocks) {
        std::string data = Block(made, layout, piece, block);
        std::string from = piece == 2 ? "carol" : "alice";
        if (piece == 2 && block == 3) {
            data[17] ^= 0x40;
            from = "mallory";
        }
        ASSERT_TRUE(harness.Write(layout.BlockOffset(piece, block), data, from));
    }
    ASSERT_TRUE(harness.WaitForResults(3));
    EXPECT_EQ(harness.OnEngine([&] { return harness.m_failed; }), std::vector<int64_t>{2});
    EXPECT_EQ(harness.OnEngine([&] { return harness.m_contributors; }), (std::set<std::string>{"carol", "mallory"}));
    EXPECT_FALSE(harness.OnEngine([&] { return harness.m_pCore->Pieces().HasPiece(2); }));
    EXPECT_FALSE(harness.OnEngine([&] { return harness.m_pCore->Verified().Get(2); }));
    // Two senders: nothing yet tells which one lied, so nobody is convicted
    // and nobody's other blocks are dropped.
    EXPECT_TRUE(harness.OnEngine([&] { return harness.m_bad; }).empty());
    EXPECT_TRUE(harness.OnEngine([&] { return harness.m_pCore->Pieces().IsBlockDone(1, 0); }));
    EXPECT_EQ(harness.OnEngine([&] { return harness.m_pCore->SuspectPieces(); }), std::set<int64_t>{2});
    // Verified, but not yet in the resume bitfield: nothing was synced.
    EXPECT_TRUE(harness.OnEngine([&] { return harness.m_pCore->Verified().Get(0); }));
    EXPECT_TRUE(harness.OnEngine([&] { return harness.m_pCore->Resume().NoneSet(); }));
    EXPECT_EQ(harness.OnEngine([&] { return harness.m_pCore->BatchSize(); }), 2u);

    // Duplicates and stray blocks write nothing.
    EXPECT_FALSE(harness.Write(layout.BlockOffset(0, 0), Block(made, layout, 0, 0), "late"));
    EXPECT_FALSE(harness.Write(layout.BlockOffset(1, 0) + 1, std::string(4096, 'z'), "odd"));
    EXPECT_FALSE(harness.Write(layout.BlockOffset(1, 0), std::string(100, 'z'), "short"));

    harness.OnEngine([&] { return (harness.m_pCore->FlushBatch(), 0); });
    ASSERT_TRUE(harness.WaitForConfirmed(2));

    // Piece 2 again, good now: its blocks tell that mallory's differed from
    // them, not carol's. Mallory alone is convicted, and its block in the
    // unfinished piece 1 goes with it.
    for (int64_t block = 0; block < layout.BlocksInPiece(2); ++block)
        ASSERT_TRUE(harness.Write(layout.BlockOffset(2, block), Block(made, layout, 2, block), "bob"));
    ASSERT_TRUE(harness.WaitForResults(4));
    EXPECT_EQ(harness.OnEngine([&] { return harness.m_bad; }), std::set<std::string>{"mallory"});
    EXPECT_FALSE(harness.OnEngine([&] { return harness.m_pCore->Pieces().IsBlockDone(1, 0); }))
        << "a bad sender's blocks in unfinished pieces go with it";
    EXPECT_TRUE(harness.OnEngine([&] { return harness.m_pCore->SuspectPieces(); }).empty());

    // The rest: the last wanted piece flushes at once.
    for (int64_t block = 0; block < layout.BlocksInPiece(1); ++block)
        ASSERT_TRUE(harness.Write(layout.BlockOffset(1, block), Block(made, layout, 1, block), "bob"));
    ASSERT_TRUE(harness.WaitForConfirmed(4));
    EXPECT_TRUE(harness.OnEngine([&] { return harness.m_pCore->AllWantedConfirmed(); }));
    EXPECT_EQ(harness.OnEngine([&] { return harness.m_pCore->VerifiedBytes(); }), 120001);
    EXPECT_EQ(harness.OnEngine([&] { return harness.m_nError; }), 0);

    // The files lie in a folder named after the torrent.
    std::string disk = ReadFile(base + "/t/sub/f0") + ReadFile(base + "/t/sub/f1") + ReadFile(base + "/t/sub/f2") +
                       ReadFile(base + "/t/sub/f3");
    EXPECT_EQ(Sha1::Of(disk), Sha1::Of(made.content));
    EXPECT_TRUE(FileExists(base + "/t/sub/f1")) << "empty files are made too";

    // Serving a block reads what is on disk (or in the cache).
    std::string served;
    harness.m_control.RunSync([&] {
        harness.m_pCore->ReadBlock(40000, 20000, std::string(20013, '\0'), 13, [&](int32_t error, std::string data) {
            EXPECT_EQ(error, 0);
            served = data.substr(13);
            harness.m_event.Set();
        });
    });
    ASSERT_TRUE(harness.m_event.WaitFor(60000));
    EXPECT_EQ(harness.OnEngine([&] { return served; }), made.content.substr(40000, 20000));

    // A restart from the resume record takes the pieces without hashing:
    // the files still look as they did when the pieces were confirmed.
    std::string resume = harness.OnEngine([&] { return harness.m_pCore->ResumeRecordText(); });
    CoreHarness again;
    ASSERT_EQ(again.Start(made.info, base, resume), 0);
    EXPECT_TRUE(again.OnEngine([&] { return again.m_pCore->Verified().AllSet(); }));
    EXPECT_TRUE(again.OnEngine([&] { return again.m_pCore->AllWantedConfirmed(); }));
    EXPECT_EQ(again.OnEngine([&] { return again.m_pCore->CheckedBytes(); }), 0);
    // A record of another size is ignored: no piece is taken from it, the
    // files are hashed instead.
    Bitfield other(5);
    other.SetAll();
    CoreHarness fresh;
    ASSERT_EQ(fresh.Start(made.info, base, other.Serialize()), 0);
    EXPECT_EQ(fresh.OnEngine([&] { return fresh.m_pCore->CheckedBytes(); }), 120001);
    // Nothing is taken before the check is over.
    CoreHarness early;
    early.m_control.RunSync([&] {
        early.m_pCore = std::make_unique<TorrentCore>(&early.m_thread, &early);
        ASSERT_EQ(early.m_pCore->Start(made.info, base, resume, {}, 1 << 20), 0);
        EXPECT_TRUE(early.m_pCore->Verified().NoneSet());
        EXPECT_FALSE(early.m_pCore->AllWantedConfirmed());
        EXPECT_FALSE(early.m_pCore->WriteBlock(0, Block(made, layout, 0, 0), "early", nullptr));
        EXPECT_EQ(early.m_pCore->ResumeRecordText(), resume) << "the record stays until the check replaces it";
    });
}

// What the files hold is checked before the record is believed: a record
// is taken as it is only for files that still look as they did when its
// pieces were confirmed; the pieces of other files that exist are hashed,
// and missing files cost nothing.
TEST(TorrentCore, ChecksTheFilesBeforeTrustingTheRecord) {
    MadeTorrent made;
    // Pieces of 32768: 0 lies in f0; 1 spans f0 and f2 (f1 is empty); 2
    // lies in f2; 3 holds the end of f2 and f3.
    MakeTorrent(made, 32768, {50000, 0, 70000, 1});
    std::string base = made.dir.File("save");
    std::string f0 = base + "/t/sub/f0", f2 = base + "/t/sub/f2", f3 = base + "/t/sub/f3";
    auto writeAll = [&] {
        RunCommand({"rm", "-rf", base});
        RunCommand({"mkdir", "-p", base + "/t/sub"});
        WriteFile(f0, made.content.substr(0, 50000));
        WriteFile(base + "/t/sub/f1", "");
        WriteFile(f2, made.content.substr(50000, 70000));
        WriteFile(f3, made.content.substr(120000));
    };
    // The record of a core that found every piece by hashing.
    auto freshRecord = [&] {
        CoreHarness first;
        EXPECT_EQ(first.Start(made.info, base), 0);
        EXPECT_TRUE(first.OnEngine([&] { return first.m_pCore->AllWantedConfirmed(); }));
        EXPECT_EQ(first.OnEngine([&] { return first.m_pCore->CheckedBytes(); }), 120001);
        return first.OnEngine([&] { return first.m_pCore->ResumeRecordText(); });
    };
    Bitfield all(4);
    all.SetAll();
    std::string otherBytes = made.content.substr(50000, 70000);
    otherBytes[40000] ^= 1;
    enum Record { kNone, kStamped, kBitfieldOnly };
    struct Case {
        const char* what;
        std::function<void()> change;
        Record record;
        std::vector<int64_t> present;
        int64_t hashed;
    };
    for (const Case& c : std::vector<Case>{
             {"untouched", [] {}, kStamped, {0, 1, 2, 3}, 0},
             {"a record from before stamps were kept", [] {}, kBitfieldOnly, {0, 1, 2, 3}, 120001},
             {"touched, same bytes", [&] { RunCommand({"touch", "-d", "2001-01-01", f2}); }, kStamped, {0, 1, 2, 3},
              120001 - 32768},
             {"other bytes of the same size", [&] { WriteFile(f2, otherBytes); }, kStamped, {0, 1, 3}, 120001 - 32768},
             {"deleted", [&] { std::filesystem::remove(f2); }, kStamped, {0}, 0},
             {"cut short", [&] { std::filesystem::resize_file(f2, 40000); }, kStamped, {0, 1}, 32768},
             {"grown", [&] { WriteFile(f2, made.content.substr(50000, 70000) + "tail"); }, kStamped, {0, 1, 2, 3},
              120001 - 32768},
             {"a hole where a piece was", [&] {
                  std::filesystem::remove(f2);
                  WriteFile(f2, made.content.substr(50000, 15536));  // piece 1's part
                  std::filesystem::resize_file(f2, 70000);
              }, kStamped, {0, 1}, 32768},
             {"no record", [] {}, kNone, {0, 1, 2, 3}, 120001},
             {"no record and no files", [&] { RunCommand({"rm", "-rf", base}); }, kNone, {}, 0},
             {"a link planted as a file", [&] {
                  std::string outside = made.dir.File("outside");
                  WriteFile(outside, made.content.substr(0, 50000));
                  std::filesystem::remove(f0);
                  ASSERT_EQ(symlink(outside.c_str(), f0.c_str()), 0);
              }, kBitfieldOnly, {2, 3}, 120001 - 50000 - 15536},
         }) {
        SCOPED_TRACE(c.what);
        writeAll();
        std::string record = c.record == kStamped ? freshRecord() : c.record == kBitfieldOnly ? all.Serialize() : "";
        c.change();
        CoreHarness harness;
        ASSERT_EQ(harness.Start(made.info, base, record), 0);
        std::vector<int64_t> present;
        for (int64_t piece = 0; piece < 4; ++piece)
            if (harness.OnEngine([&] { return harness.m_pCore->Verified().Get(piece); })) present.push_back(piece);
        EXPECT_EQ(present, c.present);
        EXPECT_EQ(harness.OnEngine([&] { return harness.m_pCore->Resume(); }),
                  harness.OnEngine([&] { return harness.m_pCore->Verified(); }));
        EXPECT_EQ(harness.OnEngine([&] { return harness.m_pCore->AllWantedConfirmed(); }), c.present.size() == 4);
        EXPECT_EQ(harness.OnEngine([&] { return harness.m_pCore->CheckedBytes(); }), c.hashed);
        EXPECT_EQ(harness.OnEngine([&] { return harness.m_nError; }), 0);
        if (FileExists(f2)) {
            EXPECT_LE(FileSize(f2), 70000) << "bytes past the file's end are cut";
        }
    }
}

TEST(TorrentCore, RefusesTorrentsWithoutOneDigestPerPiece) {
    // The parser refuses such a file, so only a metainfo never loaded
    // (piece length 0, no digest) is left to reach the core.
    TorrentMetainfo info;
    ASSERT_FALSE(info.ParseMetainfo("d4:infod6:lengthi40000e4:name1:x12:piece lengthi32768e6:pieces20:" +
                                    std::string(20, 'x') + "ee"));
    TempDir dir;
    CoreHarness harness;
    EXPECT_EQ(harness.Start(info, dir.File("x")), kErrorBtInvalidTorrentFile);
}

// Blocks handed over in one turn reach the disk as one job, adjacent ones in
// one write: a failure must still reach only the blocks whose bytes it kept
// from the disk, while the others are written and completed as usual.
TEST(TorrentCore, BlocksOfOneTurnFailAloneWhenTheirFileCannotBeWritten) {
    struct Case {
        const char* what;
        bool blocked;  // the second file's name is taken by a folder
    };
    for (const Case& c : std::vector<Case>{{"nothing in the way", false}, {"a folder in the way", true}}) {
        MadeTorrent made;
        // One piece over two files; the blocks are sent up to the one that
        // spans both, which leaves the piece unfinished: no verify job
        // splits them.
        MakeTorrent(made, 65536, {40000, 40000});
        std::string save = made.dir.File("save");
        if (c.blocked) RunCommand({"mkdir", "-p", save + "/t/sub/f1"});
        CoreHarness harness;
        ASSERT_EQ(harness.Start(made.info, save), 0) << c.what;
        PieceLayout layout = harness.OnEngine([&] { return harness.m_pCore->Layout(); });
        size_t count = static_cast<size_t>(40000 / layout.BlockLength()) + 1;
        ASSERT_LT(layout.BlockOffset(0, static_cast<int64_t>(count) - 1), 40000);
        ASSERT_LT(static_cast<int64_t>(count), layout.BlocksInPiece(0));
        std::vector<int32_t> errors(count, -1);
        ASSERT_TRUE(harness.OnEngine([&] {
            bool queued = true;
            for (size_t block = 0; block < count; ++block) {
                int64_t index = static_cast<int64_t>(block);
                queued = queued && harness.m_pCore->WriteBlock(layout.BlockOffset(0, index),
                                                               Block(made, layout, 0, index), "a",
                                                               [&, block](int32_t error) {
                                                                   errors[block] = error;
                                                                   harness.m_event.Set();
                                                               });
            }
            return queued;
        })) << c.what;
        while (harness.OnEngine([&] { return errors.back(); }) == -1) ASSERT_TRUE(harness.m_event.WaitFor(60000)) << c.what;
        std::vector<int32_t> expected(count, 0);
        if (c.blocked) expected.back() = EISDIR;
        EXPECT_EQ(harness.OnEngine([&] { return errors; }), expected) << c.what;
        EXPECT_EQ(harness.OnEngine([&] { return harness.m_nError; }), expected.back()) << c.what;
        // What was written is what was sent, up to the second file's end.
        std::string written = made.content.substr(0, count * static_cast<size_t>(layout.BlockLength()));
        EXPECT_EQ(ReadFile(save + "/t/sub/f0"), written.substr(0, 40000)) << c.what;
        if (!c.blocked) {
            EXPECT_EQ(ReadFile(save + "/t/sub/f1"), written.substr(40000)) << c.what;
        }
    }
}

TEST(TorrentCore, DiskErrorsReachTheTaskAndNothingLeavesTheSaveFolder) {
    MadeTorrent made;
    MakeTorrent(made, 32768, {40000});
    std::string save = made.dir.File("save");
    std::string outside = made.dir.File("outside");
    RunCommand({"mkdir", "-p", save + "/t", outside});
    struct Case {
        const char* what;
        std::function<void()> prepare;
    };
    for (const Case& c : std::vector<Case>{
             // The file's folder is taken by a plain file: the write cannot open it.
             {"a file in the way", [&] { WriteFile(save + "/t/sub", "in the way"); }},
             // The torrent's own folder is a link someone planted.
             {"a link as the torrent's folder",
              [&] {
                  RunCommand({"rm", "-rf", save + "/t"});
                  ASSERT_EQ(symlink(outside.c_str(), (save + "/t").c_str()), 0);
              }},
         }) {
        c.prepare();
        CoreHarness harness;
        ASSERT_EQ(harness.Start(made.info, save), 0) << c.what;
        PieceLayout layout = harness.OnEngine([&] { return harness.m_pCore->Layout(); });
        ASSERT_TRUE(harness.Write(0, Block(made, layout, 0, 0), "a")) << c.what;
        for (int i = 0; i < 100 && harness.OnEngine([&] { return harness.m_nError; }) == 0; ++i)
            harness.m_event.WaitFor(600);
        EXPECT_EQ(harness.OnEngine([&] { return harness.m_nError; }), ENOTDIR) << c.what;
    }
    EXPECT_FALSE(FileExists(outside + "/sub")) << "nothing was made through the link";
}

}  // namespace
