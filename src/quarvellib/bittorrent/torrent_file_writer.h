#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

enum MetadataWriteResult {
    kMetadataWritten = 0,
    kMetadataHashMismatch = 1,  // discard the pieces and fetch again
    kMetadataUnparsable = 2,    // likewise
    kMetadataWriteFailed = 3,   // the task fails with WRITE_FILE_FAILED
};

// A magnet task's last step: joins the metadata pieces, checks them against
// the info hash and writes {"announce-list": [trackers...], "info": ...} to
// `path` (UTF-8). An existing file there is overwritten and cut to the new
// length; a symbolic link in its place is refused.
MetadataWriteResult WriteTorrentFromMetadata(const std::vector<std::string>& pieces, std::string_view infoHash,
                                             const std::vector<std::string>& trackers, const std::string& path);

}  // namespace quarvel
