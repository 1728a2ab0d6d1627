#pragma once
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error_source.h"

namespace quarvel {

struct StorageFile {
    std::string m_strPath;  // UTF-8, relative to the base folder, "/" between components
    int64_t m_nLength = 0;
};

// What a file on the disk looked like: its size and its modification and
// change times (nanoseconds). A size of -1 means no regular file could be
// opened there (missing, a link, a FIFO...).
struct FileStamp {
    int64_t m_nSize = -1;
    int64_t m_nModified = 0;
    int64_t m_nChanged = 0;

    bool operator==(const FileStamp&) const = default;
};

// The torrent's byte space laid over its files, end to end. Files are
// opened on first access, never preallocated (holes stay sparse), and
// always below the base folder (OpenBeneath). At most `openLimit` files
// are open at once: the least recently used one is closed (synced first
// when written) to make room. Used by the disk worker only.
class TorrentStorage : public ErrorSource {
public:
    enum FileMode : int32_t { kReadWrite = 0, kReadOnly = 1, kReadOnlyTransient = 2 };
    // A torrent of thousands of small files must not take a descriptor per
    // file: the process limit is often 1024 for everything it does.
    static constexpr size_t kDefaultOpenLimit = 128;

    // `baseDirectory` is made when missing at first use.
    TorrentStorage(std::string baseDirectory, std::vector<StorageFile> files, size_t openLimit = kDefaultOpenLimit);
    // No files yet: AddFile lays them end to end, before any other call.
    explicit TorrentStorage(std::string baseDirectory, size_t openLimit = kDefaultOpenLimit);
    void ReserveFiles(size_t count);
    void AddFile(std::string_view path, int64_t length);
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
    // Writes the parts end to end from `offset`, as one Write of their
    // bytes would, with one system call per file (and IOV_MAX parts)
    // instead of one per part. On failure some of the bytes may be written.
    bool WriteGathered(int64_t offset, const std::vector<iovec>& parts);
    // Closes the file's handle (syncing what was written through it), so
    // the next access opens it in the new mode.
    bool SetFileMode(size_t file, int32_t mode);
    // Creates the files of length 0, which no transfer would ever touch.
    bool CreateEmptyFiles();
    // fdatasync of every file written since the last sync.
    bool SyncWritten();

    // The file as it is on the disk now, looked at without creating or
    // following anything.
    FileStamp StampOf(size_t file);
    // Stamps of the files written since they were last taken here.
    std::vector<std::pair<size_t, FileStamp>> TakeWrittenStamps();
    // Cuts a file that is longer than the torrent's file back to its
    // length; false when it could not be opened or cut.
    bool CutToLength(size_t file);
    // Whether [offset, offset + length) of the byte space lies in written
    // data throughout: a hole (a block never written) makes it false. A
    // file system that cannot tell answers true.
    bool IsWritten(int64_t offset, int64_t length);

    int64_t TotalLength() const { return m_nTotal; }
    size_t FileCount() const { return m_vecFiles.size(); }
    int64_t FileStart(size_t file) const { return m_vecFiles[file].m_nStart; }
    int64_t FileLength(size_t file) const {
        return (file + 1 < m_vecFiles.size() ? m_vecFiles[file + 1].m_nStart : m_nTotal) - m_vecFiles[file].m_nStart;
    }
    int32_t FileModeOf(size_t file) const { return m_vecFiles[file].m_nMode; }
    bool IsFileOpen(size_t file) const { return m_vecFiles[file].m_fd >= 0; }
    size_t OpenCount() const { return m_lru.size(); }
    // The file holding `offset` (the last one starting at or before it).
    size_t FileAt(int64_t offset) const;

private:
    // A torrent may hold a million files: 40 bytes each, the path in
    // m_strPathText (ending where the next file's starts) and the length
    // up to the next file's start, where a StorageFile per file cost some
    // 72 bytes and a block for most paths.
    struct Entry {
        int64_t m_nStart = 0;
        size_t m_nPathEnd = 0;
        int m_fd = -1;
        int32_t m_nMode = kReadWrite;
        bool m_bDirty = false;    // written since the last sync
        bool m_bUnstamped = false;  // written since the last TakeWrittenStamps
        std::list<size_t>::iterator m_lruAt;
    };

    // Moves the bytes of `parts` (consumed as they go) at the position.
    bool Transfer(iovec* parts, size_t count, bool write);
    // The next `count` bytes of the parts into m_vecSlice, which they are
    // then cut from.
    void SliceParts(iovec*& parts, size_t& partCount, int64_t count);
    bool OpenFile(size_t index);
    bool OpenBase(bool create);
    // Closes the handle; a failed sync of what was written is the errno.
    int CloseFile(Entry& entry);
    bool Fail(int32_t code);
    std::string_view PathOf(size_t index) const;

    std::string m_strBase;
    int m_baseFd = -1;
    std::vector<Entry> m_vecFiles;
    std::string m_strPathText;  // every file's path, one after the other
    int64_t m_nTotal = 0;
    int64_t m_nPosition = 0;
    size_t m_nOpenLimit;
    std::list<size_t> m_lru;  // open files, most recently used first
    std::vector<iovec> m_vecParts;  // WriteGathered's parts, consumed as written
    std::vector<iovec> m_vecSlice;  // the parts of one file's share
};

}  // namespace quarvel
