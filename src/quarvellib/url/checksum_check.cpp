#include "url/checksum_check.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/background_work.h"
#include "core/error_codes.h"

namespace quarvel {

namespace {

// Past this many taken names the file stays where it is.
constexpr int kMaxBadNames = 1000;

// Moves `from` to `base`, else `base`.1, `base`.2, ...: renameat2 refuses
// a name that exists, so a file someone put there is never replaced.
std::string MoveAside(const std::string& from, const std::string& base) {
    for (int n = 0; n < kMaxBadNames; ++n) {
        std::string name = n == 0 ? base : base + "." + std::to_string(n);
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return name;
        if (errno != EEXIST) return {};
    }
    return {};
}

}  // namespace

ChecksumCheck::ChecksumCheck(NetworkThread* thread) : m_pThread(thread) {}

ChecksumCheck::~ChecksumCheck() {
    m_pProgress->m_bCancel = true;
    m_pReply.reset();
    if (m_pWorker) m_pWorker->Stop();
}

void ChecksumCheck::Start(std::string path, std::string badName, ExpectedChecksum expected,
                          std::function<void(ChecksumOutcome)> done) {
    m_pReply = std::make_unique<ReplyTarget>(m_pThread);
    m_pWorker = std::make_unique<WorkerThread>();
    m_pWorker->Start();
    auto channel = m_pReply->Channel();
    m_pWorker->Enqueue(std::make_unique<FunctionJob>(
        [progress = m_pProgress, channel, path = std::move(path), badName = std::move(badName),
         expected = std::move(expected), done = std::move(done)]() mutable {
            ChecksumOutcome outcome = Run(path, badName, expected, *progress);
            if (progress->m_bCancel) return;
            channel->Post([outcome = std::move(outcome), done = std::move(done)]() mutable { done(std::move(outcome)); });
        }));
}

ChecksumOutcome ChecksumCheck::Run(const std::string& path, const std::string& badName,
                                   const ExpectedChecksum& expected, Progress& progress) {
    ChecksumOutcome outcome;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        outcome.m_nError = errno;
        return outcome;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        outcome.m_nError = kErrorReadFileFailed;
        close(fd);
        return outcome;
    }
    progress.m_nTotal = info.st_size;
    outcome.m_nError = HashFileRange(fd, 0, -1, expected.m_nAlgorithm, outcome.m_strActual, &progress.m_nDone,
                                     &progress.m_bCancel);
    close(fd);
    if (outcome.m_nError != 0 || outcome.m_strActual == expected.m_strDigest) return outcome;
    outcome.m_nError = kErrorChecksumMismatch;
    outcome.m_strKeptAs = MoveAside(path, badName);
    return outcome;
}

int32_t ChecksumCheck::Permille() const {
    int64_t total = m_pProgress->m_nTotal.load();
    if (total < 0) return 0;
    if (total == 0) return 1000;
    int64_t done = std::min(m_pProgress->m_nDone.load(), total);
    return static_cast<int32_t>(done * 1000 / total);
}

void ChecksumCheck::Retire(std::unique_ptr<ChecksumCheck> check) {
    if (!check || !check->m_pWorker) return;  // never started: nothing to wait for
    ChecksumCheck* raw = check.get();
    raw->m_pProgress->m_bCancel = true;
    raw->m_pReply.reset();  // an answer still queued is dropped
    raw->m_pDrained = std::make_unique<ReplyTarget>(raw->m_pThread);
    std::shared_ptr<ReplyChannel> drained = raw->m_pDrained->Channel();
    auto ticket = std::make_shared<BackgroundWork::Ticket>();
    // The last job: once the hashing has stopped, the engine thread destroys
    // the check, joining a worker that has nothing left to run. The check
    // owns itself until then.
    raw->m_pWorker->Enqueue(std::make_unique<FunctionJob>(
        [drained, ticket, owned = std::shared_ptr<ChecksumCheck>(std::move(check))]() mutable {
            drained->Post([owned = std::move(owned), ticket = std::move(ticket)]() mutable { owned.reset(); });
        }));
    raw->m_pWorker->StopAfterQueued();
}

}  // namespace quarvel
