#include "bittorrent/torrent_metainfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "bittorrent/safe_path.h"
#include "bittorrent/sha1.h"
#include "core/error_codes.h"
#include "text/text.h"

namespace quarvel {

namespace {

const BencodeDictionary* AsDictionary(const BencodeValue* value) {
    return value != nullptr && value->Type() == kBencodeDictionary ? static_cast<const BencodeDictionary*>(value)
                                                                    : nullptr;
}

const BencodeList* AsList(const BencodeValue* value) {
    return value != nullptr && value->Type() == kBencodeList ? static_cast<const BencodeList*>(value) : nullptr;
}

}  // namespace

bool TorrentMetainfo::Invalid() {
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
    if (!m_dictRoot.Parse(input)) return Invalid();

    std::string announce;
    if (const BencodeValue* value = m_dictRoot.Find("announce"); value && value->GetString(announce))
        m_vecTrackers.push_back(announce);
    if (!ReadTrackers()) return Invalid();
    ReadNodes();
    ReadUrlList();

    const BencodeDictionary* info = AsDictionary(m_dictRoot.Find("info"));
    if (info == nullptr) return Invalid();
    m_strInfoHash = Sha1::Of(info->Encoded());

    const BencodeValue* pieceLength = info->Find("piece length");
    const BencodeValue* pieces = info->Find("pieces");
    if (pieceLength == nullptr || !pieceLength->GetInteger(m_nPieceLength)) return Invalid();
    if (pieces == nullptr || !pieces->GetString(m_strPieces)) return Invalid();

    const BencodeValue* name = info->Find("name.utf-8");
    if (name == nullptr) name = info->Find("name");
    std::string nameBytes;
    if (name == nullptr || !name->GetString(nameBytes)) return Invalid();
    m_strName = SafePathComponent(std::u16string_view(Utf8ToUtf16(nameBytes)));
    return ReadFiles(*info) || Invalid();
}

bool TorrentMetainfo::ReadTrackers() {
    const BencodeValue* value = m_dictRoot.Find("announce-list");
    if (value == nullptr) return true;
    const BencodeList* tiers = AsList(value);
    if (tiers == nullptr) return false;
    for (const auto& tier : tiers->Items()) {
        std::string url;
        if (tier->GetString(url)) {
            m_vecTrackers.push_back(url);
        } else if (const BencodeList* list = AsList(tier.get())) {
            for (const auto& item : list->Items())
                if (item->GetString(url)) m_vecTrackers.push_back(url);
        } else {
            return false;
        }
    }
    return true;
}

void TorrentMetainfo::ReadNodes() {
    const BencodeList* nodes = AsList(m_dictRoot.Find("nodes"));
    if (nodes == nullptr) return;
    for (const auto& item : nodes->Items()) {
        const BencodeList* pair = AsList(item.get());
        TorrentNode node;
        if (pair != nullptr && pair->Size() == 2 && pair->At(0)->GetString(node.m_strHost) &&
            pair->At(1)->GetInteger(node.m_nPort))
            m_vecNodes.push_back(node);
    }
}

void TorrentMetainfo::ReadUrlList() {
    const BencodeValue* value = m_dictRoot.Find("url-list");
    if (value == nullptr) return;
    std::string url;
    if (value->GetString(url)) {
        m_vecUrlList.push_back(url);
    } else if (const BencodeList* list = AsList(value)) {
        for (const auto& item : list->Items())
            if (item->GetString(url)) m_vecUrlList.push_back(url);
    }
}

bool TorrentMetainfo::ReadFiles(const BencodeDictionary& info) {
    const BencodeValue* files = info.Find("files");
    if (files == nullptr) {
        const BencodeValue* length = info.Find("length");
        int64_t size = 0;
        if (length == nullptr || !length->GetInteger(size)) return false;
        if (size < 0 || size > kMaxTotalLength) return false;
        m_vecFiles.push_back({m_strName, size});
        m_nTotalLength = size;
        return true;
    }
    const BencodeList* list = AsList(files);
    if (list == nullptr) return false;
    std::set<std::u16string> seen;
    for (const auto& item : list->Items()) {
        const BencodeDictionary* entry = AsDictionary(item.get());
        if (entry == nullptr) return false;
        const BencodeValue* length = entry->Find("length");
        const BencodeValue* pathValue = entry->Find("path.utf-8");
        if (pathValue == nullptr) pathValue = entry->Find("path");
        const BencodeList* components = AsList(pathValue);
        TorrentFile file;
        if (length == nullptr || !length->GetInteger(file.m_nLength) || components == nullptr) return false;
        // Negative or huge lengths would break every offset computed from them.
        if (file.m_nLength < 0 || file.m_nLength > kMaxTotalLength - m_nTotalLength) return false;
        for (const auto& component : components->Items()) {
            std::string bytes;
            if (!component->GetString(bytes)) continue;
            file.m_strPath += u'/';
            file.m_strPath += SafePathComponent(std::u16string_view(Utf8ToUtf16(bytes)));
        }
        // No component at all would name the torrent's folder itself.
        if (file.m_strPath.empty()) file.m_strPath = u"/_";
        // Two entries for one file would write over each other.
        if (!seen.insert(file.m_strPath).second) return false;
        m_nTotalLength += file.m_nLength;
        m_vecFiles.push_back(std::move(file));
    }
    return true;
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
