/*
 * Parses magnet links and names the .torrent file a magnet task writes. ParseMagnetLink walks the
 * parameters after the case-insensitive prefix, turning a 40-digit hex or 32-digit base32 info
 * hash into raw bytes and percent-decoding names, trackers and web seeds. MagnetTorrentFileName
 * takes the display name or the hex hash, passes it through SanitizeFileName and
 * SafePathComponent, and keeps it within a Linux name's byte limit.
 */
#include "bittorrent/magnet_link.h"

#include <cctype>
#include <cstdint>

#include "bittorrent/safe_path.h"
#include "bittorrent/sha1.h"
#include "text/text.h"
#include "core/content_hash.h"

namespace quarvel {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string DecodeHex(std::string_view text) {
    std::string out;
    // Reads digit pairs; any non-hex digit makes the whole result empty, and an odd last digit is
    // dropped. 40 digits give 20 bytes.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        int high = HexValue(text[i]), low = HexValue(text[i + 1]);
        if (high < 0 || low < 0) return {};
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

// RFC 4648 base32, either case; "=" padding accepted; the digit 1 is read
// as the letter I, as some link makers write it.
std::string DecodeBase32(std::string_view text) {
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        int value;
        char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (upper == '1') upper = 'I';
        if (upper >= 'A' && upper <= 'Z')
            value = upper - 'A';
        else if (upper >= '2' && upper <= '7')
            value = upper - '2' + 26;
        else
            return {};
        // Each digit adds 5 bits and a byte leaves once 8 are held, so only the low 12 bits are
        // ever read and the bits shifted out of the buffer never matter. 32 digits give 160 bits,
        // 20 bytes.
        buffer = (buffer << 5) | static_cast<uint32_t>(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    // Anything but exactly 20 bytes, such as from padding that stopped the loop early, counts as
    // undecodable.
    return out.size() == 20 ? out : std::string();
}

bool IsNumberedTracker(std::string_view key) {
    // Matches "tr." plus at least one digit, such as tr.1 or tr.12; a bare "tr." fails the size
    // check.
    if (key.size() < 4 || key.substr(0, 3) != "tr.") return false;
    for (char c : key.substr(3))
        if (c < '0' || c > '9') return false;
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

}  // namespace

std::string DecodeMagnetValue(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must be hex and inside the text: "%2F" becomes "/", but "%2" at the end or
        // "%zz" is copied as written. A "+" stays a plus.
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool IsMagnetUri(std::string_view uri) { return StartsWithNoCase(uri, "magnet:?"); }

bool ParseMagnetLink(std::string_view uri, MagnetLink& link) {
    if (!StartsWithNoCase(uri, "magnet:?")) return false;
    MagnetLink result;
    bool found = false;
    std::string_view rest = uri.substr(8);
    while (true) {
        size_t amp = rest.find('&');
        std::string_view parameter = rest.substr(0, amp);
        size_t equals = parameter.find('=');
        std::string_view key = parameter.substr(0, equals);
        // A parameter without "=" gets an empty value and is then skipped.
        std::string_view value = equals == std::string_view::npos ? std::string_view() : parameter.substr(equals + 1);
        if (key == "xt") {
            if (value.substr(0, 9) == "urn:btih:") {
                std::string_view hash = value.substr(9);
                // Other lengths are ignored, and a later xt replaces an earlier one. A hash that
                // fails to decode still sets found, leaving m_strInfoHash empty.
                if (hash.size() == 40) {
                    result.m_strInfoHash = DecodeHex(hash);
                    found = true;
                } else if (hash.size() == 32) {
                    result.m_strInfoHash = DecodeBase32(hash);
                    found = true;
                }
            }
        } else if (!value.empty()) {
            if (key == "dn")
                result.m_strDisplayName = DecodeMagnetValue(value);
            else if (key == "tr" || IsNumberedTracker(key))
                result.m_vecTrackers.push_back(DecodeMagnetValue(value));
            else if (key == "ws")
                result.m_vecWebSeeds.push_back(DecodeMagnetValue(value));
        }
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    // Without a usable xt, the caller's link is left untouched.
    if (!found) return false;
    link = std::move(result);
    return true;
}

std::u16string SanitizeFileName(std::u16string_view name) {
    static const std::u16string_view kReplaced = u"\"*+,/:<>?\\|";
    std::u16string out(name.substr(0, 260));
    for (char16_t& c : out)
        if ((c >= 1 && c <= 31) || kReplaced.find(c) != std::u16string_view::npos) c = u'_';
    return out;
}

std::u16string MagnetTorrentFileName(const MagnetLink& link) {
    std::u16string name = link.m_strDisplayName.empty() ? Utf8ToUtf16(LowerHex(link.m_strInfoHash))
                                                        : Utf8ToUtf16(link.m_strDisplayName);
    name = SanitizeFileName(name);
    // The sanitiser keeps NUL and the dot names; neither may name a file.
    name = SafePathComponent(std::u16string_view(name));
    static const std::u16string_view kSuffix = u".torrent";
    bool suffixed =
        name.size() >= kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
    // A Linux file name holds at most 255 bytes of UTF-8; 260 characters
    // of another script would make the file impossible to write.
    const size_t room = 255 - kSuffix.size();
    // An existing .torrent suffix is removed here so it is not doubled and the trim works on the
    // stem alone.
    std::u16string stem = suffixed ? name.substr(0, name.size() - kSuffix.size()) : name;
    // Example: 260 characters taking 3 UTF-8 bytes each make 780 bytes. The stem is cut to 82
    // characters, 246 bytes, within the 247 left after the suffix.
    while (!stem.empty() && Utf16ToUtf8Path(stem).size() > room) {
        stem.pop_back();
        // Dropping one unit can leave the high half of a surrogate pair at the end; it is dropped
        // as well, so no lone surrogate reaches the UTF-8 conversion.
        if (!stem.empty() && stem.back() >= 0xD800 && stem.back() <= 0xDBFF) stem.pop_back();
    }
    return stem + std::u16string(kSuffix);
}

}  // namespace quarvel
