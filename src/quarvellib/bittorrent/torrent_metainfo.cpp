#include "bittorrent/torrent_metainfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>

#include "bittorrent/safe_path.h"
#include "bittorrent/sha1.h"
#include "core/error_codes.h"
#include "text/text.h"

namespace quarvel {

namespace {

// The raw values of the keys asked for (empty when absent); false when
// `dictionary` is none, or holds one of those keys twice: two readers of
// the file could then take different values, and a torrent is refused
// rather than read one way here and another way in every other client.
template <size_t N>
bool ReadEntries(std::string_view dictionary, const std::string_view (&keys)[N], std::string_view (&values)[N]) {
    for (std::string_view& value : values) value = {};
    return ForEachBencodeEntry(dictionary, [&](std::string_view key, std::string_view value) {
        for (size_t i = 0; i < N; ++i) {
            if (key != keys[i]) continue;
            if (!values[i].empty()) return false;
            values[i] = value;
        }
        return true;
    });
}

bool IsList(std::string_view raw) { return !raw.empty() && raw.front() == 'l'; }
bool IsDictionary(std::string_view raw) { return !raw.empty() && raw.front() == 'd'; }

}  // namespace

bool TorrentMetainfo::Invalid() {
    // Nothing of a refused torrent stays to be mistaken for a loaded one.
    *this = TorrentMetainfo();
    SetError(kErrorBtInvalidTorrentFile);
    return false;
}

bool TorrentMetainfo::Load(const std::string& path) {
    // Non-blocking so that a FIFO under a .torrent name cannot hang the
    // caller; it is refused as not a regular file.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        SetError(kErrorOpenFileFailed);
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        SetError(kErrorOpenFileFailed);
        return false;
    }
    if (info.st_size > kMaxTorrentFileSize) {
        close(fd);
        return Invalid();
    }
    std::string data(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (done != data.size()) {
        SetError(kErrorReadFileFailed);
        return false;
    }
    return ParseMetainfo(data);
}

bool TorrentMetainfo::ParseMetainfo(std::string_view data) {
    *this = TorrentMetainfo();
    BencodeInput input(data);
    std::string_view root;
    if (input.Peek() != 'd' || !SkipBencodeValue(input, root)) return Invalid();
    static constexpr std::string_view kRootKeys[] = {"announce", "announce-list", "nodes", "url-list", "info"};
    std::string_view rootValues[std::size(kRootKeys)];
    if (!ReadEntries(root, kRootKeys, rootValues)) return Invalid();
    const auto [announce, announceList, nodes, urlList, info] = rootValues;

    std::string_view text;
    if (BencodeStringOf(announce, text)) m_vecTrackers.emplace_back(text);
    if (!announceList.empty() && !ReadTrackers(announceList)) return Invalid();
    ReadNodes(nodes);
    ReadUrlList(urlList);

    if (!IsDictionary(info)) return Invalid();
    // The bytes as received: every other client hashes them so, and a
    // re-encoding of a dictionary with unsorted keys, or of an integer
    // written "+1" or "01", would name another, empty swarm.
    m_strInfoHash = Sha1::Of(info);
    if (info.size() <= kMaxServedInfo) m_strInfoBytes.assign(info);

    static constexpr std::string_view kInfoKeys[] = {"piece length", "pieces", "name.utf-8", "name",
                                                     "length",       "files",  "private"};
    std::string_view infoValues[std::size(kInfoKeys)];
    if (!ReadEntries(info, kInfoKeys, infoValues)) return Invalid();
    const auto [pieceLength, pieces, utf8Name, plainName, length, files, privateFlag] = infoValues;
    // BEP 27: only the integer 1 makes a torrent private. Anything else that
    // says so (a string "1", say) is taken as private too: telling the DHT
    // about a torrent its users meant to keep to their tracker is the
    // mistake that cannot be taken back.
    int64_t privateValue = 0;
    m_bPrivate = !privateFlag.empty() && (!BencodeIntegerOf(privateFlag, privateValue) || privateValue != 0);
    if (!BencodeIntegerOf(pieceLength, m_nPieceLength)) return Invalid();
    if (!BencodeStringOf(pieces, text)) return Invalid();
    m_strPieces.assign(text);
    if (!BencodeStringOf(utf8Name.empty() ? plainName : utf8Name, text)) return Invalid();
    m_strName = SafePathComponent(std::u16string_view(Utf8ToUtf16(text)));

    if (files.empty()) {
        int64_t size = 0;
        if (!BencodeIntegerOf(length, size) || size < 0 || size > kMaxTotalLength) return Invalid();
        m_strPathText = m_strName;
        if (!AddFile(0, size)) return Invalid();
    } else if (!ReadFiles(files) || !PathsDistinct()) {
        return Invalid();
    }
    // Refused here rather than when a task starts: everything that shows or
    // runs a torrent reads it through this parser, and a torrent that can
    // never be verified must not get as far as a task.
    return CheckUsable() == 0 || Invalid();
}

bool TorrentMetainfo::ReadTrackers(std::string_view list) {
    return ForEachBencodeItem(list, [&](std::string_view tier) {
        std::string_view url;
        if (BencodeStringOf(tier, url)) {
            if (m_vecTrackers.size() < kMaxListEntries) m_vecTrackers.emplace_back(url);
            return true;
        }
        if (!IsList(tier)) return false;
        return ForEachBencodeItem(tier, [&](std::string_view item) {
            if (BencodeStringOf(item, url) && m_vecTrackers.size() < kMaxListEntries) m_vecTrackers.emplace_back(url);
            return true;
        });
    });
}

void TorrentMetainfo::ReadNodes(std::string_view list) {
    if (!IsList(list)) return;
    ForEachBencodeItem(list, [&](std::string_view item) {
        std::string_view parts[2];
        size_t count = 0;
        if (IsList(item))
            ForEachBencodeItem(item, [&](std::string_view part) {
                if (count < 2) parts[count] = part;
                return ++count <= 2;
            });
        TorrentNode node;
        std::string_view host;
        if (count == 2 && BencodeStringOf(parts[0], host) && BencodeIntegerOf(parts[1], node.m_nPort) &&
            m_vecNodes.size() < kMaxListEntries) {
            node.m_strHost.assign(host);
            m_vecNodes.push_back(std::move(node));
        }
        return true;
    });
}

void TorrentMetainfo::ReadUrlList(std::string_view value) {
    std::string_view url;
    if (BencodeStringOf(value, url)) {
        m_vecUrlList.emplace_back(url);
    } else if (IsList(value)) {
        ForEachBencodeItem(value, [&](std::string_view item) {
            if (BencodeStringOf(item, url) && m_vecUrlList.size() < kMaxListEntries) m_vecUrlList.emplace_back(url);
            return true;
        });
    }
}

bool TorrentMetainfo::ReadFiles(std::string_view files) {
    if (!IsList(files)) return false;
    return ForEachBencodeItem(files, [&](std::string_view item) {
        static constexpr std::string_view kFileKeys[] = {"length", "path.utf-8", "path"};
        std::string_view values[std::size(kFileKeys)];
        if (!ReadEntries(item, kFileKeys, values)) return false;
        const auto [lengthValue, utf8Path, plainPath] = values;
        std::string_view components = utf8Path.empty() ? plainPath : utf8Path;
        int64_t length = 0;
        if (!BencodeIntegerOf(lengthValue, length) || !IsList(components)) return false;
        size_t start = m_strPathText.size();
        ForEachBencodeItem(components, [&](std::string_view component) {
            std::string_view bytes;
            if (!BencodeStringOf(component, bytes)) return true;  // non-string components are skipped
            m_strPathText += u'/';
            m_strPathText += SafePathComponent(std::u16string_view(Utf8ToUtf16(bytes)));
            return true;
        });
        // No component at all would name the torrent's folder itself.
        if (m_strPathText.size() == start) m_strPathText += u"/_";
        return AddFile(start, length);
    });
}

bool TorrentMetainfo::AddFile(size_t pathStart, int64_t length) {
    // Negative or huge lengths would break every offset computed from them.
    if (length < 0 || length > kMaxTotalLength - m_nTotalLength) return false;
    // Never reached by a file within kMaxTorrentFileSize; the entries
    // could not hold it.
    if (m_strPathText.size() > UINT32_MAX) return false;
    m_vecFiles.push_back({m_nTotalLength, static_cast<uint32_t>(pathStart),
                          static_cast<uint32_t>(m_strPathText.size() - pathStart)});
    m_nTotalLength += length;
    return true;
}

// Two entries for one file would write over each other. Sorting indices
// costs 4 bytes a file where a set of the paths cost over 100.
bool TorrentMetainfo::PathsDistinct() const {
    if (m_vecFiles.size() > UINT32_MAX) return false;
    std::vector<uint32_t> order(m_vecFiles.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return FilePath(a) < FilePath(b); });
    return std::adjacent_find(order.begin(), order.end(),
                              [&](uint32_t a, uint32_t b) { return FilePath(a) == FilePath(b); }) == order.end();
}

std::u16string_view TorrentMetainfo::FilePath(size_t index) const {
    if (index >= m_vecFiles.size()) return {};
    return std::u16string_view(m_strPathText).substr(m_vecFiles[index].m_nPathStart, m_vecFiles[index].m_nPathSize);
}

int64_t TorrentMetainfo::FileOffset(size_t index) const {
    return index < m_vecFiles.size() ? m_vecFiles[index].m_nOffset : m_nTotalLength;
}

int64_t TorrentMetainfo::FileLength(size_t index) const {
    if (index >= m_vecFiles.size()) return 0;
    return FileOffset(index + 1) - m_vecFiles[index].m_nOffset;
}

bool TorrentMetainfo::GetFiles(std::vector<TorrentFile>& out) const {
    out.clear();
    for (TorrentFile file : Files()) out.push_back(std::move(file));
    return !out.empty();
}

int64_t TorrentMetainfo::PieceCount() const {
    if (m_nPieceLength <= 0) return 0;
    return (m_nTotalLength + m_nPieceLength - 1) / m_nPieceLength;
}

bool TorrentMetainfo::GetPieceHashes(std::vector<std::string>& out) const {
    int64_t count = PieceCount();
    if (static_cast<int64_t>(m_strPieces.size()) != count * 20) return false;
    out.clear();
    out.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) out.push_back(m_strPieces.substr(static_cast<size_t>(i) * 20, 20));
    return true;
}

int32_t TorrentMetainfo::CheckUsable() const {
    if (m_nPieceLength <= 0 || m_nPieceLength > kMaxPieceLength) return kErrorBtInvalidTorrentFile;
    if (static_cast<int64_t>(m_strPieces.size()) != PieceCount() * 20) return kErrorBtInvalidTorrentFile;
    return 0;
}

}  // namespace quarvel
