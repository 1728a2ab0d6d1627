// Magnet links and the .torrent file names made from them: a name must be
// one harmless file name that fits Linux, however the link is written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bittorrent/magnet_link.h"
#include "text/text.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view uri(reinterpret_cast<const char*>(data), size);
    quarvel::MagnetLink link;
    if (!quarvel::ParseMagnetLink(uri, link)) return 0;
    Check(link.m_strInfoHash.empty() || link.m_strInfoHash.size() == 20);
    for (const std::string& tracker : link.m_vecTrackers) Check(!tracker.empty());
    for (const std::string& seed : link.m_vecWebSeeds) Check(!seed.empty());
    std::u16string name = quarvel::MagnetTorrentFileName(link);
    std::string onDisk = quarvel::Utf16ToUtf8Path(name);
    Check(onDisk.size() <= 255 && onDisk.size() >= 8);
    Check(onDisk.compare(onDisk.size() - 8, 8, ".torrent") == 0);
    Check(onDisk.find('/') == std::string::npos && onDisk.find('\0') == std::string::npos);
    Check(onDisk != "." && onDisk != "..");
    // Decoding never grows the text.
    Check(quarvel::DecodeMagnetValue(uri).size() <= uri.size());
    return 0;
}
