#include "model/torrent_contents.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "model/file_util.h"
#include "model/text_convert.h"

namespace pellago {

namespace {

// A metainfo file of a few million files is still far below this; a chosen
// "torrent" that is bigger is no torrent, and is not read into memory.
constexpr uintmax_t kMaxTorrentFileBytes = 64 * 1024 * 1024;

// The copy goes to a fresh name beside the target, then replaces it by
// rename, so a half-written copy never carries the torrent's name.
bool WriteThroughTemporary(const std::filesystem::path& target, std::string_view data) {
    std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0;
    ok = ok && WriteAll(fd, data);
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(pattern.c_str(), target.c_str()) == 0) return true;
    ::unlink(pattern.c_str());
    return false;
}

}  // namespace

TorrentContents::TorrentContents(EngineInterface& engine, std::u16string_view path) : m_engine(engine) {
    m_hInfo = engine.TorrentInfoLoad(path);
    if (m_hInfo == nullptr) return;
    m_strName = engine.TorrentInfoGetName(m_hInfo);
    m_nTotalSize = engine.TorrentInfoGetTotalSize(m_hInfo);
    int32_t count = engine.TorrentInfoGetFileCount(m_hInfo);
    m_vecFiles.reserve(static_cast<size_t>(std::max<int32_t>(count, 0)));
    for (int32_t i = 0; i < count; ++i)
        m_vecFiles.push_back(
            TorrentFileEntry{i, engine.TorrentInfoGetFilePath(m_hInfo, i), engine.TorrentInfoGetFileSize(m_hInfo, i)});
}

TorrentContents::~TorrentContents() {
    if (m_hInfo != nullptr) m_engine.TorrentInfoDelete(m_hInfo);
}

QuarvelTorrentInfo TorrentContents::TakeHandle() { return std::exchange(m_hInfo, nullptr); }

std::deque<int64_t> TorrentContents::FileSizes() const {
    std::deque<int64_t> sizes;
    for (const TorrentFileEntry& file : m_vecFiles) sizes.push_back(file.m_nSize);
    return sizes;
}

std::vector<TorrentFileEntry> TorrentContents::ListedFiles() const {
    std::vector<TorrentFileEntry> listed;
    for (const TorrentFileEntry& file : m_vecFiles)
        if (!IsPaddingFile(file.m_strPath)) listed.push_back(file);
    return listed;
}

std::set<int> TorrentContents::ListedIndexes() const {
    std::set<int> indexes;
    for (const TorrentFileEntry& file : ListedFiles()) indexes.insert(file.m_nIndex);
    return indexes;
}

std::u16string TorrentContents::ProposedName() const {
    std::u16string name = m_strName;
    if (m_vecFiles.size() < 2) {
        // "movie.mkv" becomes "movie"; a name that is all extension
        // (".profile") keeps it, or nothing would be left.
        size_t dot = name.rfind(u'.');
        if (dot != std::u16string::npos && dot > 0) name.erase(dot);
    }
    return PlainFileName(name);
}

bool IsPaddingFile(std::u16string_view path) { return path.find(u"_____padding_file_") != std::u16string_view::npos; }

std::u16string PlainFileName(std::u16string_view name) {
    if (name == u"." || name == u"..") return u"_";
    std::u16string plain(name);
    for (char16_t& c : plain)
        if (c == u'/' || c == u'\0') c = u'_';
    return plain;
}

std::u16string CopyTorrentIntoFolder(std::u16string_view source, const std::filesystem::path& folder) {
    const std::filesystem::path from = Utf16ToPath(source);
    if (!from.has_filename()) return {};
    const std::filesystem::path to = folder / from.filename();
    std::error_code error;
    // The chosen file may already be the copy (a task made from the torrent
    // folder): replacing it would first destroy the source.
    if (std::filesystem::equivalent(from, to, error)) return PathToUtf16(to);
    if (!std::filesystem::is_regular_file(from, error)) return {};
    uintmax_t size = std::filesystem::file_size(from, error);
    if (error || size > kMaxTorrentFileBytes) return {};
    std::optional<std::string> bytes = ReadWholeFile(from);
    if (!bytes || bytes->size() > kMaxTorrentFileBytes) return {};
    if (!WriteThroughTemporary(to, *bytes)) return {};
    return PathToUtf16(to);
}

}  // namespace pellago
