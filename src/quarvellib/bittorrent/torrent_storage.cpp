/*
 * Maps the torrent's single byte space onto its files under a base folder. Each file starts at the
 * running total of the lengths before it, and a read or write at the current position is split at
 * file boundaries and sent as positioned vectored I/O. Open descriptors are capped by an LRU list.
 * Written files stay dirty until synced and unstamped until their stamp is taken. Seek or
 * WriteGathered sets the position that Transfer advances.
 */
#include "bittorrent/torrent_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>

#include "bittorrent/safe_path.h"
#include "core/error_codes.h"

namespace quarvel {

namespace {

// 2 s and 5 ns give 2000000005; the seconds are widened first so the product fits.
int64_t Nanoseconds(const timespec& time) { return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec; }

FileStamp StampOfDescriptor(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return {};
    return {static_cast<int64_t>(info.st_size), Nanoseconds(info.st_mtim), Nanoseconds(info.st_ctim)};
}

}  // namespace

TorrentStorage::TorrentStorage(std::string baseDirectory, std::vector<StorageFile> files, size_t openLimit)
    : TorrentStorage(std::move(baseDirectory), openLimit) {
    for (const StorageFile& file : files) AddFile(file.m_strPath, file.m_nLength);
}

TorrentStorage::TorrentStorage(std::string baseDirectory, size_t openLimit)
    : m_strBase(std::move(baseDirectory)), m_nOpenLimit(std::max<size_t>(openLimit, 1)) {}

void TorrentStorage::ReserveFiles(size_t count) { m_vecFiles.reserve(count); }

// Paths are stored end to end; each entry keeps only where its path ends, and PathOf takes the
// previous entry's end as its start.
void TorrentStorage::AddFile(std::string_view path, int64_t length) {
    m_strPathText.append(path);
    Entry entry;
    entry.m_nStart = m_nTotal;
    entry.m_nPathEnd = m_strPathText.size();
    m_nTotal += length;
    m_vecFiles.push_back(entry);
}

std::string_view TorrentStorage::PathOf(size_t index) const {
    size_t start = index == 0 ? 0 : m_vecFiles[index - 1].m_nPathEnd;
    return std::string_view(m_strPathText).substr(start, m_vecFiles[index].m_nPathEnd - start);
}

TorrentStorage::~TorrentStorage() {
    for (Entry& entry : m_vecFiles) CloseFile(entry);
    if (m_baseFd >= 0) close(m_baseFd);
}

bool TorrentStorage::Fail(int32_t code) {
    SetError(code);
    return false;
}

bool TorrentStorage::Seek(int64_t offset, int whence) {
    int64_t base = whence == SEEK_CUR ? m_nPosition : whence == SEEK_END ? m_nTotal : 0;
    int64_t target = base + offset;
    // The end itself is allowed, so Seek(0, SEEK_END) works; nothing outside the byte space is.
    if (target < 0 || target > m_nTotal) return Fail(EINVAL);
    m_nPosition = target;
    return true;
}

bool TorrentStorage::OpenBase(bool create) {
    if (m_baseFd >= 0) return true;
    const char* base = m_strBase.empty() ? "." : m_strBase.c_str();
    // A folder that cannot be made is not an error yet: the open below reports it.
    if (create) {
        std::error_code ignored;
        std::filesystem::create_directories(base, ignored);
    }
    m_baseFd = open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Without create, a failed open returns false and sets no error; callers such as CutToLength
    // choose the code.
    return m_baseFd >= 0 || (create && Fail(errno));
}

bool TorrentStorage::OpenFile(size_t index) {
    Entry& entry = m_vecFiles[index];
    if (entry.m_fd >= 0) {
        m_lru.splice(m_lru.begin(), m_lru, entry.m_lruAt);
        return true;
    }
    if (!OpenBase(true)) return false;
    // Least recently used files sit at the back and are closed until there is room for one more.
    while (m_lru.size() >= m_nOpenLimit) {
        // The evicted file's unsynced writes are synced now: a later batch
        // sync only reaches the files that are still open.
        if (int error = CloseFile(m_vecFiles[m_lru.back()])) return Fail(error);
    }
    int error = 0;
    // The mode decides how the file is opened, so SetFileMode closes a file to make a new mode
    // take effect.
    bool write = entry.m_nMode == kReadWrite;
    entry.m_fd = OpenBeneath(m_baseFd, PathOf(index), write, write, error);
    if (entry.m_fd < 0) return Fail(error);
    m_lru.push_front(index);
    entry.m_lruAt = m_lru.begin();
    return true;
}

int TorrentStorage::CloseFile(Entry& entry) {
    if (entry.m_fd < 0) return 0;
    // Only a file written since its last sync is synced; the sync's errno is returned, and the
    // descriptor is closed regardless.
    int error = entry.m_bDirty && fdatasync(entry.m_fd) != 0 ? errno : 0;
    close(entry.m_fd);
    entry.m_fd = -1;
    entry.m_bDirty = false;
    m_lru.erase(entry.m_lruAt);
    return error;
}

size_t TorrentStorage::FileAt(int64_t offset) const {
    auto it = std::upper_bound(m_vecFiles.begin(), m_vecFiles.end(), offset,
                               [](int64_t position, const Entry& entry) { return position < entry.m_nStart; });
    // The last file starting at or before offset: with starts 0, 100, 100, 300, an offset of 100
    // gives index 2, past the empty file at 1, and Transfer skips any file with nothing left.
    return it == m_vecFiles.begin() ? 0 : static_cast<size_t>(it - m_vecFiles.begin() - 1);
}

bool TorrentStorage::Read(char* buffer, int64_t length) {
    iovec part{buffer, static_cast<size_t>(std::max<int64_t>(length, 0))};
    return Transfer(&part, 1, false);
}

bool TorrentStorage::Write(const char* buffer, int64_t length) {
    iovec part{const_cast<char*>(buffer), static_cast<size_t>(std::max<int64_t>(length, 0))};
    return Transfer(&part, 1, true);
}

bool TorrentStorage::WriteGathered(int64_t offset, const std::vector<iovec>& parts) {
    if (!Seek(offset, SEEK_SET)) return false;
    // Copied because Transfer advances the iovecs it is given as it consumes them.
    m_vecParts = parts;
    return Transfer(m_vecParts.data(), m_vecParts.size(), true);
}

// Takes the next count bytes from the front of parts into m_vecSlice, moving parts and partCount
// past them so the next file continues where this one stopped.
void TorrentStorage::SliceParts(iovec*& parts, size_t& partCount, int64_t count) {
    m_vecSlice.clear();
    while (count > 0 && partCount > 0) {
        size_t take = static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(parts->iov_len)));
        if (take > 0) m_vecSlice.push_back({parts->iov_base, take});
        parts->iov_base = static_cast<char*>(parts->iov_base) + take;
        parts->iov_len -= take;
        count -= static_cast<int64_t>(take);
        if (parts->iov_len == 0) {
            ++parts;
            --partCount;
        }
    }
}

bool TorrentStorage::Transfer(iovec* parts, size_t partCount, bool write) {
    int32_t shortCode = write ? kErrorWriteFileFailed : kErrorReadFileFailed;
    int64_t length = 0;
    for (size_t i = 0; i < partCount; ++i) length += static_cast<int64_t>(parts[i].iov_len);
    if (length <= 0) return true;
    size_t index = FileAt(m_nPosition);
    while (length > 0) {
        // Bytes remain after the last file: the request ran past the end of the byte space.
        if (index >= m_vecFiles.size()) return Fail(shortCode);
        Entry& entry = m_vecFiles[index];
        int64_t inside = m_nPosition - entry.m_nStart;
        int64_t count = std::min(length, FileLength(index) - inside);
        if (count <= 0) {
            ++index;
            continue;
        }
        if (!OpenFile(index)) return false;
        SliceParts(parts, partCount, count);
        iovec* slice = m_vecSlice.data();
        size_t slices = m_vecSlice.size();
        int64_t done = 0;
        while (done < count) {
            // preadv and pwritev accept at most IOV_MAX vectors per call; the rest go on the next
            // pass.
            int batch = static_cast<int>(std::min<size_t>(slices, IOV_MAX));
            ssize_t n = write ? pwritev(entry.m_fd, slice, batch, static_cast<off_t>(inside + done))
                              : preadv(entry.m_fd, slice, batch, static_cast<off_t>(inside + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Fail(errno);
            // A zero return, such as reading past a file's end, is taken as a short transfer.
            if (n == 0) return Fail(shortCode);
            done += n;
            // Past what went through: whole slices, then into the next one.
            for (size_t moved = static_cast<size_t>(n); moved > 0;) {
                size_t step = std::min(moved, slice->iov_len);
                slice->iov_base = static_cast<char*>(slice->iov_base) + step;
                slice->iov_len -= step;
                moved -= step;
                if (slice->iov_len == 0) {
                    ++slice;
                    --slices;
                }
            }
        }
        // Dirty until synced; unstamped until TakeWrittenStamps records the file's new stamp.
        if (write) entry.m_bDirty = entry.m_bUnstamped = true;
        if (entry.m_nMode == kReadOnlyTransient) CloseFile(entry);
        length -= count;
        m_nPosition += count;
        ++index;
    }
    return true;
}

bool TorrentStorage::SetFileMode(size_t file, int32_t mode) {
    if (file >= m_vecFiles.size()) return Fail(EINVAL);
    Entry& entry = m_vecFiles[file];
    int error = CloseFile(entry);
    entry.m_nMode = mode;
    return error == 0 || Fail(error);
}

bool TorrentStorage::CreateEmptyFiles() {
    for (size_t index = 0; index < m_vecFiles.size(); ++index) {
        if (FileLength(index) != 0) continue;
        if (!OpenBase(true)) return false;
        // Made whatever the file's mode: an empty file is complete from the start.
        int error = 0;
        int fd = OpenBeneath(m_baseFd, PathOf(index), false, true, error);
        if (fd < 0) return Fail(error);
        close(fd);
    }
    return true;
}

bool TorrentStorage::SyncWritten() {
    // Only open files can be dirty: CloseFile syncs a file before it leaves the LRU list.
    for (size_t index : m_lru) {
        Entry& entry = m_vecFiles[index];
        if (!entry.m_bDirty) continue;
        if (fdatasync(entry.m_fd) != 0) return Fail(errno);
        entry.m_bDirty = false;
    }
    return true;
}

FileStamp TorrentStorage::StampOf(size_t file) {
    if (file >= m_vecFiles.size()) return {};
    Entry& entry = m_vecFiles[file];
    if (entry.m_fd >= 0) return StampOfDescriptor(entry.m_fd);
    // Without create, a missing base folder or file gives the default stamp rather than making
    // them.
    if (!OpenBase(false)) return {};
    int error = 0;
    int fd = OpenBeneath(m_baseFd, PathOf(file), false, false, error);
    if (fd < 0) return {};
    FileStamp stamp = StampOfDescriptor(fd);
    close(fd);
    return stamp;
}

std::vector<std::pair<size_t, FileStamp>> TorrentStorage::TakeWrittenStamps() {
    std::vector<std::pair<size_t, FileStamp>> stamps;
    for (size_t file = 0; file < m_vecFiles.size(); ++file) {
        if (!m_vecFiles[file].m_bUnstamped) continue;
        m_vecFiles[file].m_bUnstamped = false;
        stamps.emplace_back(file, StampOf(file));
    }
    return stamps;
}

bool TorrentStorage::CutToLength(size_t file) {
    if (file >= m_vecFiles.size()) return Fail(EINVAL);
    Entry& entry = m_vecFiles[file];
    // Closed, and synced if dirty, before the truncation through a descriptor of its own.
    if (int error = CloseFile(entry)) return Fail(error);
    if (!OpenBase(false)) return Fail(ENOENT);
    int error = 0;
    int fd = OpenBeneath(m_baseFd, PathOf(file), true, false, error);
    if (fd < 0) return Fail(error);
    bool cut = ftruncate(fd, static_cast<off_t>(FileLength(file))) == 0;
    // errno is read before close, which could change it.
    error = errno;
    close(fd);
    return cut || Fail(error);
}

bool TorrentStorage::IsWritten(int64_t offset, int64_t length) {
    for (size_t index = FileAt(offset); length > 0 && index < m_vecFiles.size(); ++index) {
        Entry& entry = m_vecFiles[index];
        int64_t inside = offset - entry.m_nStart;
        int64_t count = std::min(length, FileLength(index) - inside);
        if (count <= 0) continue;
        if (!OpenFile(index)) return false;
        // SEEK_HOLE finds the first hole at or after inside; the file's end counts as one, so a
        // file shorter than the range also reads as not written.
        off_t hole = lseek(entry.m_fd, static_cast<off_t>(inside), SEEK_HOLE);
        // ENXIO: the offset lies past the end of the file.
        if (hole < 0 && errno == ENXIO) return false;
        // A hole before the range ends means part of it was never written.
        if (hole >= 0 && hole < inside + count) return false;
        if (entry.m_nMode == kReadOnlyTransient) CloseFile(entry);
        offset += count;
        length -= count;
    }
    // A range running past the last file is not written.
    return length <= 0;
}

}  // namespace quarvel
