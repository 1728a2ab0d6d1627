#include "bittorrent/torrent_file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "bittorrent/sha1.h"
#include "bittorrent/torrent_metainfo.h"
#include "text/text.h"
#include "url/download_file_name.h"

namespace quarvel {

namespace {

std::string EncodedString(std::string_view bytes) { return std::to_string(bytes.size()) + ":" + std::string(bytes); }

bool WriteAll(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

MetadataWriteResult WriteTorrentFromMetadata(const std::vector<std::string>& pieces, std::string_view infoHash,
                                             const std::vector<std::string>& trackers, const std::string& directory,
                                             const std::u16string& fileName, std::u16string& written) {
    std::string metadata;
    metadata.reserve(262144);
    for (const std::string& piece : pieces) metadata += piece;
    if (Sha1::Of(metadata) != infoHash) return kMetadataHashMismatch;

    // Keys in sorted order: "announce-list" before "info".
    std::string encoded = "d13:announce-listl";
    for (const std::string& tracker : trackers) encoded += EncodedString(tracker);
    encoded += "e4:info";
    encoded += metadata;
    encoded += "e";
    // Read back as any .torrent is: what the loader would refuse is not
    // written for the user to trip over later.
    TorrentMetainfo check;
    if (!check.ParseMetainfo(encoded) || check.InfoHash() != infoHash) return kMetadataInvalidTorrent;

    int folder = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return kMetadataWriteFailed;
    // A file of the name may be the user's, or a link someone planted:
    // created exclusively, a name already there is never written through.
    int fd = -1;
    std::u16string name;
    for (int n = 0; fd < 0 && n < DownloadFileName::kMaxNumbered; ++n) {
        name = NumberedFileName(n, fileName);
        fd = openat(folder, Utf16ToUtf8Path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        close(folder);
        return kMetadataWriteFailed;
    }
    bool ok = WriteAll(fd, encoded);
    if (close(fd) != 0) ok = false;
    // Half a file under the name would pass for the torrent; it is ours to remove.
    if (!ok) unlinkat(folder, Utf16ToUtf8Path(name).c_str(), 0);
    close(folder);
    if (!ok) return kMetadataWriteFailed;
    written = name;
    return kMetadataWritten;
}

}  // namespace quarvel
