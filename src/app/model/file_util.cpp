/*
 * Reads and writes whole files and creates folder chains through the POSIX calls, retrying a read
 * or write that fails with EINTR.
 */
#include "model/file_util.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellago {

bool WriteAll(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write returning 0 also counts as failure, since retrying it could loop forever.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool WriteWholeFile(const std::filesystem::path& path, std::string_view data, FileAccess access) {
    const mode_t mode = access == FileAccess::kOwnerOnly ? 0600 : 0666;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // An existing file keeps its mode on open; a secret must not stay readable.
    bool ok = access == FileAccess::kShared || ::fchmod(fd, mode) == 0;
    ok = ok && WriteAll(fd, data);
    // close can report a write that failed late, so its result counts toward ok.
    if (::close(fd) != 0) ok = false;
    return ok;
}

std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string data;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        // Zero means end of file; an empty file gives an empty string, not nullopt.
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

void CreateFolders(const std::filesystem::path& path, unsigned mode) {
    std::filesystem::path partial;
    for (const auto& part : path) {
        partial /= part;
        // For /a/b the parts are /, a and b: the root is skipped, then /a and /a/b are made in
        // turn.
        if (partial.empty() || part == "/") continue;
        ::mkdir(partial.c_str(), static_cast<mode_t>(mode));  // EEXIST and others: the next step fails visibly
    }
}

}  // namespace pellago
