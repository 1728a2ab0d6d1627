#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bittorrent/source_record.h"

namespace quarvel {

class TorrentMetainfo;

// One file of a multi-file web seed: its path below the base URL ("/"
// separated, UTF-8, no leading slash) and length.
struct WebSeedFile {
    std::string m_strPath;
    int64_t m_nLength = 0;
    int64_t m_nStart = 0;  // offset of its first byte in the torrent
};

// A web seed: a URL that serves the torrent's content over HTTP, HTTPS or
// FTP. A single-file seed's URL is the file; a multi-file seed's URL is a
// base below which the files lie. Seeds are published two ways: below a
// base ending in "/" the usual one puts the torrent's folder (its name,
// then each file's path inside it, BEP 19); the other puts each file's path
// straight below the base. The first is tried first where it applies, and
// the seed keeps whichever layout the server turns out to have. The text
// is the SHA-1 digest of the URL.
class WebSeedSource : public SourceRecord {
public:
    // Built from the torrent's file list; with fewer than 2 files a
    // single-file seed typed by the URL's scheme (type 0 for a scheme no
    // connection speaks), else a multi-file seed (type 4).
    WebSeedSource(const std::string& url, const TorrentMetainfo& metainfo);

    std::string AddressText() const override { return m_strText; }
    std::string Key() const override { return m_strUrl; }
    bool MayConnect() const override { return m_vecConnections.empty(); }

    const std::string& Url() const { return m_strUrl; }
    int64_t TotalLength() const { return m_nTotal; }
    // The files laid end to end (one entry, the whole torrent, for a
    // single-file seed).
    const std::vector<WebSeedFile>& Files() const { return m_vecFiles; }
    // The file holding `offset` (files of length 0 hold nothing).
    size_t FileAt(int64_t offset) const;
    // The URL of file i: the URL itself for a single-file seed; else the
    // base, "/" unless it ends with one, the torrent's name and "/" while
    // the seed is taken to hold the torrent's folder, and the path, each
    // component percent-encoded.
    std::string FileUrl(size_t file) const;
    // Whether the files are asked for below the torrent's name.
    bool UsesNameFolder() const { return m_bNameFolder; }
    // A file was not found below the name while that layout was not yet
    // confirmed: the files are asked for straight below the base from now
    // on. False when there is nothing to fall back to.
    bool FallBackToPlainLayout();
    // A file was found: the layout in use stays.
    void ConfirmLayout() { m_bLayoutConfirmed = true; }

    // Every byte but unreserved ones (letters, digits, - . _ ~) as "%XX":
    // a name from a torrent cannot add a query, a fragment or a folder.
    static std::string EncodeComponent(std::string_view component);
    // The source type of a single-file seed with this URL.
    static int32_t TypeOfUrl(const std::string& url);

private:
    std::string m_strUrl;
    std::string m_strName;  // the torrent's name, UTF-8
    int64_t m_nTotal = 0;
    std::vector<WebSeedFile> m_vecFiles;
    bool m_bNameFolder = false;
    bool m_bLayoutConfirmed = false;
};

}  // namespace quarvel
