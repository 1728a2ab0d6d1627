#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/content_hash.h"

namespace quarvel {

// What one <file> of a Metalink (RFC 5854 .meta4, or the older 3.0
// .metalink) asks for, after every check: only what is safe to act on is
// kept.
struct MetalinkFile {
    // A relative path below the save folder ("name" or "sub/name"), UTF-8;
    // every component is one harmless name (SafePathComponent leaves it as
    // it is).
    std::string m_strName;
    int64_t m_nSize = -1;  // declared; -1 when the file states none
    // The strongest whole-file digest of a type we know; hashes of other
    // types are ignored.
    ExpectedChecksum m_checksum;
    // Piece digests, raw, each m_nPieceLength bytes of the file (the last
    // one shorter). Only kept when the size is known and the count fits it.
    HashAlgorithm m_nPieceAlgorithm = HashAlgorithm::kNone;
    int64_t m_nPieceLength = 0;
    std::vector<std::string> m_vecPieceDigests;
    // http, https and ftp mirrors, best first: a preferred location, then
    // priority, then document order. Any other scheme is dropped.
    std::vector<std::string> m_vecUrls;
    // Torrent files (metaurl of type torrent, or 3.0's url type="bittorrent"),
    // best first, http/https/ftp only.
    std::vector<std::string> m_vecTorrents;
};

struct Metalink {
    std::vector<MetalinkFile> m_vecFiles;
};

// Limits on what is read at all.
constexpr size_t kMetalinkMaxBytes = 4 * 1024 * 1024;
constexpr size_t kMetalinkMaxFiles = 10000;

// Reads a Metalink document. `locations` are the country codes the user
// prefers (lower case, e.g. {"de", "fr"}); mirrors there come first.
// 0, or kErrorMetalinkTooLarge, kErrorMetalinkTooManyFiles,
// kErrorMetalinkInvalid (not XML, a DTD or entity, not a Metalink, a value
// that does not parse), kErrorMetalinkUnsafeName (a name that would leave
// the save folder) or kErrorMetalinkNoSource (a file without one mirror or
// torrent we may fetch); `detail` then says what and where, for a person.
int32_t ParseMetalink(std::string_view document, const std::vector<std::string>& locations, Metalink& out,
                      std::string& detail);

// Reads the file at `path` (no more than kMetalinkMaxBytes + 1 bytes of
// it) and parses it; an unreadable file answers its errno.
int32_t LoadMetalink(const std::string& path, const std::vector<std::string>& locations, Metalink& out,
                     std::string& detail);

// Whether a name is one of a Metalink's (".meta4", ".metalink", any case).
bool HasMetalinkSuffix(std::string_view name);

}  // namespace quarvel
