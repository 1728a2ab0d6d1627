/*
 * Turns names taken from a torrent into single path components, and opens files strictly below a
 * given folder descriptor. OpenBeneath walks the relative path one component at a time with
 * openat. It holds only the descriptor of the folder it is in and closes each intermediate one
 * once the next is open. The caller's descriptor is never closed, whether the call succeeds or
 * fails.
 */
#include "bittorrent/safe_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quarvel {

namespace {

template <typename Char>
std::basic_string<Char> MakeSafe(std::basic_string_view<Char> component) {
    std::basic_string<Char> out(component);
    for (Char& c : out)
        if (c == Char('/') || c == Char(0)) c = Char('_');
    // The check runs after the replacement; "." and ".." would otherwise name the folder itself or
    // its parent.
    if (out.empty() || out == std::basic_string<Char>(1, Char('.')) || out == std::basic_string<Char>(2, Char('.')))
        out = std::basic_string<Char>(1, Char('_'));
    return out;
}

}  // namespace

std::string SafePathComponent(std::string_view component) { return MakeSafe(component); }
std::u16string SafePathComponent(std::u16string_view component) { return MakeSafe(component); }

int OpenBeneath(int directory, std::string_view relative, bool write, bool create, int& error) {
    int current = directory;
    auto fail = [&](int code) {
        error = code;
        if (current != directory) close(current);
        return -1;
    };
    while (!relative.empty()) {
        size_t slash = relative.find('/');
        std::string name(relative.substr(0, slash));
        relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
        // A leading or doubled slash yields an empty name, which is refused here along with "."
        // and "..", so the walk cannot step upward.
        if (name.empty() || name == "." || name == "..") return fail(EINVAL);
        if (!relative.empty()) {
            // A folder on the way: made when missing, entered without
            // following a link someone may have put there.
            if (create && mkdirat(current, name.c_str(), 0755) != 0 && errno != EEXIST) return fail(errno);
            int next = openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // O_NOFOLLOW makes openat fail with ELOOP on a symbolic link; that is reported as
            // ENOTDIR, like any other entry that is not a folder.
            if (next < 0) return fail(errno == ELOOP ? ENOTDIR : errno);
            if (current != directory) close(current);
            current = next;
            continue;
        }
        // O_NONBLOCK: a FIFO planted under the file's name must not hang
        // the disk worker in open; it is refused below as not regular.
        int flags = (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
        int fd = openat(current, name.c_str(), flags, 0644);
        if (fd < 0) return fail(errno);
        struct stat info;
        // A directory gives EISDIR, and any other type that is not regular gives EINVAL.
        int code = fstat(fd, &info) != 0 ? errno : S_ISREG(info.st_mode) ? 0 : S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        if (code != 0) {
            close(fd);
            return fail(code);
        }
        // Blocking mode is restored once the file is known to be regular, so the caller's reads
        // and writes block as usual.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (current != directory) close(current);
        return fd;
    }
    // An empty relative path names no file and is refused.
    return fail(EINVAL);
}

}  // namespace quarvel
