#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

enum MetadataWriteResult {
    kMetadataWritten = 0,
    kMetadataHashMismatch = 1,  // discard the pieces and fetch again
    // The metadata is the one the link names, but no torrent that could be
    // downloaded: fetching again would bring the same bytes, so the task
    // fails with BITTORRENT_INVALID_TORRENT_FILE.
    kMetadataInvalidTorrent = 2,
    kMetadataWriteFailed = 3,  // the task fails with WRITE_FILE_FAILED
};

// A magnet task's last step: joins the metadata pieces, checks them against
// the info hash and writes {"announce-list": [trackers...], "info": ...}
// with the metadata as its info dictionary byte for byte, so the file has
// the link's info hash whatever order its keys are in.
// The file is created new in `directory` (UTF-8; empty: the current
// folder) under `fileName`, or when that name is taken under the first
// free of "(1)fileName", "(2)fileName"... as downloads are; nothing in the
// folder is overwritten or followed. `written` is the name used.
MetadataWriteResult WriteTorrentFromMetadata(const std::vector<std::string>& pieces, std::string_view infoHash,
                                             const std::vector<std::string>& trackers, const std::string& directory,
                                             const std::u16string& fileName, std::u16string& written);

}  // namespace quarvel
