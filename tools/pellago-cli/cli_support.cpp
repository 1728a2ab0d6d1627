#include "cli_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "text/text.h"

namespace pellago::cli {

std::u16string W(const std::string& text) { return quarvel::Utf8ToUtf16(text); }

std::string Narrow(const std::u16string& text) { return quarvel::Utf16ToUtf8Path(text); }


// Reads NAME.cfg, which anyone may have put in the folder: only a plain
// file of a plausible size, never through a link (and a planted FIFO must
// not hang the open).
SideFile ReadSideFile(const std::string& path, std::string& content) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? SideFile::kMissing : SideFile::kUnreadable;
    struct stat info {};
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kSideFileLimit;
    content.clear();
    char buffer[65536];
    while (ok) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        content.append(buffer, static_cast<size_t>(n));
        ok = static_cast<off_t>(content.size()) <= kSideFileLimit;
    }
    close(fd);
    return ok ? SideFile::kRead : SideFile::kUnreadable;
}

// Written under another name, synced and renamed, so a kill at any moment
// leaves either the old record or the new one, never half of one. The save
// folder may hold planted files: NAME.cfg.new is always a new file of our
// own (a stale entry, perhaps a link to someone else's file, is unlinked
// first, which never follows it), and the rename replaces a link planted as
// NAME.cfg instead of writing through it. 0, or the errno.
int WriteAtomically(const std::string& path, const std::string& content) {
    std::string next = path + ".new";
    if (unlink(next.c_str()) != 0 && errno != ENOENT) return errno;
    int fd = open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int error = 0;
    for (size_t done = 0; done < content.size() && error == 0;) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno != EINTR) error = errno;
        if (n > 0) done += static_cast<size_t>(n);
    }
    if (error == 0 && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && rename(next.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) unlink(next.c_str());
    return error;
}

// Saves the resume record, warning once when the side file cannot be written.
void SaveSideFile(const std::string& path, const std::string& record) {
    static bool warned = false;
    int error = WriteAtomically(path, record);
    if (error != 0 && !warned) {
        warned = true;
        fprintf(stderr, "pellago-cli: cannot write %s: %s\n", path.c_str(), strerror(error));
    }
}

bool PrepareSaveFolder(const std::string& option, std::string& directory) {
    std::error_code ignored;
    std::filesystem::path base = option.empty() ? std::filesystem::path(".") : std::filesystem::path(option);
    directory = std::filesystem::absolute(base, ignored).lexically_normal().string();
    std::error_code made;
    if (std::filesystem::is_directory(directory) || std::filesystem::create_directories(directory, made)) return true;
    fprintf(stderr, "pellago-cli: %s is not a folder and cannot be made one%s%s\n", directory.c_str(),
            made ? ": " : "", made ? made.message().c_str() : "");
    return false;
}

std::string ResumeData(QuarvelTask task) {
    return ReadValue<char>(65536, [&](char* b, int32_t c) { return TaskGetResumeData(task, b, c); });
}

std::string ErrorText(int32_t code) {
    return Narrow(ReadValue<char16_t>(1024, [&](char16_t* b, int32_t c) { return EngineGetErrorText(code, b, c); }));
}

std::string TaskErrorText(QuarvelTask task) {
    return Narrow(ReadValue<char16_t>(1024, [&](char16_t* b, int32_t c) { return TaskGetErrorText(task, b, c); }));
}

std::string FileName(QuarvelTask task) {
    return Narrow(ReadValue<char16_t>(kPathCapacity, [&](char16_t* b, int32_t c) { return TaskGetFileName(task, b, c); }));
}


// Text from a torrent file goes to a terminal: control characters in it
// (escape sequences included) are shown as "?".
std::string Printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}


void ApplyProxy(const Options& options) {
    if (options.m_strProxy.empty()) return;
    ProxyOption proxy;
    ParseProxy(options.m_strProxy, proxy);
    std::u16string host = W(proxy.m_strHost);
    SettingsSetProxy(proxy.m_nType, host.data(), static_cast<int32_t>(host.size()), proxy.m_nPort);
    std::u16string user = W(proxy.m_strUser), password = W(proxy.m_strPassword);
    SettingsSetProxyLogin(user.data(), static_cast<int32_t>(user.size()), password.data(),
                          static_cast<int32_t>(password.size()));
}

}  // namespace pellago::cli
