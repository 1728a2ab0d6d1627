#include "url/download_file_name.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "text/text.h"
#include "url/url.h"

namespace quarvel {

namespace {

constexpr std::u16string_view kReserved = u";/?:@&=+$,";

bool HasReserved(const std::u16string& name) { return name.find_first_of(kReserved) != std::u16string::npos; }
bool HasDot(const std::u16string& name) { return name.find(u'.') != std::u16string::npos; }

std::u16string Numbered(int n, const std::u16string& name) {
    if (n == 0) return name;
    std::string number = "(" + std::to_string(n) + ")";
    return std::u16string(number.begin(), number.end()) + name;
}

}  // namespace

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
        m_strName = Numbered(n, base);
        if (!PathExists(FullPath()) && !PathExists(TempPath()) && !PathExists(SidePath())) break;
    }
    m_bFixed = true;
}

bool DownloadFileName::Finalize() {
    std::u16string temp = TempPath();
    std::u16string side = SidePath();  // belongs to the name before any renumbering
    if (!PathExists(temp)) return true;
    std::u16string base = Name();
    for (int n = 0;; ++n) {
        m_strName = Numbered(n, base);
        if (!PathExists(FullPath())) break;
    }
    m_bFixed = true;
    bool renamed = rename(NativePath(temp).c_str(), NativePath(FullPath()).c_str()) == 0;
    if (!renamed) m_strName = base;  // the temporary file keeps its name
    unlink(NativePath(side).c_str());
    return renamed;
}

}  // namespace quarvel
