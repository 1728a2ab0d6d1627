#pragma once
#include <cstddef>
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

class TorrentMetainfo;

// The file list as a TorrentMetainfo holds it: compact, each TorrentFile
// made when asked for. Valid while the metainfo lives.
class TorrentFileList {
public:
    class Iterator {
    public:
        using value_type = TorrentFile;
        using difference_type = std::ptrdiff_t;
        Iterator(const TorrentMetainfo* metainfo, size_t index) : m_pMetainfo(metainfo), m_nIndex(index) {}
        TorrentFile operator*() const;
        Iterator& operator++() { return ++m_nIndex, *this; }
        bool operator==(const Iterator& other) const { return m_nIndex == other.m_nIndex; }

    private:
        const TorrentMetainfo* m_pMetainfo;
        size_t m_nIndex;
    };

    explicit TorrentFileList(const TorrentMetainfo& metainfo) : m_metainfo(metainfo) {}
    size_t size() const;
    bool empty() const { return size() == 0; }
    TorrentFile operator[](size_t index) const;
    Iterator begin() const { return Iterator(&m_metainfo, 0); }
    Iterator end() const { return Iterator(&m_metainfo, size()); }

private:
    const TorrentMetainfo& m_metainfo;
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
    // Trackers, web seeds and nodes past this many are skipped: a file of
    // tiny list entries would otherwise cost ten times its size, and start
    // a tracker client for each.
    static constexpr size_t kMaxListEntries = 1000;

    // Reads and parses a .torrent file (UTF-8 path on disk).
    bool Load(const std::string& path);
    // Parses a whole .torrent held in memory; bytes after the root
    // dictionary are ignored. False with BITTORRENT_INVALID_TORRENT_FILE,
    // also for a torrent that could not be downloaded (CheckUsable) and for
    // one naming a key it depends on twice.
    bool ParseMetainfo(std::string_view data);

    // Info dictionaries up to this size are kept as they stand in the file,
    // for peers that fetch them from us (ut_metadata); larger ones are not
    // served (a million-file torrent's is 49 MB).
    static constexpr size_t kMaxServedInfo = 1024 * 1024;

    // SHA-1 of the info dictionary's bytes as they stand in the file.
    const std::string& InfoHash() const { return m_strInfoHash; }
    // Those bytes, when no longer than kMaxServedInfo; empty otherwise.
    const std::string& InfoBytes() const { return m_strInfoBytes; }
    int64_t TotalLength() const { return m_nTotalLength; }
    int64_t PieceLength() const { return m_nPieceLength; }
    const std::u16string& Name() const { return m_strName; }
    const std::string& Pieces() const { return m_strPieces; }
    const std::vector<std::string>& Trackers() const { return m_vecTrackers; }
    TorrentFileList Files() const { return TorrentFileList(*this); }
    size_t FileCount() const { return m_vecFiles.size(); }
    // Past the end: an empty path, length 0, offset the total length.
    std::u16string_view FilePath(size_t index) const;
    int64_t FileLength(size_t index) const;
    // Where the file starts in the torrent's byte space.
    int64_t FileOffset(size_t index) const;
    const std::vector<TorrentNode>& Nodes() const { return m_vecNodes; }
    // "private" set in the info dictionary (BEP 27): peers come from the
    // trackers alone, never from the DHT or from other peers' exchange.
    bool IsPrivate() const { return m_bPrivate; }
    const std::vector<std::string>& UrlList() const { return m_vecUrlList; }
    // The copy getters answer whether the list is non-empty.
    bool GetFiles(std::vector<TorrentFile>& out) const;
    bool GetTrackers(std::vector<std::string>& out) const { return (out = m_vecTrackers, !out.empty()); }
    bool GetNodes(std::vector<TorrentNode>& out) const { return (out = m_vecNodes, !out.empty()); }
    bool GetUrlList(std::vector<std::string>& out) const { return (out = m_vecUrlList, !out.empty()); }

    // ceiling(total / piece length); 0 for a piece length that is not positive.
    int64_t PieceCount() const;
    // False, out untouched, unless "pieces" holds exactly 20 bytes per piece.
    bool GetPieceHashes(std::vector<std::string>& out) const;
    // 0 when the torrent can be downloaded: a positive piece length within
    // bounds and one digest per piece. BITTORRENT_INVALID_TORRENT_FILE
    // otherwise; ParseMetainfo refuses such a torrent, so a loaded one
    // always passes.
    int32_t CheckUsable() const;

private:
    // Per file 16 bytes and the path's characters in m_strPathText: a
    // vector of TorrentFile costs some 90 bytes a file before the path.
    struct FileEntry {
        int64_t m_nOffset;
        uint32_t m_nPathStart;
        uint32_t m_nPathSize;
    };

    bool Invalid();
    bool ReadTrackers(std::string_view list);
    void ReadNodes(std::string_view list);
    void ReadUrlList(std::string_view value);
    bool ReadFiles(std::string_view files);
    bool AddFile(size_t pathStart, int64_t length);
    bool PathsDistinct() const;

    std::string m_strInfoHash;
    std::string m_strInfoBytes;
    int64_t m_nTotalLength = 0;
    int64_t m_nPieceLength = 0;
    std::u16string m_strName;
    std::string m_strPieces;
    std::vector<std::string> m_vecTrackers;
    bool m_bPrivate = false;
    std::vector<FileEntry> m_vecFiles;
    std::u16string m_strPathText;  // every file's path, one after the other
    std::vector<TorrentNode> m_vecNodes;
    std::vector<std::string> m_vecUrlList;
};

inline size_t TorrentFileList::size() const { return m_metainfo.FileCount(); }

inline TorrentFile TorrentFileList::operator[](size_t index) const {
    return {std::u16string(m_metainfo.FilePath(index)), m_metainfo.FileLength(index)};
}

inline TorrentFile TorrentFileList::Iterator::operator*() const { return TorrentFileList(*m_pMetainfo)[m_nIndex]; }

}  // namespace quarvel
