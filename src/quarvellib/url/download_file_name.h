#pragma once
#include <string>

#include "quarvel.h"

namespace quarvel {

// The name a URL download is saved under, and the temporary and side files
// next to it. Paths are UTF-16; the file system sees them as UTF-8.
class DownloadFileName {
public:
    static constexpr const char16_t* kDefaultName = u"index.html";
    static constexpr const char16_t* kTempSuffix = u"" QUARVEL_TEMP_SUFFIX;
    static constexpr const char16_t* kSideSuffix = u"" QUARVEL_SIDE_SUFFIX;
    // "(1)name" to "(9999)name" are tried before a rename gives up.
    static constexpr int kMaxNumbered = 10000;

    // Appends "/" unless the directory is empty or already ends with one.
    void SetDirectory(const std::u16string& directory);
    // A name the user chose (fixed), or one suggested by the URL or the
    // server, which never replaces a better-looking one.
    void SetName(const std::u16string& name, bool fixed);
    // Picks the first of name, "(1)name", "(2)name"... for which neither the
    // file nor its ".tmp" nor its ".cfg" exists, and fixes it.
    void ClaimUniqueName();
    // Renames the temporary file to the first free name; false when the
    // rename failed. Deletes the side file.
    bool Finalize();
    // 0 when the folder's file system can take a file of `size` bytes
    // beside what the temporary file already holds, else ENOSPC.
    int32_t CheckRoom(int64_t size) const;

    const std::u16string& Directory() const { return m_strDirectory; }
    std::u16string Name() const { return m_strName.empty() ? kDefaultName : m_strName; }
    bool Fixed() const { return m_bFixed; }
    std::u16string FullPath() const { return m_strDirectory + Name(); }
    std::u16string TempPath() const { return FullPath() + kTempSuffix; }
    std::u16string SidePath() const { return FullPath() + kSideSuffix; }

private:
    std::u16string m_strDirectory;
    std::u16string m_strName;
    bool m_bFixed = false;
};

// The n-th name tried for `name` when it is taken: name, "(1)name",
// "(2)name"... (n = 0, 1, 2...).
std::u16string NumberedFileName(int n, const std::u16string& name);

// UTF-16 path as the file system's UTF-8 (surrogate pairs joined).
std::string NativePath(const std::u16string& path);
bool PathExists(const std::u16string& path);

}  // namespace quarvel
