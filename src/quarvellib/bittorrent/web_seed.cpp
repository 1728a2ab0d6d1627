/*
 * Builds a web seed's record from the torrent's metadata and maps torrent offsets to the file and
 * URL to fetch. The constructor lays the files end to end with their starting offsets. FileAt
 * searches those offsets, and FileUrl joins the base, the encoded torrent name while the
 * name-folder layout holds, and each encoded path component. FallBackToPlainLayout drops the name
 * folder at most once, and only before a layout is confirmed.
 */
#include "bittorrent/web_seed.h"

#include <algorithm>

#include "bittorrent/sha1.h"
#include "bittorrent/torrent_metainfo.h"
#include "text/text.h"

namespace quarvel {

int32_t WebSeedSource::TypeOfUrl(const std::string& url) {
    size_t colon = url.find("://");
    if (colon == std::string::npos) return kSourceNone;
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (scheme == "http") return kSourceHttpSeed;
    if (scheme == "https") return kSourceHttpsSeed;
    if (scheme == "ftp") return kSourceFtpSeed;
    if (scheme == "httpu") return kSourceHttpuSeed;
    return kSourceNone;
}

WebSeedSource::WebSeedSource(const std::string& url, const TorrentMetainfo& metainfo)
    : SourceRecord(kSourceNone), m_strUrl(url), m_nTotal(metainfo.TotalLength()) {
    m_strText = Sha1::Of(url);
    // Web seeds are retried by their connection on their own schedule:
    // the delay doubles with each failure in a row (WebSeedConnection), and
    // only refusals count toward the limit.
    m_nAttemptLimit = 5;
    m_nRetryDelayMs = 1000;
    const auto& files = metainfo.Files();
    // A single-file seed keeps one entry with an empty path that covers the whole torrent from
    // offset 0.
    if (files.size() < 2) {
        m_nType = TypeOfUrl(url);
        m_vecFiles.push_back({"", m_nTotal, 0});
        return;
    }
    m_nType = kSourceMultiFileSeed;
    m_strName = Utf16ToUtf8Path(metainfo.Name());
    // The name folder is used only when the base ends in "/" and the name is not empty.
    m_bNameFolder = !url.empty() && url.back() == '/' && !m_strName.empty();
    int64_t start = 0;
    for (const TorrentFile& file : files) {
        std::u16string path = file.m_strPath;
        // "\docs\a.txt" becomes "docs/a.txt"; only one leading slash is removed.
        std::replace(path.begin(), path.end(), u'\\', u'/');
        if (!path.empty() && path.front() == u'/') path.erase(0, 1);
        m_vecFiles.push_back({Utf16ToUtf8Path(path), file.m_nLength, start});
        // Lengths 10, 0 and 5 give starts 0, 10 and 10.
        start += file.m_nLength;
    }
}

size_t WebSeedSource::FileAt(int64_t offset) const {
    // The last file starting at or before the offset that is not empty.
    auto it = std::upper_bound(m_vecFiles.begin(), m_vecFiles.end(), offset,
                               [](int64_t o, const WebSeedFile& f) { return o < f.m_nStart; });
    // With starts 0, 10 and 10, offset 10 lands on the last file starting there, so the empty file
    // is passed over. An offset before the first start gives 0.
    size_t index = it == m_vecFiles.begin() ? 0 : static_cast<size_t>(it - m_vecFiles.begin() - 1);
    while (index + 1 < m_vecFiles.size() && offset >= m_vecFiles[index].m_nStart + m_vecFiles[index].m_nLength)
        ++index;
    return index;
}

std::string WebSeedSource::EncodeComponent(std::string_view component) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(component.size());
    for (char c : component) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            // High nibble, then low nibble: a space (0x20) becomes "%20".
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

std::string WebSeedSource::FileUrl(size_t file) const {
    if (m_nType != kSourceMultiFileSeed) return m_strUrl;
    std::string url = m_strUrl;
    if (url.empty() || url.back() != '/') url += '/';
    // The name as one component: a "/" in it adds no folder.
    if (m_bNameFolder) url += EncodeComponent(m_strName) + '/';
    std::string_view path = m_vecFiles[file].m_strPath;
    // The loop runs at least once, so an empty path still adds one empty component. "a/b c" gives
    // "a/b%20c".
    for (bool first = true; !path.empty() || first; first = false) {
        size_t slash = path.find('/');
        if (!first) url += '/';
        url += EncodeComponent(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return url;
}

bool WebSeedSource::FallBackToPlainLayout() {
    // The fallback sets the layout as confirmed, so later calls return false.
    if (!m_bNameFolder || m_bLayoutConfirmed) return false;
    m_bNameFolder = false;
    m_bLayoutConfirmed = true;
    return true;
}

}  // namespace quarvel
