#include "bittorrent/torrent_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "bittorrent/safe_path.h"
#include "core/error_codes.h"

namespace quarvel {

TorrentStorage::TorrentStorage(std::string baseDirectory, std::vector<StorageFile> files)
    : m_strBase(std::move(baseDirectory)) {
    for (StorageFile& file : files) {
        Entry entry;
        entry.m_file = std::move(file);
        entry.m_nStart = m_nTotal;
        m_nTotal += entry.m_file.m_nLength;
        m_vecFiles.push_back(std::move(entry));
    }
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
    if (target < 0 || target > m_nTotal) return Fail(EINVAL);
    m_nPosition = target;
    return true;
}

bool TorrentStorage::OpenBase() {
    if (m_baseFd >= 0) return true;
    std::error_code ignored;
    std::filesystem::create_directories(m_strBase.empty() ? "." : m_strBase, ignored);
    m_baseFd = open(m_strBase.empty() ? "." : m_strBase.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return m_baseFd >= 0 || Fail(errno);
}

bool TorrentStorage::OpenFile(Entry& entry) {
    if (entry.m_fd >= 0) return true;
    if (!OpenBase()) return false;
    int error = 0;
    bool write = entry.m_nMode == kReadWrite;
    entry.m_fd = OpenBeneath(m_baseFd, entry.m_file.m_strPath, write, write, error);
    return entry.m_fd >= 0 || Fail(error);
}

void TorrentStorage::CloseFile(Entry& entry) {
    if (entry.m_fd < 0) return;
    if (entry.m_bDirty) fdatasync(entry.m_fd);
    close(entry.m_fd);
    entry.m_fd = -1;
    entry.m_bDirty = false;
}

bool TorrentStorage::Read(char* buffer, int64_t length) { return Transfer(buffer, length, false); }

bool TorrentStorage::Write(const char* buffer, int64_t length) {
    return Transfer(const_cast<char*>(buffer), length, true);
}

bool TorrentStorage::Transfer(char* buffer, int64_t length, bool write) {
    int32_t shortCode = write ? kErrorWriteFileFailed : kErrorReadFileFailed;
    if (length <= 0) return true;
    auto it = std::upper_bound(m_vecFiles.begin(), m_vecFiles.end(), m_nPosition,
                               [](int64_t position, const Entry& entry) { return position < entry.m_nStart; });
    size_t index = it == m_vecFiles.begin() ? 0 : static_cast<size_t>(it - m_vecFiles.begin() - 1);
    while (length > 0) {
        if (index >= m_vecFiles.size()) return Fail(shortCode);
        Entry& entry = m_vecFiles[index];
        int64_t inside = m_nPosition - entry.m_nStart;
        int64_t count = std::min(length, entry.m_file.m_nLength - inside);
        if (count <= 0) {
            ++index;
            continue;
        }
        if (!OpenFile(entry)) return false;
        int64_t done = 0;
        while (done < count) {
            ssize_t n = write ? pwrite(entry.m_fd, buffer + done, static_cast<size_t>(count - done),
                                       static_cast<off_t>(inside + done))
                              : pread(entry.m_fd, buffer + done, static_cast<size_t>(count - done),
                                      static_cast<off_t>(inside + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Fail(errno);
            if (n == 0) return Fail(shortCode);
            done += n;
        }
        if (write) entry.m_bDirty = true;
        if (entry.m_nMode == kReadOnlyTransient) CloseFile(entry);
        buffer += count;
        length -= count;
        m_nPosition += count;
        ++index;
    }
    return true;
}

bool TorrentStorage::SetFileMode(size_t file, int32_t mode) {
    if (file >= m_vecFiles.size()) return Fail(EINVAL);
    Entry& entry = m_vecFiles[file];
    bool synced = !entry.m_bDirty || entry.m_fd < 0 || fdatasync(entry.m_fd) == 0;
    int32_t error = synced ? 0 : errno;
    entry.m_bDirty = false;
    CloseFile(entry);
    entry.m_nMode = mode;
    return synced || Fail(error);
}

bool TorrentStorage::CreateEmptyFiles() {
    for (Entry& entry : m_vecFiles) {
        if (entry.m_file.m_nLength != 0) continue;
        if (!OpenBase()) return false;
        // Made whatever the file's mode: an empty file is complete from the start.
        int error = 0;
        int fd = OpenBeneath(m_baseFd, entry.m_file.m_strPath, false, true, error);
        if (fd < 0) return Fail(error);
        close(fd);
    }
    return true;
}

bool TorrentStorage::SyncWritten() {
    for (Entry& entry : m_vecFiles) {
        if (!entry.m_bDirty || entry.m_fd < 0) continue;
        if (fdatasync(entry.m_fd) != 0) return Fail(errno);
        entry.m_bDirty = false;
    }
    return true;
}

}  // namespace quarvel
