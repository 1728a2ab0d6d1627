/*
 * Saves a URL download's resume state as one bencoded list and reads it back. Each source becomes
 * an eight-item list whose headers are flattened into name/value pairs, and the file path is
 * stored as UTF-16 bytes, low byte first. Parse fills a local record and assigns it only when
 * every check passes. BelongsTo then decides whether a loaded record fits a given URL and download
 * directory.
 */
#include "url/resume_record.h"

#include <memory>

#include "core/bencode.h"
#include "core/bitfield.h"
#include "core/content_hash.h"
#include "core/piece_layout.h"
#include "url/download_file_name.h"

namespace quarvel {

namespace {

std::unique_ptr<BencodeValue> Str(const std::string& text) { return std::make_unique<BencodeString>(text); }

// The item order here is the positional layout ListToSource reads back by index, so the two must
// change together.
std::unique_ptr<BencodeList> SourceToList(const UrlDataSource& source) {
    auto list = std::make_unique<BencodeList>();
    list->Append(Str(source.m_strUrl));
    list->Append(Str(source.m_strUserName));
    list->Append(Str(source.m_strPassword));
    list->Append(std::make_unique<BencodeInteger>(source.m_nMethod));
    list->Append(Str(source.m_strPostData));
    list->Append(Str(source.m_strReferer));
    list->Append(Str(source.m_strCookie));
    auto headers = std::make_unique<BencodeList>();
    for (const auto& [name, value] : source.m_mapHeaders) {
        headers->Append(Str(name));
        headers->Append(Str(value));
    }
    list->Append(std::move(headers));
    return list;
}

// A null value counts as a mismatch instead of being dereferenced.
bool GetString(const BencodeValue* value, std::string& out) { return value && value->GetString(out); }

bool ListToSource(const BencodeValue* value, UrlDataSource& source) {
    if (value == nullptr || value->Type() != kBencodeList) return false;
    const auto& list = static_cast<const BencodeList&>(*value);
    // Fewer than eight items fails, and any items after the eighth are ignored.
    if (list.Size() < 8) return false;
    int64_t method = 0;
    if (!GetString(list.At(0), source.m_strUrl) || !GetString(list.At(1), source.m_strUserName) ||
        !GetString(list.At(2), source.m_strPassword) || !list.At(3)->GetInteger(method) ||
        !GetString(list.At(4), source.m_strPostData) || !GetString(list.At(5), source.m_strReferer) ||
        !GetString(list.At(6), source.m_strCookie))
        return false;
    source.m_nMethod = static_cast<int32_t>(method);
    const BencodeValue* headers = list.At(7);
    if (headers->Type() != kBencodeList) return false;
    const auto& items = static_cast<const BencodeList&>(*headers);
    // Headers alternate name and value, so an odd count cannot be a whole set of pairs.
    if (items.Size() % 2 != 0) return false;
    source.m_mapHeaders.clear();
    for (size_t i = 0; i < items.Size(); i += 2) {
        std::string name, text;
        if (!GetString(items.At(i), name) || !GetString(items.At(i + 1), text)) return false;
        // A repeated name keeps its last value, because operator[] overwrites.
        source.m_mapHeaders[name] = text;
    }
    return true;
}

// Each code unit becomes two bytes, low byte first. For example, u'A' (0x0041) becomes 0x41 then
// 0x00.
std::string PathBytes(const std::u16string& path) {
    std::string bytes;
    bytes.reserve(path.size() * 2);
    for (char16_t unit : path) {
        bytes += static_cast<char>(unit & 0xff);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

bool BytesToPath(const std::string& bytes, std::u16string& path) {
    // An odd byte count cannot hold whole code units.
    if (bytes.size() % 2 != 0) return false;
    path.clear();
    for (size_t i = 0; i < bytes.size(); i += 2)
        path += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
    return true;
}

}  // namespace

std::string ResumeRecord::Serialize() const {
    BencodeList record;
    // Parse reads these seven items by position, 0 to 6, in this order.
    record.Append(std::make_unique<BencodeInteger>(m_nTotalSize));
    record.Append(std::make_unique<BencodeInteger>(m_nRangeSupport));
    record.Append(SourceToList(m_primary));
    record.Append(Str(PathBytes(m_strPath)));
    record.Append(Str(m_strBitfield));
    auto mirrors = std::make_unique<BencodeList>();
    for (const UrlDataSource& mirror : m_mirrors) mirrors->Append(SourceToList(mirror));
    record.Append(std::move(mirrors));
    record.Append(Str(m_strChecksum));
    std::string out;
    record.Encode(out);
    return out;
}

bool ResumeRecord::Parse(std::string_view data) {
    BencodeInput input(data);
    std::unique_ptr<BencodeValue> value = ParseBencodeValue(input);
    if (!value || value->Type() != kBencodeList) return false;
    const auto& list = static_cast<const BencodeList&>(*value);
    // Six items are required. The checksum at index 6 is optional, so a six-item record still
    // parses.
    if (list.Size() < 6) return false;
    ResumeRecord record;
    int64_t support = 0;
    std::string path;
    if (!list.At(0)->GetInteger(record.m_nTotalSize) || !list.At(1)->GetInteger(support) ||
        !ListToSource(list.At(2), record.m_primary) || !GetString(list.At(3), path) ||
        !BytesToPath(path, record.m_strPath) || !GetString(list.At(4), record.m_strBitfield))
        return false;
    // Range support must be 0, 1 or 2. A total size of -1 is the lowest value accepted.
    if (support < 0 || support > 2 || record.m_nTotalSize < -1) return false;
    record.m_nRangeSupport = static_cast<int32_t>(support);
    const BencodeValue* mirrors = list.At(5);
    if (mirrors->Type() != kBencodeList) return false;
    for (const auto& item : static_cast<const BencodeList&>(*mirrors).Items()) {
        UrlDataSource mirror;
        if (!ListToSource(item.get(), mirror)) return false;
        record.m_mirrors.push_back(std::move(mirror));
    }
    if (list.Size() > 6) {
        ExpectedChecksum checksum;
        if (!GetString(list.At(6), record.m_strChecksum)) return false;
        // An empty checksum is accepted. A non-empty one must parse, but only as a check: the
        // parsed value is discarded and the text is kept.
        if (!record.m_strChecksum.empty() && !ExpectedChecksum::Parse(record.m_strChecksum, checksum)) return false;
    }
    *this = std::move(record);
    return true;
}

bool ResumeRecord::BelongsTo(const std::string& url, const std::u16string& directory) const {
    if (m_primary.m_strUrl != url) return false;
    // Without a known size no pieces can be laid out, so any stored bitfield makes the record
    // foreign.
    if (m_nTotalSize < 0) {
        if (!m_strBitfield.empty()) return false;
    } else {
        Bitfield have;
        // The bitfield must have exactly as many bits as the piece layout for the saved size.
        if (!have.Deserialize(m_strBitfield) || have.Size() != PieceLayout::ForUrl(m_nTotalSize).PieceCount())
            return false;
    }
    if (m_strPath.empty()) return true;  // no file was opened yet
    DownloadFileName own;
    own.SetDirectory(directory);
    const std::u16string& folder = own.Directory();
    std::u16string_view suffix = DownloadFileName::kTempSuffix;
    // The path must begin with the directory as DownloadFileName stores it and end in the temp
    // suffix, with at least one unit between them.
    if (m_strPath.size() <= folder.size() + suffix.size() || m_strPath.compare(0, folder.size(), folder) != 0 ||
        m_strPath.compare(m_strPath.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    std::u16string_view name(m_strPath);
    name = name.substr(folder.size(), name.size() - folder.size() - suffix.size());
    // The name between the directory and the suffix may not be "." or "..", and may not contain
    // '/' or a NUL.
    return name != u"." && name != u".." && name.find_first_of(std::u16string_view(u"/\0", 2)) == std::u16string_view::npos;
}

}  // namespace quarvel
