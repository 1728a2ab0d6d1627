// The check of a finished download on its own thread: the answer on the
// engine thread, the file moved aside on a mismatch without replacing
// anything, and a check dropped half-way that answers nothing and ends.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/background_work.h"
#include "core/error_codes.h"
#include "core/network_thread.h"
#include "support/temp_dir.h"
#include "url/checksum_check.h"

using namespace quarvel;
using namespace pellago::test;
using namespace std::chrono_literals;

namespace {

ExpectedChecksum Sha256Of(const std::string& data) {
    ContentHash hash(HashAlgorithm::kSha256);
    hash.Update(data.data(), data.size());
    return {HashAlgorithm::kSha256, hash.Final()};
}

class ChecksumCheckTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_thread.Start()); }
    void TearDown() override { m_thread.Stop(); }

    // Runs a check to its answer; `permille` is its progress then.
    ChecksumOutcome Check(const std::string& path, const ExpectedChecksum& expected, int32_t& permille) {
        std::promise<ChecksumOutcome> answered;
        std::unique_ptr<ChecksumCheck> check;
        m_control.RunSync([&] {
            check = std::make_unique<ChecksumCheck>(&m_thread);
            check->Start(path, path + ".bad", expected, [&](ChecksumOutcome outcome) {
                permille = check->Permille();
                answered.set_value(std::move(outcome));
            });
        });
        std::future<ChecksumOutcome> future = answered.get_future();
        EXPECT_EQ(future.wait_for(300s), std::future_status::ready);
        ChecksumOutcome outcome = future.get();
        m_control.RunSync([&] { check.reset(); });
        return outcome;
    }

    NetworkThread m_thread;
    ClosureTarget m_control{&m_thread};
    TempDir m_dir;
};

TEST_F(ChecksumCheckTest, MatchStaysAndMismatchMovesAsideWithoutReplacing) {
    std::string data(5 * 1024 * 1024 + 3, 'q');
    std::string path = m_dir.File("file.iso");
    WriteFile(path, data);
    ExpectedChecksum right = Sha256Of(data);
    int32_t permille = -1;

    ChecksumOutcome ok = Check(path, right, permille);
    EXPECT_EQ(ok.m_nError, 0);
    EXPECT_EQ(ok.m_strActual, right.m_strDigest);
    EXPECT_EQ(ok.m_strKeptAs, "");
    EXPECT_EQ(permille, 1000);
    EXPECT_TRUE(ReadFile(path) == data);

    // Two names already taken: the file goes to the third.
    WriteFile(path + ".bad", "first");
    WriteFile(path + ".bad.1", "second");
    ExpectedChecksum wrong = right;
    wrong.m_strDigest[31] = static_cast<char>(wrong.m_strDigest[31] ^ 1);
    ChecksumOutcome bad = Check(path, wrong, permille);
    EXPECT_EQ(bad.m_nError, kErrorChecksumMismatch);
    EXPECT_EQ(bad.m_strActual, right.m_strDigest);
    EXPECT_EQ(bad.m_strKeptAs, path + ".bad.2");
    EXPECT_FALSE(FileExists(path));
    EXPECT_TRUE(ReadFile(path + ".bad.2") == data);
    EXPECT_EQ(ReadFile(path + ".bad"), "first");
    EXPECT_EQ(ReadFile(path + ".bad.1"), "second");

    // Gone, or a link in its place: an error, nothing read through the link.
    ChecksumOutcome missing = Check(path, right, permille);
    EXPECT_EQ(missing.m_nError, ENOENT);
    ASSERT_EQ(symlink((path + ".bad.2").c_str(), path.c_str()), 0);
    ChecksumOutcome linked = Check(path, wrong, permille);
    EXPECT_EQ(linked.m_nError, ELOOP);
    EXPECT_TRUE(FileExists(path + ".bad.2"));
    EXPECT_FALSE(FileExists(path + ".bad.3"));
}

// Dropped while it may still be reading (a task deleted or stopped during
// the check): no answer ever comes, nothing is moved, and its thread ends.
TEST_F(ChecksumCheckTest, RetiredCheckAnswersNothingAndEnds) {
    std::string path = m_dir.File("big.bin");
    WriteRandomFile(path, 64 * 1024 * 1024, 5);
    bool answered = false;
    int64_t before = BackgroundWork::Instance().Running();
    m_control.RunSync([&] {
        auto check = std::make_unique<ChecksumCheck>(&m_thread);
        check->Start(path, path + ".bad", ExpectedChecksum{HashAlgorithm::kSha512, std::string(64, '\0')},
                     [&](ChecksumOutcome) { answered = true; });
        ChecksumCheck::Retire(std::move(check));
    });
    // The retired check is counted until the engine thread has joined it.
    for (auto deadline = std::chrono::steady_clock::now() + 300s;
         BackgroundWork::Instance().Running() > before && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(BackgroundWork::Instance().Running(), before);
    m_control.RunSync([] {});  // anything the check posted has been delivered
    EXPECT_FALSE(answered);
    EXPECT_TRUE(FileExists(path));
    EXPECT_FALSE(FileExists(path + ".bad"));
}

}  // namespace
