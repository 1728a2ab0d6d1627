#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/url_data_source.h"

namespace quarvel {

// What survives a stop of a URL download, as the bencoded list
// l <size> <range support> <primary source> <path> <bitfield> <mirrors>
// [<checksum>] e. The path is the raw UTF-16LE bytes of the temporary
// file's path; the checksum, the digest the file is to be verified against
// ("sha-256=HEX"; empty: none), is missing from records written before it
// existed.
struct ResumeRecord {
    int64_t m_nTotalSize = -1;
    int32_t m_nRangeSupport = 2;
    UrlDataSource m_primary;
    std::u16string m_strPath;
    std::string m_strBitfield;  // the serialised piece state; empty while the size is unknown
    std::vector<UrlDataSource> m_mirrors;
    std::string m_strChecksum;

    std::string Serialize() const;
    // False for anything malformed (a checksum that is not TYPE=HEX too);
    // values after the checksum are skipped.
    bool Parse(std::string_view data);
    // Whether this record may continue a download of `url` into `directory`
    // (as given to the task). A record comes back from a file that anyone
    // may have written, so it must be for the same URL, its progress must
    // fit its size (nothing is sized after a number it merely claims), and
    // its temporary file must lie directly in the directory under a plain
    // name: a record never steers a download into another folder.
    bool BelongsTo(const std::string& url, const std::u16string& directory) const;
};

}  // namespace quarvel
