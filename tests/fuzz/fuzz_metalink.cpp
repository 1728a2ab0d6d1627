// The Metalink reader: any bytes either parse into files that are safe to
// act on (relative names inside the folder, network mirrors only, digests
// of their type's size) or are refused with one of the reader's codes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/error_codes.h"
#include "metalink/metalink.h"

namespace {

// Aborts on a false condition, so the fuzzer records the input as a crash.
void Check(bool condition) {
    if (!condition) std::abort();
}

bool NetworkScheme(const std::string& url) {
    std::string lower;
    for (char c : url.substr(0, 8)) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0 || lower.rfind("ftp://", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view document(reinterpret_cast<const char*>(data), size);
    quarvel::Metalink metalink;
    std::string detail;
    int32_t error = quarvel::ParseMetalink(document, {"de"}, metalink, detail);
    if (error != 0) {
        // A refused document must report a code inside the reader's own range, from
        // kErrorMetalinkTooLarge to kErrorMetalinkNoSource, leave no files behind and say why in
        // the detail text.
        Check(error >= quarvel::kErrorMetalinkTooLarge && error <= quarvel::kErrorMetalinkNoSource);
        Check(metalink.m_vecFiles.empty() && !detail.empty());
        return 0;
    }
    Check(!metalink.m_vecFiles.empty() && metalink.m_vecFiles.size() <= quarvel::kMetalinkMaxFiles);
    for (const quarvel::MetalinkFile& file : metalink.m_vecFiles) {
        const std::string& name = file.m_strName;
        Check(!name.empty() && name.front() != '/' && name.back() != '/');
        Check(name.find('\0') == std::string::npos && name.find('\\') == std::string::npos);
        // Wrapping the name in slashes lets one search catch a "." or ".." segment at the start,
        // middle or end: "a/../b" becomes "/a/../b/", which contains "/../".
        Check(("/" + name + "/").find("/../") == std::string::npos && ("/" + name + "/").find("/./") == std::string::npos);
        Check(!file.m_vecUrls.empty() || !file.m_vecTorrents.empty());
        for (const std::string& url : file.m_vecUrls) Check(NetworkScheme(url));
        for (const std::string& url : file.m_vecTorrents) Check(NetworkScheme(url));
        // The digest length is checked only when a checksum was set.
        Check(!file.m_checksum.IsSet() || file.m_checksum.m_strDigest.size() == quarvel::DigestSize(file.m_checksum.m_nAlgorithm));
        if (!file.m_vecPieceDigests.empty()) {
            Check(file.m_nSize > 0 && file.m_nPieceLength > 0);
            // The piece count must be the size divided by the piece length, rounded up: a size of
            // 10 with pieces of 4 gives (10 + 3) / 4 = 3.
            Check(static_cast<int64_t>(file.m_vecPieceDigests.size()) ==
                  (file.m_nSize + file.m_nPieceLength - 1) / file.m_nPieceLength);
            for (const std::string& digest : file.m_vecPieceDigests)
                Check(digest.size() == quarvel::DigestSize(file.m_nPieceAlgorithm));
        }
    }
    return 0;
}
