#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

struct MagnetLink {
    std::string m_strInfoHash;  // 20 bytes; empty when the hash text did not decode
    std::string m_strDisplayName;
    std::vector<std::string> m_vecTrackers;
    std::vector<std::string> m_vecWebSeeds;
};

// "magnet:?xt=urn:btih:..." with 40 hex or 32 base32 digits. False unless
// the link has that prefix and an "xt" of that form.
bool ParseMagnetLink(std::string_view uri, MagnetLink& link);
// Begins with "magnet:?" in any letter case: a link for a magnet task.
bool IsMagnetUri(std::string_view uri);

// "%" and two hex digits become that byte; everything else is copied.
std::string DecodeMagnetValue(std::string_view text);

// The engine's file-name sanitiser: characters 1-31 and " * + , / : < > ? \ |
// become "_"; cut to 260 characters.
std::u16string SanitizeFileName(std::u16string_view name);

// The .torrent file name of a magnet task: the display name, or the info
// hash in hex, sanitised, with ".torrent" appended unless already there.
std::u16string MagnetTorrentFileName(const MagnetLink& link);

}  // namespace quarvel
