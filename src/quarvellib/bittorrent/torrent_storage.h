#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/error_source.h"

namespace quarvel {

struct StorageFile {
    std::string m_strPath;  // UTF-8, relative to the base folder, "/" between components
    int64_t m_nLength = 0;
};

// The torrent's byte space laid over its files, end to end. Files are
// opened on first access, never preallocated (holes stay sparse), and
// always below the base folder (OpenBeneath). Used by the disk worker only.
class TorrentStorage : public ErrorSource {
public:
    enum FileMode : int32_t { kReadWrite = 0, kReadOnly = 1, kReadOnlyTransient = 2 };

    // `baseDirectory` is made when missing at first use.
    TorrentStorage(std::string baseDirectory, std::vector<StorageFile> files);
    ~TorrentStorage() override;
    TorrentStorage(const TorrentStorage&) = delete;
    TorrentStorage& operator=(const TorrentStorage&) = delete;

    // Moves the position (SEEK_SET, SEEK_CUR, SEEK_END); false when it
    // would leave [0, total].
    bool Seek(int64_t offset, int whence);
    int64_t Position() const { return m_nPosition; }
    // Transfers exactly `length` bytes at the position and advances it.
    // False with the error set: errno, or READ_FILE_FAILED /
    // WRITE_FILE_FAILED when the files end first or a transfer comes up short.
    bool Read(char* buffer, int64_t length);
    bool Write(const char* buffer, int64_t length);
    bool ReadAt(int64_t offset, char* buffer, int64_t length) { return Seek(offset, SEEK_SET) && Read(buffer, length); }
    bool WriteAt(int64_t offset, const char* buffer, int64_t length) {
        return Seek(offset, SEEK_SET) && Write(buffer, length);
    }
    // Closes the file's handle (syncing what was written through it), so
    // the next access opens it in the new mode.
    bool SetFileMode(size_t file, int32_t mode);
    // Creates the files of length 0, which no transfer would ever touch.
    bool CreateEmptyFiles();
    // fdatasync of every file written since the last sync.
    bool SyncWritten();

    int64_t TotalLength() const { return m_nTotal; }
    size_t FileCount() const { return m_vecFiles.size(); }
    int32_t FileModeOf(size_t file) const { return m_vecFiles[file].m_nMode; }
    bool IsFileOpen(size_t file) const { return m_vecFiles[file].m_fd >= 0; }

private:
    struct Entry {
        StorageFile m_file;
        int64_t m_nStart = 0;
        int m_fd = -1;
        int32_t m_nMode = kReadWrite;
        bool m_bDirty = false;
    };

    bool Transfer(char* buffer, int64_t length, bool write);
    bool OpenFile(Entry& entry);
    bool OpenBase();
    void CloseFile(Entry& entry);
    bool Fail(int32_t code);

    std::string m_strBase;
    int m_baseFd = -1;
    std::vector<Entry> m_vecFiles;
    int64_t m_nTotal = 0;
    int64_t m_nPosition = 0;
};

}  // namespace quarvel
