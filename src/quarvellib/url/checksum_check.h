#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/content_hash.h"
#include "core/network_thread.h"
#include "core/worker_thread.h"
#include "quarvel.h"

namespace quarvel {

// Digests of the file's consecutive pieces of m_nLength bytes (the last
// one shorter), as a download description lists them.
struct PieceDigests {
    HashAlgorithm m_nAlgorithm = HashAlgorithm::kNone;
    int64_t m_nLength = 0;
    std::vector<std::string> m_vecDigests;  // raw

    bool IsSet() const { return m_nAlgorithm != HashAlgorithm::kNone && m_nLength > 0 && !m_vecDigests.empty(); }
};

// What a check found, told on the engine thread.
struct ChecksumOutcome {
    int32_t m_nError = 0;      // 0: the digest matched; kErrorChecksumMismatch; or why the file could not be read
    std::string m_strActual;   // the file's digest, raw, when it was read to the end
    std::string m_strKeptAs;   // on a mismatch: the name the file was moved to ("" when it stayed)
    // With piece digests: the pieces whose bytes are wrong, in order. When
    // there are some and the caller may mend them, the file stays in place.
    std::vector<int64_t> m_vecBadPieces;
};

// Hashes a finished download on a thread of its own, so the engine thread
// never waits for the disk. A file that does not match is moved aside to
// NAME.bad-checksum (NAME.bad-checksum.1, ... when that name is taken:
// nothing existing is replaced), so the bytes stay for the user to judge.
class ChecksumCheck {
public:
    explicit ChecksumCheck(NetworkThread* thread);
    // Only before Start, or once `done` ran: a check under way goes through
    // Retire, which does not wait for the disk.
    ~ChecksumCheck();
    ChecksumCheck(const ChecksumCheck&) = delete;
    ChecksumCheck& operator=(const ChecksumCheck&) = delete;

    // Hashes `path` (opened without following a link) against `expected`;
    // on a mismatch the file is renamed from `path` to `badName`'s first
    // free form. `done` runs on the engine thread; it may destroy the check.
    void Start(std::string path, std::string badName, ExpectedChecksum expected,
               std::function<void(ChecksumOutcome)> done);
    // The same with piece digests: a file that fails the whole-file digest
    // (or has none to pass) is hashed piece by piece. A file with bad pieces fails
    // with kErrorChecksumMismatch and names them; it is moved aside only
    // when `mayMend` is false, otherwise it stays for the bad pieces to be
    // fetched again.
    void Start(std::string path, std::string badName, ExpectedChecksum expected, std::shared_ptr<const PieceDigests> pieces,
               bool mayMend, std::function<void(ChecksumOutcome)> done);
    // How far the hashing is, per mille of the file's size.
    int32_t Permille() const;

    // Ends a check under way without waiting: the reading stops after the
    // current read, no answer comes, and the thread is joined on the engine
    // thread once it is done (counted in BackgroundWork until then).
    static void Retire(std::unique_ptr<ChecksumCheck> check);

    // The suffix a file that failed its check gets.
    static constexpr const char* kBadSuffix = QUARVEL_BAD_CHECKSUM_SUFFIX;

private:
    struct Progress {
        std::atomic<int64_t> m_nDone{0};
        std::atomic<int64_t> m_nTotal{-1};
        std::atomic<bool> m_bCancel{false};
    };
    static ChecksumOutcome Run(const std::string& path, const std::string& badName, const ExpectedChecksum& expected,
                               const PieceDigests* pieces, bool mayMend, Progress& progress);
    // One read of the file feeding each piece's digest (and the whole
    // file's, when `expected` is set).
    static int32_t HashPieces(int fd, const ExpectedChecksum& expected, const PieceDigests& pieces,
                              ChecksumOutcome& outcome, Progress& progress);

    NetworkThread* m_pThread;
    std::shared_ptr<Progress> m_pProgress = std::make_shared<Progress>();
    std::unique_ptr<WorkerThread> m_pWorker;
    std::unique_ptr<ReplyTarget> m_pReply;
    std::unique_ptr<ReplyTarget> m_pDrained;  // after Retire: ends the worker on the engine thread
};

}  // namespace quarvel
