/*
 * Hashes a finished download on a worker thread and hands a ChecksumOutcome back on the engine
 * thread through a reply channel. Start creates the reply target and worker, then queues one job
 * that runs Run. Run opens the file without following links, hashes it whole and, with piece
 * digests, reads it a second time piece by piece only when needed. The job holds its own reference
 * to the Progress counters, not to the check, so Permille can read them while hashing goes on. The
 * destructor and Retire both set the cancel flag, which stops the reading and keeps the job from
 * posting an answer.
 */
#include "url/checksum_check.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/background_work.h"
#include "core/error_codes.h"

namespace quarvel {

namespace {

// Past this many taken names the file stays where it is.
constexpr int kMaxBadNames = 1000;

// Moves `from` to `base`, else `base`.1, `base`.2, ...: renameat2 refuses
// a name that exists, so a file someone put there is never replaced.
std::string MoveAside(const std::string& from, const std::string& base) {
    // The first try is `base` itself; with "x.bad-checksum" taken the next is "x.bad-checksum.1".
    // Any error other than EEXIST ends the search at once and returns "", so the file stays at
    // `from`.
    for (int n = 0; n < kMaxBadNames; ++n) {
        std::string name = n == 0 ? base : base + "." + std::to_string(n);
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return name;
        if (errno != EEXIST) return {};
    }
    return {};
}

}  // namespace

ChecksumCheck::ChecksumCheck(NetworkThread* thread) : m_pThread(thread) {}

// The cancel flag is set first: the hashing loops check it between reads and the job checks it
// before posting.
ChecksumCheck::~ChecksumCheck() {
    m_pProgress->m_bCancel = true;
    m_pReply.reset();
    if (m_pWorker) m_pWorker->Stop();
}

void ChecksumCheck::Start(std::string path, std::string badName, ExpectedChecksum expected,
                          std::function<void(ChecksumOutcome)> done) {
    Start(std::move(path), std::move(badName), std::move(expected), nullptr, false, std::move(done));
}

void ChecksumCheck::Start(std::string path, std::string badName, ExpectedChecksum expected,
                          std::shared_ptr<const PieceDigests> pieces, bool mayMend,
                          std::function<void(ChecksumOutcome)> done) {
    m_pReply = std::make_unique<ReplyTarget>(m_pThread);
    m_pWorker = std::make_unique<WorkerThread>();
    m_pWorker->Start();
    auto channel = m_pReply->Channel();
    // The job captures the shared Progress and the channel, never `this`, so it does not read the
    // check's own members.
    m_pWorker->Enqueue(std::make_unique<FunctionJob>(
        [progress = m_pProgress, channel, path = std::move(path), badName = std::move(badName),
         expected = std::move(expected), pieces = std::move(pieces), mayMend, done = std::move(done)]() mutable {
            ChecksumOutcome outcome = Run(path, badName, expected, pieces.get(), mayMend, *progress);
            // A cancelled check posts nothing, so `done` never runs after Retire or the
            // destructor.
            if (progress->m_bCancel) return;
            channel->Post([outcome = std::move(outcome), done = std::move(done)]() mutable { done(std::move(outcome)); });
        }));
}

ChecksumOutcome ChecksumCheck::Run(const std::string& path, const std::string& badName,
                                   const ExpectedChecksum& expected, const PieceDigests* pieces, bool mayMend,
                                   Progress& progress) {
    ChecksumOutcome outcome;
    // With O_NOFOLLOW a symlink at `path` fails to open; the errno itself becomes m_nError.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        outcome.m_nError = errno;
        return outcome;
    }
    struct stat info;
    // A directory, FIFO or other non-regular file is refused before any read.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        outcome.m_nError = kErrorReadFileFailed;
        close(fd);
        return outcome;
    }
    // m_nTotal stays at -1 until the file is open, so Permille reads 0 until then.
    progress.m_nTotal = info.st_size;
    if (pieces != nullptr && pieces->IsSet()) {
        // The whole-file digest alone settles the usual case with one hash
        // per byte; only a file that fails it is read again, piece by piece,
        // to find what to fetch again.
        if (expected.IsSet()) {
            outcome.m_nError = HashFileRange(fd, 0, -1, expected.m_nAlgorithm, outcome.m_strActual, &progress.m_nDone,
                                             &progress.m_bCancel);
            if (outcome.m_nError != 0 || outcome.m_strActual == expected.m_strDigest) {
                close(fd);
                return outcome;
            }
            progress.m_nDone = 0;
        }
        // The piece pass is given no whole-file digest, so the outcome keeps the digest from the
        // first pass (empty when `expected` is unset).
        std::string actual = outcome.m_strActual;
        outcome.m_nError = HashPieces(fd, ExpectedChecksum(), *pieces, outcome, progress);
        outcome.m_strActual = actual;
        close(fd);
        if (outcome.m_nError != 0) return outcome;
        // With no whole-file digest, success means every piece matched.
        if (!expected.IsSet() && outcome.m_vecBadPieces.empty()) return outcome;
        // A file reaching here failed its whole-file digest or has bad pieces. If the whole digest
        // failed but every piece matched, there is nothing to mend, so the file is moved aside
        // even when mayMend is true.
        outcome.m_nError = kErrorChecksumMismatch;
        // The file stays in place so that only m_vecBadPieces need to be fetched again.
        if (mayMend && !outcome.m_vecBadPieces.empty()) return outcome;
        outcome.m_strKeptAs = MoveAside(path, badName);
        return outcome;
    }
    outcome.m_nError = HashFileRange(fd, 0, -1, expected.m_nAlgorithm, outcome.m_strActual, &progress.m_nDone,
                                     &progress.m_bCancel);
    close(fd);
    if (outcome.m_nError != 0 || outcome.m_strActual == expected.m_strDigest) return outcome;
    outcome.m_nError = kErrorChecksumMismatch;
    outcome.m_strKeptAs = MoveAside(path, badName);
    return outcome;
}

int32_t ChecksumCheck::HashPieces(int fd, const ExpectedChecksum& expected, const PieceDigests& pieces,
                                  ChecksumOutcome& outcome, Progress& progress) {
    constexpr size_t kReadSize = 1 << 20;
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<ContentHash> whole;
    if (expected.IsSet()) whole = std::make_unique<ContentHash>(expected.m_nAlgorithm);
    ContentHash piece(pieces.m_nAlgorithm);
    auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
    int64_t total = progress.m_nTotal.load();
    int64_t count = static_cast<int64_t>(pieces.m_vecDigests.size());
    // Past the last piece, bytes still count for the whole file's digest.
    for (int64_t index = 0; index <= count; ++index) {
        // Example: pieces of 4 bytes, 3 digests and 10 bytes give [0,4), [4,8), [8,10), then
        // [10,10) for index 3. With only 6 bytes, index 2 is [6,6): no bytes are read, and its
        // digest is compared all the same.
        int64_t begin = std::min(index * pieces.m_nLength, total);
        // The extra pass with index == count covers bytes past the last listed piece, counted only
        // for the whole digest.
        int64_t end = index == count ? total : std::min(begin + pieces.m_nLength, total);
        int64_t position = begin;
        while (position < end) {
            if (progress.m_bCancel.load(std::memory_order_relaxed)) return ECANCELED;
            size_t wanted = static_cast<size_t>(std::min<int64_t>(end - position, static_cast<int64_t>(kReadSize)));
            ssize_t n = pread(fd, buffer.get(), wanted, static_cast<off_t>(position));
            // An interrupted read is retried at the same position.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            // End of file before `end` means the file shrank after fstat. This piece's digest then
            // covers only the bytes read.
            if (n == 0) break;
            if (index < count) piece.Update(buffer.get(), static_cast<size_t>(n));
            if (whole) whole->Update(buffer.get(), static_cast<size_t>(n));
            position += n;
            progress.m_nDone.fetch_add(n, std::memory_order_relaxed);
        }
        // A piece the file is too short for is as wrong as one with bad bytes.
        if (index < count && piece.Final() != pieces.m_vecDigests[static_cast<size_t>(index)])
            outcome.m_vecBadPieces.push_back(index);
    }
    if (whole) outcome.m_strActual = whole->Final();
    return 0;
}

// Example: total 3,000,000 and done 1,500,000 give 500.
int32_t ChecksumCheck::Permille() const {
    int64_t total = m_pProgress->m_nTotal.load();
    // -1 means the file is not open yet; an empty file counts as finished.
    if (total < 0) return 0;
    if (total == 0) return 1000;
    // The clamp keeps the result at or below 1000 even when done exceeds the size taken at fstat.
    int64_t done = std::min(m_pProgress->m_nDone.load(), total);
    return static_cast<int32_t>(done * 1000 / total);
}

void ChecksumCheck::Retire(std::unique_ptr<ChecksumCheck> check) {
    if (!check || !check->m_pWorker) return;  // never started: nothing to wait for
    ChecksumCheck* raw = check.get();
    raw->m_pProgress->m_bCancel = true;
    raw->m_pReply.reset();  // an answer still queued is dropped
    // The drained target belongs to the engine thread, so the final destruction runs there and not
    // on the worker it joins.
    raw->m_pDrained = std::make_unique<ReplyTarget>(raw->m_pThread);
    std::shared_ptr<ReplyChannel> drained = raw->m_pDrained->Channel();
    auto ticket = std::make_shared<BackgroundWork::Ticket>();
    // The last job: once the hashing has stopped, the engine thread destroys
    // the check, joining a worker that has nothing left to run. The check
    // owns itself until then.
    raw->m_pWorker->Enqueue(std::make_unique<FunctionJob>(
        [drained, ticket, owned = std::shared_ptr<ChecksumCheck>(std::move(check))]() mutable {
            // Resetting `owned` destroys the check on the engine thread. The ticket is released
            // together with it.
            drained->Post([owned = std::move(owned), ticket = std::move(ticket)]() mutable { owned.reset(); });
        }));
    // The worker first finishes the hashing job, which leaves early on the cancel flag, then this
    // last job, and then stops.
    raw->m_pWorker->StopAfterQueued();
}

}  // namespace quarvel
