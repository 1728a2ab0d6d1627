#pragma once
// A .torrent file as the creation dialog and the magnet hand-over see it,
// read through the engine's torrent-info calls. The object owns the
// torrent-info handle until a task takes it.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/engine_interface.h"

namespace pellago {

struct TorrentFileEntry {
    int m_nIndex = 0;  // the torrent's own file index
    std::u16string m_strPath;  // inside the torrent, components joined
    int64_t m_nSize = 0;
};

class TorrentContents {
public:
    // A file the engine cannot parse leaves no handle, no files, no name
    // and a size of -1.
    TorrentContents(EngineInterface& engine, std::u16string_view path);
    ~TorrentContents();
    TorrentContents(const TorrentContents&) = delete;
    TorrentContents& operator=(const TorrentContents&) = delete;

    bool IsLoaded() const { return m_hInfo != nullptr; }
    // Hands the handle to its new owner (the task); null when not loaded.
    QuarvelTorrentInfo TakeHandle();

    const std::u16string& Name() const { return m_strName; }
    int64_t TotalSize() const { return m_nTotalSize; }
    // Every file in torrent order, padding files included.
    const std::vector<TorrentFileEntry>& Files() const { return m_vecFiles; }
    std::deque<int64_t> FileSizes() const;
    // The files a person chooses from: padding files left out, indexes kept.
    std::vector<TorrentFileEntry> ListedFiles() const;
    std::set<int> ListedIndexes() const;
    // The name proposed for the task: the torrent's name without its
    // extension when the torrent holds fewer than two files, made a plain
    // file name (it comes from the file and becomes a folder entry).
    std::u16string ProposedName() const;

private:
    EngineInterface& m_engine;
    QuarvelTorrentInfo m_hInfo = nullptr;
    std::u16string m_strName;
    int64_t m_nTotalSize = -1;
    std::vector<TorrentFileEntry> m_vecFiles;
};

// Files that only align the next file to a piece ("_____padding_file_" in
// the path) are never shown and never selected.
bool IsPaddingFile(std::u16string_view path);

// A name that cannot leave the folder it is joined to: separators and NULs
// become "_", and "." or ".." becomes "_". An empty name stays empty.
std::u16string PlainFileName(std::u16string_view name);

// Copies a .torrent into the torrent folder under its own file name,
// replacing a file of that name. Returns the copy's path, or empty when
// the copy failed (the caller then uses the original).
std::u16string CopyTorrentIntoFolder(std::u16string_view source, const std::filesystem::path& folder);

}  // namespace pellago
