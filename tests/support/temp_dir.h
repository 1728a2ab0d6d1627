#pragma once
#include <cstdint>
#include <string>

namespace pellago::test {

// A fresh folder under $TMPDIR (or /tmp), removed with its contents at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_strPath; }
    std::string File(const std::string& name) const { return m_strPath + "/" + name; }

private:
    std::string m_strPath;
};

// Writes `size` pseudo-random bytes (fixed by seed) to path.
void WriteRandomFile(const std::string& path, int64_t size, uint32_t seed = 1);
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
int64_t FileSize(const std::string& path);
// Lower-case hex SHA-256 of a file's content; empty when it cannot be read.
std::string Sha256OfFile(const std::string& path);

}  // namespace pellago::test
