/*
 * Decides whether a text starts with one of the download-link prefixes. Only the text's ASCII
 * capitals are lowered, so the prefixes must stay lower case.
 */
#include "browser/link_schemes.h"

namespace pellago {

bool IsDownloadLinkText(std::string_view text) {
    for (std::string_view prefix : kDownloadLinkPrefixes) {
        if (text.size() < prefix.size()) continue;
        bool same = true;
        for (size_t i = 0; i < prefix.size() && same; ++i) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == prefix[i];
        }
        if (same) return true;
    }
    return false;
}

}  // namespace pellago
