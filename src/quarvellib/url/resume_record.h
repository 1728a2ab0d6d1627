#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/url_data_source.h"

namespace quarvel {

// What survives a stop of a URL download, as the bencoded list
// l <size> <range support> <primary source> <path> <bitfield> <mirrors> e.
// The path is the raw UTF-16LE bytes of the temporary file's path.
struct ResumeRecord {
    int64_t m_nTotalSize = -1;
    int32_t m_nRangeSupport = 2;
    UrlDataSource m_primary;
    std::u16string m_strPath;
    std::string m_strBitfield;  // the serialised piece state; empty while the size is unknown
    std::vector<UrlDataSource> m_mirrors;

    std::string Serialize() const;
    // False for anything malformed; values after the mirrors are skipped.
    bool Parse(std::string_view data);
};

}  // namespace quarvel
