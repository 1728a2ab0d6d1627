#pragma once
// Which texts count as download links: those that begin with one of these,
// in any case, compared in this order.
#include <string_view>

namespace pellago {

inline constexpr std::string_view kDownloadLinkPrefixes[] = {"http://", "ftp://", "https://", "magnet:"};

// For UTF-8 (or any ASCII-compatible) text.
bool IsDownloadLinkText(std::string_view text);

}  // namespace pellago
