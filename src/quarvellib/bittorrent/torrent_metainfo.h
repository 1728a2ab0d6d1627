#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/bencode.h"
#include "core/error_source.h"

namespace quarvel {

struct TorrentFile {
    // Single-file torrent: the name. Multi-file: "/" and each component,
    // relative to a folder named after the torrent. Every component is safe
    // as one name (SafePathComponent).
    std::u16string m_strPath;
    int64_t m_nLength = 0;
};

struct TorrentNode {
    std::string m_strHost;
    int64_t m_nPort = 0;
};

// A parsed .torrent file. Immutable once loaded; tasks share it.
class TorrentMetainfo : public ErrorSource {
public:
    // Larger files are refused before they are read into memory.
    static constexpr int64_t kMaxTorrentFileSize = 64 * 1024 * 1024;
    // Content and piece sizes beyond these are refused as invalid.
    static constexpr int64_t kMaxTotalLength = int64_t{1} << 50;
    static constexpr int64_t kMaxPieceLength = 512 * 1024 * 1024;

    // Reads and parses a .torrent file (UTF-8 path on disk).
    bool Load(const std::string& path);
    // Parses a whole .torrent held in memory; bytes after the root
    // dictionary are ignored. False with BITTORRENT_INVALID_TORRENT_FILE.
    bool ParseMetainfo(std::string_view data);

    const std::string& InfoHash() const { return m_strInfoHash; }
    int64_t TotalLength() const { return m_nTotalLength; }
    int64_t PieceLength() const { return m_nPieceLength; }
    const std::u16string& Name() const { return m_strName; }
    const std::string& Pieces() const { return m_strPieces; }
    const std::vector<std::string>& Trackers() const { return m_vecTrackers; }
    const std::vector<TorrentFile>& Files() const { return m_vecFiles; }
    const std::vector<TorrentNode>& Nodes() const { return m_vecNodes; }
    const std::vector<std::string>& UrlList() const { return m_vecUrlList; }
    const BencodeDictionary& Root() const { return m_dictRoot; }
    // The copy getters answer whether the list is non-empty.
    bool GetFiles(std::vector<TorrentFile>& out) const { return (out = m_vecFiles, !out.empty()); }
    bool GetTrackers(std::vector<std::string>& out) const { return (out = m_vecTrackers, !out.empty()); }
    bool GetNodes(std::vector<TorrentNode>& out) const { return (out = m_vecNodes, !out.empty()); }
    bool GetUrlList(std::vector<std::string>& out) const { return (out = m_vecUrlList, !out.empty()); }

    // ceiling(total / piece length); 0 for a piece length that is not positive.
    int64_t PieceCount() const;
    // False, out untouched, unless "pieces" holds exactly 20 bytes per piece.
    bool GetPieceHashes(std::vector<std::string>& out) const;
    // 0 when the torrent can be downloaded: a positive piece length within
    // bounds and one digest per piece. BITTORRENT_INVALID_TORRENT_FILE otherwise.
    int32_t CheckUsable() const;

private:
    bool Invalid();
    bool ReadTrackers();
    void ReadNodes();
    void ReadUrlList();
    bool ReadFiles(const BencodeDictionary& info);

    std::string m_strInfoHash;
    int64_t m_nTotalLength = 0;
    int64_t m_nPieceLength = 0;
    BencodeDictionary m_dictRoot;
    std::u16string m_strName;
    std::string m_strPieces;
    std::vector<std::string> m_vecTrackers;
    std::vector<TorrentFile> m_vecFiles;
    std::vector<TorrentNode> m_vecNodes;
    std::vector<std::string> m_vecUrlList;
};

}  // namespace quarvel
