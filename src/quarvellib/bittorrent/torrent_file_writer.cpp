#include "bittorrent/torrent_file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "bittorrent/sha1.h"
#include "core/bencode.h"

namespace quarvel {

MetadataWriteResult WriteTorrentFromMetadata(const std::vector<std::string>& pieces, std::string_view infoHash,
                                             const std::vector<std::string>& trackers, const std::string& path) {
    std::string metadata;
    metadata.reserve(262144);
    for (const std::string& piece : pieces) metadata += piece;
    if (Sha1::Of(metadata) != infoHash) return kMetadataHashMismatch;

    auto info = std::make_unique<BencodeDictionary>();
    BencodeInput input(metadata);
    if (!info->Parse(input)) return kMetadataUnparsable;

    BencodeDictionary root;
    auto list = std::make_unique<BencodeList>();
    for (const std::string& tracker : trackers) list->Append(std::make_unique<BencodeString>(tracker));
    root.Set("announce-list", std::move(list));
    root.Set("info", std::move(info));
    std::string encoded;
    if (!root.Encode(encoded)) return kMetadataWriteFailed;

    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return kMetadataWriteFailed;
    size_t done = 0;
    while (done < encoded.size()) {
        ssize_t n = pwrite(fd, encoded.data() + done, encoded.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Cut what an older, longer file left behind, so the file is exactly
    // the torrent.
    bool ok = done == encoded.size() && ftruncate(fd, static_cast<off_t>(done)) == 0;
    if (close(fd) != 0) ok = false;
    return ok ? kMetadataWritten : kMetadataWriteFailed;
}

}  // namespace quarvel
