// The digest code URL checks use, and piece checks can: known answers for
// each type, and byte ranges of a file with their progress, ends and cancel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "core/content_hash.h"
#include "support/temp_dir.h"

using namespace quarvel;

namespace {

// FIPS 180 and RFC 1321 answers for "abc".
struct Known {
    HashAlgorithm algorithm;
    const char* hex;
};
const Known kAbc[] = {
    {HashAlgorithm::kMd5, "900150983cd24fb0d6963f7d28e17f72"},
    {HashAlgorithm::kSha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {HashAlgorithm::kSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {HashAlgorithm::kSha512,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
};

TEST(ContentHash, KnownAnswersWholeAndFedInPieces) {
    for (const Known& k : kAbc) {
        ContentHash hash(k.algorithm);
        hash.Update("abc", 3);
        EXPECT_EQ(LowerHex(hash.Final()), k.hex) << HashAlgorithmName(k.algorithm);
        // Final starts it over: the same answer again, fed one byte at a time.
        for (char c : std::string("abc")) hash.Update(&c, 1);
        EXPECT_EQ(LowerHex(hash.Final()), k.hex) << HashAlgorithmName(k.algorithm);
        EXPECT_EQ(DigestSize(k.algorithm) * 2, std::string(k.hex).size());
    }
}

TEST(ContentHash, RangesOfAFile) {
    pellago::test::TempDir dir;
    std::string path = dir.File("f.bin");
    // "abc" at offset 5, beyond it more than one read of filler.
    std::string content = "01234abc" + std::string(3 * 1024 * 1024 + 17, 'z');
    pellago::test::WriteFile(path, content);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string abc256 = kAbc[2].hex;

    std::string digest;
    std::atomic<int64_t> done{0};
    EXPECT_EQ(HashFileRange(fd, 5, 3, HashAlgorithm::kSha256, digest, &done), 0);
    EXPECT_EQ(LowerHex(digest), abc256);
    EXPECT_EQ(done.load(), 3);

    // To the end of the file: every byte counted once.
    done = 0;
    EXPECT_EQ(HashFileRange(fd, 0, -1, HashAlgorithm::kSha256, digest, &done), 0);
    ContentHash whole(HashAlgorithm::kSha256);
    whole.Update(content.data(), content.size());
    EXPECT_EQ(digest, whole.Final());
    EXPECT_EQ(done.load(), static_cast<int64_t>(content.size()));

    // A range past the end is a short file, not a digest of what is there.
    EXPECT_EQ(HashFileRange(fd, static_cast<int64_t>(content.size()) - 2, 3, HashAlgorithm::kSha256, digest), EIO);
    // Cancelled before the first read; no type.
    std::atomic<bool> cancel{true};
    EXPECT_EQ(HashFileRange(fd, 0, -1, HashAlgorithm::kSha256, digest, nullptr, &cancel), ECANCELED);
    EXPECT_EQ(HashFileRange(fd, 0, -1, HashAlgorithm::kNone, digest), EINVAL);
    close(fd);
}

}  // namespace
