// .torrent files. Whatever parses must be usable (never loaded and then
// refused when its task starts), carry the hash of its info dictionary's
// bytes as they stand, describe files that stay inside the torrent's
// folder and add up to the total, and survive the piece arithmetic of
// storage.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bittorrent/file_progress.h"
#include "bittorrent/sha1.h"
#include "bittorrent/torrent_metainfo.h"
#include "core/bencode.h"
#include "core/piece_layout.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

// Multi-file paths begin with '/' and are split on '/'. Each component must be non-empty, not "."
// or "..", and free of NUL, and a single-file path must be one component. For example, "/a/b"
// passes, while "/a//b" aborts on its empty component.
void CheckPath(const std::u16string& path, bool multiFile) {
    Check(!path.empty());
    std::u16string_view rest = path;
    if (multiFile) {
        Check(rest.front() == u'/');
        rest.remove_prefix(1);
    }
    for (;;) {
        size_t slash = rest.find(u'/');
        std::u16string_view component = rest.substr(0, slash);
        Check(!component.empty() && component != u"." && component != u"..");
        Check(component.find(u'\0') == std::u16string_view::npos);
        Check(multiFile || slash == std::u16string_view::npos);
        if (slash == std::u16string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quarvel::TorrentMetainfo info;
    // Only input the parser accepts is checked. It must then also pass the check a starting task
    // makes.
    if (!info.ParseMetainfo(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    Check(info.CheckUsable() == 0);
    std::string_view infoBytes;
    bool multiFile = false;
    // Takes the info dictionary's raw bytes from the outer dictionary so the hash covers them
    // exactly as written. A "files" key inside them marks a multi-file torrent.
    quarvel::ForEachBencodeEntry(input, [&](std::string_view key, std::string_view value) {
        if (key == "info") infoBytes = value;
        return true;
    });
    quarvel::ForEachBencodeEntry(infoBytes, [&](std::string_view key, std::string_view) {
        multiFile = multiFile || key == "files";
        return true;
    });
    Check(info.InfoHash() == quarvel::Sha1::Of(infoBytes));
    int64_t total = 0;
    std::set<std::u16string> paths;
    std::vector<int64_t> lengths;
    for (const quarvel::TorrentFile& file : info.Files()) {
        Check(file.m_nLength >= 0);
        CheckPath(file.m_strPath, multiFile);
        // A repeated file path aborts here.
        Check(paths.insert(file.m_strPath).second);
        total += file.m_nLength;
        lengths.push_back(file.m_nLength);
    }
    // The summed lengths must equal the reported total and stay within the parser's cap.
    Check(total == info.TotalLength() && total <= quarvel::TorrentMetainfo::kMaxTotalLength);

    std::vector<std::string> hashes;
    Check(info.GetPieceHashes(hashes) && static_cast<int64_t>(hashes.size()) == info.PieceCount());
    // The piece arithmetic is built from the total and piece length, with selection {0} applied.
    // After every piece is added, each file must read as complete and file 0's completed bytes
    // must equal its length.
    quarvel::PieceLayout layout = quarvel::PieceLayout::ForTorrent(info.TotalLength(), info.PieceLength());
    quarvel::FileProgress progress(layout, lengths);
    progress.ApplySelection({0});
    for (int64_t piece = 0; piece < layout.PieceCount(); ++piece) progress.AddPiece(piece);
    for (size_t file = 0; file < lengths.size(); ++file) Check(progress.IsFileComplete(file));
    if (!lengths.empty()) Check(progress.CompletedBytes(0) == lengths[0]);
    return 0;
}
