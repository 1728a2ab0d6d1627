#include "url/download_file_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>

#include "text/text.h"
#include "url/url.h"

namespace quarvel {

namespace {

constexpr std::u16string_view kReserved = u";/?:@&=+$,";

bool HasReserved(const std::u16string& name) { return name.find_first_of(kReserved) != std::u16string::npos; }
bool HasDot(const std::u16string& name) { return name.find(u'.') != std::u16string::npos; }

}  // namespace

std::u16string NumberedFileName(int n, const std::u16string& name) {
    if (n == 0) return name;
    std::string number = "(" + std::to_string(n) + ")";
    return std::u16string(number.begin(), number.end()) + name;
}

std::string NativePath(const std::u16string& path) { return Utf16ToUtf8Path(path); }

bool PathExists(const std::u16string& path) {
    struct stat info;
    return lstat(NativePath(path).c_str(), &info) == 0;
}

void DownloadFileName::SetDirectory(const std::u16string& directory) {
    m_strDirectory = directory;
    if (!m_strDirectory.empty() && m_strDirectory.back() != u'/') m_strDirectory += u'/';
}

void DownloadFileName::SetName(const std::u16string& name, bool fixed) {
    if (fixed) {
        m_strName = name;
        m_bFixed = true;
        return;
    }
    if (m_bFixed || name.empty()) return;
    if (!m_strName.empty()) {
        if (HasReserved(name) && !HasReserved(m_strName)) return;
        if (!HasDot(name) && HasDot(m_strName)) return;
    }
    m_strName = name;
}

void DownloadFileName::ClaimUniqueName() {
    if (m_bFixed) return;
    std::u16string base = MakeValidFileName(Name());
    for (int n = 0;; ++n) {
        m_strName = NumberedFileName(n, base);
        if (!PathExists(FullPath()) && !PathExists(TempPath()) && !PathExists(SidePath())) break;
    }
    m_bFixed = true;
}

bool DownloadFileName::Finalize() {
    std::u16string temp = TempPath();
    std::u16string side = SidePath();  // belongs to the name before any renumbering
    if (!PathExists(temp)) return true;
    std::u16string base = Name();
    m_bFixed = true;
    bool renamed = false;
    for (int n = 0; n < kMaxNumbered; ++n) {
        m_strName = NumberedFileName(n, base);
        if (PathExists(FullPath())) continue;
        // Never over a name that appeared since the check: a file, or a
        // link someone planted, stays as it is and the next number is tried.
        int result = renameat2(AT_FDCWD, NativePath(temp).c_str(), AT_FDCWD, NativePath(FullPath()).c_str(),
                               RENAME_NOREPLACE);
        if (result != 0 && errno == EINVAL) {
            // A file system without RENAME_NOREPLACE: a hard link cannot
            // replace anything either.
            result = link(NativePath(temp).c_str(), NativePath(FullPath()).c_str());
            if (result == 0) unlink(NativePath(temp).c_str());
        }
        if (result == 0) {
            renamed = true;
            break;
        }
        if (errno != EEXIST) break;
    }
    if (!renamed) m_strName = base;  // the temporary file keeps its name
    unlink(NativePath(side).c_str());
    return renamed;
}

}  // namespace quarvel

namespace quarvel {

int32_t DownloadFileName::CheckRoom(int64_t size) const {
    std::string folder = m_strDirectory.empty() ? std::string(".") : NativePath(m_strDirectory);
    // A size past what the file system's offsets can address never fits.
    long bits = pathconf(folder.c_str(), _PC_FILESIZEBITS);
    if (bits > 0 && bits < 64 && size >= (int64_t{1} << (bits - 1))) return ENOSPC;
    struct statvfs fs;
    if (statvfs(folder.c_str(), &fs) != 0) return 0;  // the folder may not exist yet; writes will tell
    struct stat temp;
    int64_t held = lstat(NativePath(TempPath()).c_str(), &temp) == 0 && S_ISREG(temp.st_mode)
                       ? static_cast<int64_t>(temp.st_blocks) * 512
                       : 0;
    // Unsigned math: the free space of a huge file system may not fit int64.
    unsigned __int128 free = static_cast<unsigned __int128>(fs.f_bavail) * fs.f_frsize;
    return static_cast<unsigned __int128>(std::max<int64_t>(size - held, 0)) > free ? ENOSPC : 0;
}

}  // namespace quarvel
