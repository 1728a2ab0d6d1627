/*
 * Turns a Metalink document, in the RFC 5854 namespace or the older 3.0 one, into a Metalink whose
 * files have passed every check. LoadMetalink reads a regular file and hands the bytes to
 * ParseMetalink. ParseMetalink makes libxml2 stop at any document type declaration, rejects XML
 * that is not well-formed, and passes the root element to a Reader. Reader::Read gathers the file
 * elements. ReadFile checks each name, walks its size, mirror, hash and pieces children, and
 * orders the mirrors it keeps. Every failure writes the caller's detail string and returns an
 * error code, leaving the output untouched.
 */
#include "metalink/metalink.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>

#include "bittorrent/safe_path.h"
#include "core/error_codes.h"
#include "text/text.h"

namespace quarvel {

namespace {

// Compared with the namespace href of each element; the element's prefix plays no part.
constexpr const char* kNamespace4 = "urn:ietf:params:xml:ns:metalink";
constexpr const char* kNamespace3 = "http://www.metalinker.org/";
// RFC 5854: a mirror without a priority comes after every one with one.
constexpr int64_t kLowestPriority = 999999;
// Piece digests past this many are not a real file's (4 MiB of text holds fewer).
constexpr size_t kMaxPieces = 1 << 20;

// One mirror or torrent before ordering; m_nOrder is its position in the whole document, used only
// to break ties.
struct Candidate {
    std::string m_strUrl;
    bool m_bPreferred = false;
    int64_t m_nPriority = kLowestPriority;
    size_t m_nOrder = 0;
};

// m_nDropped counts URLs refused for their scheme, a control byte or a space; it only appears in
// the no-source message.
struct FileDraft {
    MetalinkFile m_file;
    std::vector<Candidate> m_urls;
    std::vector<Candidate> m_torrents;
    int m_nDropped = 0;
};

// Holds references to the caller's locations and detail string, so it must not outlive them;
// m_nOrder keeps counting across files.
class Reader {
public:
    Reader(const std::vector<std::string>& locations, std::string& detail) : m_locations(locations), m_detail(detail) {}

    int32_t Read(xmlNode* root, Metalink& out);

private:
    int32_t ReadFile(xmlNode* file, bool version3, MetalinkFile& out);
    int32_t ReadHash(xmlNode* hash, FileDraft& draft, HashAlgorithm& best);
    int32_t ReadPieces(xmlNode* pieces, FileDraft& draft);
    void AddUrl(xmlNode* url, bool version3, FileDraft& draft);
    // Lets every check fail in one line with the detail and kErrorMetalinkInvalid.
    int32_t Invalid(const std::string& what) {
        m_detail = what;
        return kErrorMetalinkInvalid;
    }

    const std::vector<std::string>& m_locations;
    std::string& m_detail;
    size_t m_nOrder = 0;
    std::string m_strFile;  // the name of the file being read, for messages
};

bool Named(const xmlNode* node, const char* name, const char* ns) {
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0 && node->ns != nullptr &&
           xmlStrcmp(node->ns->href, BAD_CAST ns) == 0;
}

// The element's text. Entity references never reach here (a document with
// a DTD is refused before), so this is the literal text and CDATA only.
std::string TextOf(const xmlNode* node) {
    // Only direct text and CDATA children are joined; text inside nested elements is skipped, and
    // the result is trimmed.
    std::string text;
    for (const xmlNode* child = node->children; child != nullptr; child = child->next)
        if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content != nullptr)
            text += reinterpret_cast<const char*>(child->content);
    return std::string(TrimWhitespace(text));
}

// Only attributes without a namespace are found; when absent, value is left as it was.
bool Attribute(const xmlNode* node, const char* name, std::string& value) {
    xmlChar* raw = xmlGetNoNsProp(node, BAD_CAST name);
    if (raw == nullptr) return false;
    value = reinterpret_cast<const char*>(raw);
    xmlFree(raw);
    return true;
}

// The whole trimmed text must be decimal: "12 " gives 12, while "12a", "+5" and values too large
// for int64 fail. from_chars accepts "-3", so the last test turns negatives away.
bool ParseInt(std::string_view text, int64_t& value) {
    text = TrimWhitespace(text);
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= 0;
}

// "sha-256" (RFC 5854, IANA names) or "sha256" (Metalink 3.0).
HashAlgorithm AlgorithmOf(std::string_view type) {
    // The IANA name is tried first, then an ASCII-lowercased 3.0 name, so "SHA256" gives kSha256.
    HashAlgorithm algorithm = HashAlgorithmFromName(type);
    if (algorithm != HashAlgorithm::kNone) return algorithm;
    std::string lower;
    for (char c : type) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "sha1") return HashAlgorithm::kSha1;
    if (lower == "sha256") return HashAlgorithm::kSha256;
    if (lower == "sha512") return HashAlgorithm::kSha512;
    return HashAlgorithm::kNone;
}

// Stronger digests rank higher; the enum lists them weakest first.
int Strength(HashAlgorithm algorithm) { return static_cast<int>(algorithm); }

// size is the digest length in bytes, so a 32-byte digest needs exactly 64 hex digits. Any other
// character fails, and on failure raw may hold part of the bytes.
bool DecodeHex(std::string_view hex, size_t size, std::string& raw) {
    hex = TrimWhitespace(hex);
    if (hex.size() != size * 2) return false;
    raw.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int value = 0;
        for (size_t j = i; j < i + 2; ++j) {
            char c = hex[j];
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (digit < 0) return false;
            value = value * 16 + digit;
        }
        raw += static_cast<char>(value);
    }
    return true;
}

// The schemes a mirror may have: the ones a URL task fetches over the
// network. file:, data:, javascript: and the rest are never fetched.
bool IsNetworkUrl(std::string_view url) {
    static constexpr std::string_view kSchemes[] = {"http://", "https://", "ftp://"};
    for (std::string_view scheme : kSchemes) {
        if (url.size() <= scheme.size()) continue;
        bool same = true;
        for (size_t i = 0; i < scheme.size() && same; ++i) {
            char c = url[i];
            same = (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) == scheme[i];
        }
        if (same) return true;
    }
    return false;
}

// Bytes below 0x20 and DEL count; bytes of 0x80 and above are left to the UTF-8 check.
bool HasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A name as a relative path whose every component is a harmless name: no
// "..", ".", empty component, absolute path, backslash or control byte.
bool SafeName(std::string_view name) {
    // Whole-name checks first: at most 4096 bytes, no leading slash, valid UTF-8, no control byte
    // and no backslash.
    if (name.empty() || name.size() > 4096 || name.front() == '/' || !IsValidUtf8(name) || HasControl(name) ||
        name.find('\\') != std::string_view::npos)
        return false;
    size_t start = 0;
    // The loop runs while start equals the size too, so "a/" and "a//b" both hand an empty
    // component to the test. A component is accepted only when it has at most 255 bytes and
    // SafePathComponent returns it unchanged.
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) slash = name.size();
        std::string_view component = name.substr(start, slash - start);
        if (component.size() > 255 || SafePathComponent(component) != component) return false;
        start = slash + 1;
    }
    return true;
}

int32_t Reader::Read(xmlNode* root, Metalink& out) {
    bool version3 = false;
    // A root in neither namespace is not a Metalink.
    if (Named(root, "metalink", kNamespace3))
        version3 = true;
    else if (!Named(root, "metalink", kNamespace4))
        return Invalid("the document is not a Metalink (root element metalink in its namespace)");
    std::vector<xmlNode*> files;
    // Appends to one shared list and reports false once it passes the limit. In 3.0 the files sit
    // in one or more <files> elements, all counted together; in 4 they are direct children of the
    // root.
    auto collect = [&](xmlNode* parent) {
        for (xmlNode* node = parent->children; node != nullptr; node = node->next)
            if (Named(node, "file", version3 ? kNamespace3 : kNamespace4)) files.push_back(node);
        return files.size() <= kMetalinkMaxFiles;
    };
    bool within = true;
    if (version3) {
        for (xmlNode* node = root->children; node != nullptr && within; node = node->next)
            if (Named(node, "files", kNamespace3)) within = collect(node);
    } else {
        within = collect(root);
    }
    if (!within) {
        m_detail = "more than " + std::to_string(kMetalinkMaxFiles) + " files";
        return kErrorMetalinkTooManyFiles;
    }
    if (files.empty()) return Invalid("the Metalink lists no file");
    Metalink result;
    // The first failing file aborts the whole parse. Names are compared byte for byte, so "A" and
    // "a" both pass.
    for (xmlNode* file : files) {
        MetalinkFile entry;
        if (int32_t error = ReadFile(file, version3, entry)) return error;
        for (const MetalinkFile& other : result.m_vecFiles)
            if (other.m_strName == entry.m_strName) return Invalid("the file \"" + entry.m_strName + "\" is listed twice");
        result.m_vecFiles.push_back(std::move(entry));
    }
    // out changes only when every file was read.
    out = std::move(result);
    return 0;
}

int32_t Reader::ReadFile(xmlNode* file, bool version3, MetalinkFile& out) {
    const char* ns = version3 ? kNamespace3 : kNamespace4;
    FileDraft draft;
    if (!Attribute(file, "name", draft.m_file.m_strName)) return Invalid("a file without a name");
    // Set before the safety check so that messages name the file. An unprintable name is echoed as
    // "?".
    m_strFile = draft.m_file.m_strName;
    if (!SafeName(draft.m_file.m_strName)) {
        m_detail = "the name \"" + (IsValidUtf8(m_strFile) && !HasControl(m_strFile) ? m_strFile : std::string("?")) +
                   "\" would leave the save folder or is not a file name";
        return kErrorMetalinkUnsafeName;
    }
    HashAlgorithm best = HashAlgorithm::kNone;
    std::vector<xmlNode*> pieces;
    // Used for 3.0's verification element: hashes are read at once, pieces only noted.
    auto readHashes = [&](xmlNode* parent) -> int32_t {
        for (xmlNode* node = parent->children; node != nullptr; node = node->next) {
            if (Named(node, "hash", ns)) {
                if (int32_t error = ReadHash(node, draft, best)) return error;
            } else if (Named(node, "pieces", ns)) {
                pieces.push_back(node);
            }
        }
        return 0;
    };
    // Children are taken in document order and unknown elements ignored; a later size replaces an
    // earlier one. metaurl is read only in version 4.
    for (xmlNode* node = file->children; node != nullptr; node = node->next) {
        if (Named(node, "size", ns)) {
            if (!ParseInt(TextOf(node), draft.m_file.m_nSize)) return Invalid("the size of \"" + m_strFile + "\" is not a number");
        } else if (Named(node, "url", ns) || (!version3 && Named(node, "metaurl", ns))) {
            AddUrl(node, version3, draft);
        } else if (version3 && Named(node, "resources", ns)) {
            for (xmlNode* url = node->children; url != nullptr; url = url->next)
                if (Named(url, "url", ns)) AddUrl(url, version3, draft);
        } else if (version3 && Named(node, "verification", ns)) {
            if (int32_t error = readHashes(node)) return error;
        } else if (!version3 && (Named(node, "hash", ns) || Named(node, "pieces", ns))) {
            if (Named(node, "hash", ns)) {
                if (int32_t error = ReadHash(node, draft, best)) return error;
            } else {
                pieces.push_back(node);
            }
        }
    }
    // Pieces wait until every child has been seen, because their count is checked against a size
    // that may come after them.
    for (xmlNode* node : pieces)
        if (int32_t error = ReadPieces(node, draft)) return error;
    // Without a known size no piece list is kept. With an empty list, the algorithm and length are
    // reset so they never describe nothing.
    if (draft.m_file.m_nSize < 0) draft.m_file.m_vecPieceDigests.clear();
    if (draft.m_file.m_vecPieceDigests.empty()) {
        draft.m_file.m_nPieceAlgorithm = HashAlgorithm::kNone;
        draft.m_file.m_nPieceLength = 0;
    }
    // Preferred locations first, then lower priority numbers, then document order. Duplicates are
    // dropped after sorting, so a URL keeps its best place. For example, A (priority 2), B
    // (preferred, priority 5) and C (priority 2, later) come out B, A, C.
    auto order = [](std::vector<Candidate>& list, std::vector<std::string>& into) {
        std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
            if (a.m_bPreferred != b.m_bPreferred) return a.m_bPreferred;
            if (a.m_nPriority != b.m_nPriority) return a.m_nPriority < b.m_nPriority;
            return a.m_nOrder < b.m_nOrder;
        });
        for (Candidate& candidate : list)
            if (std::find(into.begin(), into.end(), candidate.m_strUrl) == into.end())
                into.push_back(std::move(candidate.m_strUrl));
    };
    order(draft.m_urls, draft.m_file.m_vecUrls);
    order(draft.m_torrents, draft.m_file.m_vecTorrents);
    // A file must have at least one mirror or torrent that survived the filter.
    if (draft.m_file.m_vecUrls.empty() && draft.m_file.m_vecTorrents.empty()) {
        m_detail = "\"" + m_strFile + "\" has no http, https or ftp source";
        if (draft.m_nDropped > 0) m_detail += " (" + std::to_string(draft.m_nDropped) + " of another scheme dropped)";
        return kErrorMetalinkNoSource;
    }
    out = std::move(draft.m_file);
    return 0;
}

// An unknown or missing type is ignored. A known type whose text is not a digest of the right
// length is invalid. Among equal strengths the first one stays, because the test is strict.
int32_t Reader::ReadHash(xmlNode* hash, FileDraft& draft, HashAlgorithm& best) {
    std::string type;
    Attribute(hash, "type", type);
    HashAlgorithm algorithm = AlgorithmOf(type);
    if (algorithm == HashAlgorithm::kNone) return 0;  // a type we do not know says nothing to us
    ExpectedChecksum checksum;
    checksum.m_nAlgorithm = algorithm;
    if (!DecodeHex(TextOf(hash), DigestSize(algorithm), checksum.m_strDigest))
        return Invalid("the " + std::string(HashAlgorithmName(algorithm)) + " hash of \"" + m_strFile + "\" is not one");
    if (Strength(algorithm) > Strength(best)) {
        best = algorithm;
        draft.m_file.m_checksum = checksum;
    }
    return 0;
}

int32_t Reader::ReadPieces(xmlNode* pieces, FileDraft& draft) {
    std::string type, lengthText;
    Attribute(pieces, "type", type);
    HashAlgorithm algorithm = AlgorithmOf(type);
    // A list no stronger than one already kept is skipped before its length is looked at.
    // Otherwise the length must be a positive integer.
    if (algorithm == HashAlgorithm::kNone || Strength(algorithm) <= Strength(draft.m_file.m_nPieceAlgorithm)) return 0;
    int64_t length = 0;
    if (!Attribute(pieces, "length", lengthText) || !ParseInt(lengthText, length) || length <= 0)
        return Invalid("the pieces of \"" + m_strFile + "\" have no valid length");
    std::vector<std::string> digests;
    for (xmlNode* node = pieces->children; node != nullptr; node = node->next) {
        // Child hashes match by local name only; their namespace is not checked.
        if (node->type != XML_ELEMENT_NODE || xmlStrcmp(node->name, BAD_CAST "hash") != 0) continue;
        if (digests.size() >= kMaxPieces) return Invalid("too many pieces in \"" + m_strFile + "\"");
        std::string raw;
        if (!DecodeHex(TextOf(node), DigestSize(algorithm), raw))
            return Invalid("a piece hash of \"" + m_strFile + "\" is not one");
        digests.push_back(std::move(raw));
    }
    // Piece hashes that do not cover the declared size exactly are of no use.
    int64_t size = draft.m_file.m_nSize;
    // The count must equal the size divided by the length, rounded up: size 10 with length 4 needs
    // 3 digests. A mismatch or a zero size drops the list without an error.
    if (size < 0 || static_cast<int64_t>(digests.size()) != (size + length - 1) / length || size == 0) return 0;
    draft.m_file.m_nPieceAlgorithm = algorithm;
    draft.m_file.m_nPieceLength = length;
    draft.m_file.m_vecPieceDigests = std::move(digests);
    return 0;
}

void Reader::AddUrl(xmlNode* url, bool version3, FileDraft& draft) {
    Candidate candidate;
    // The order counter advances for every URL, including ones dropped later.
    candidate.m_strUrl = TextOf(url);
    candidate.m_nOrder = m_nOrder++;
    bool torrent = false;
    std::string value;
    if (version3) {
        if (Attribute(url, "type", value)) torrent = value == "bittorrent";
        int64_t preference = 0;
        // 3.0: preference 100 is the best, 1 the worst.
        if (Attribute(url, "preference", value) && ParseInt(value, preference) && preference <= 100)
            candidate.m_nPriority = 101 - preference;
    } else {
        // A metaurl of any other mediatype is skipped without being counted as dropped.
        if (xmlStrcmp(url->name, BAD_CAST "metaurl") == 0) {
            if (!Attribute(url, "mediatype", value) || value != "torrent") return;  // not one we read
            torrent = true;
        }
        int64_t priority = 0;
        // Priorities outside 1 to 999999 leave the default, which sorts last.
        if (Attribute(url, "priority", value) && ParseInt(value, priority) && priority >= 1 && priority <= kLowestPriority)
            candidate.m_nPriority = priority;
    }
    // The location is ASCII-lowercased and then matched exactly against the caller's list, which
    // is expected in lower case.
    if (Attribute(url, "location", value)) {
        for (char& c : value) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        candidate.m_bPreferred = std::find(m_locations.begin(), m_locations.end(), value) != m_locations.end();
    }
    // Only http, https and ftp URLs without control bytes or spaces are kept.
    if (!IsNetworkUrl(candidate.m_strUrl) || HasControl(candidate.m_strUrl) || candidate.m_strUrl.find(' ') != std::string::npos) {
        draft.m_nDropped++;
        return;
    }
    (torrent ? draft.m_torrents : draft.m_urls).push_back(std::move(candidate));
}

// A document type declaration is where entities live: internal ones grow
// into billions of bytes, external ones name local files. A Metalink needs
// none, so the parse stops at the first sign of one.
thread_local bool t_bRefused = false;

// context is the parser context libxml2 passes to SAX callbacks. The flag lets ParseMetalink tell
// a refusal from a syntax error.
void RefuseSubset(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    t_bRefused = true;
    xmlStopParser(static_cast<xmlParserCtxtPtr>(context));
}

// An entity declaration is refused the same way as a subset.
void RefuseEntity(void* context, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
    RefuseSubset(context, nullptr, nullptr, nullptr);
}

// Deleters so the document and the parser context are freed on every return path.
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct ContextFree {
    void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

}  // namespace

int32_t ParseMetalink(std::string_view document, const std::vector<std::string>& locations, Metalink& out,
                      std::string& detail) {
    // Cleared first, so a message from an earlier call does not survive a success.
    detail.clear();
    // The size is checked before any parsing work.
    if (document.size() > kMetalinkMaxBytes) {
        detail = "larger than " + std::to_string(kMetalinkMaxBytes / (1024 * 1024)) + " MiB";
        return kErrorMetalinkTooLarge;
    }
    // xmlInitParser runs once per process, even when threads parse at the same time.
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
    std::unique_ptr<xmlParserCtxt, ContextFree> context(xmlNewParserCtxt());
    if (!context) return ENOMEM;
    // The flag is thread_local and outlives each call, so it must be reset before every parse.
    t_bRefused = false;
    // The refusing handlers go into this context's SAX table before any byte is read.
    context->sax->internalSubset = RefuseSubset;
    context->sax->externalSubset = RefuseSubset;
    context->sax->entityDecl = RefuseEntity;
    // No network, no entity substitution, no DTD loading, no huge-document
    // relaxation; libxml2's own messages are not printed.
    int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
    // The cast to int cannot truncate, because the size was held to 4 MiB above.
    std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadMemory(context.get(), document.data(),
                                                           static_cast<int>(document.size()), "metalink", nullptr,
                                                           options));
    // Checked before well-formedness, because a stopped parse also reads as broken and this
    // message is the precise one.
    if (t_bRefused) {
        detail = "a document type declaration (entities) is not accepted";
        return kErrorMetalinkInvalid;
    }
    if (!doc || !context->wellFormed) {
        const xmlError* error = xmlCtxtGetLastError(context.get());
        detail = "not well-formed XML";
        if (error != nullptr) detail += " (line " + std::to_string(error->line) + ")";
        return kErrorMetalinkInvalid;
    }
    // A second guard for a DTD that reached the tree without tripping a callback.
    if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
        detail = "a document type declaration (entities) is not accepted";
        return kErrorMetalinkInvalid;
    }
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr) {
        detail = "an empty document";
        return kErrorMetalinkInvalid;
    }
    // The Reader writes its own detail straight into the caller's string.
    return Reader(locations, detail).Read(root, out);
}

int32_t LoadMetalink(const std::string& path, const std::vector<std::string>& locations, Metalink& out,
                     std::string& detail) {
    detail.clear();
    // Non-blocking, so a FIFO put where a file was expected cannot hang the
    // open; only a regular file is read.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // An open failure returns its errno with no detail.
    if (fd < 0) return errno;
    struct stat info;
    // Anything but a regular file, such as a FIFO or a directory, gives kErrorReadFileFailed.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return kErrorReadFileFailed;
    }
    // One byte past the limit is enough to know it is over.
    std::string data;
    // The read stops once the buffer is full, so an oversized file yields limit + 1 bytes and
    // ParseMetalink reports it as too large.
    data.resize(kMetalinkMaxBytes + 1);
    size_t have = 0;
    while (have < data.size()) {
        ssize_t n = read(fd, data.data() + have, data.size() - have);
        // An interrupted read is retried; any other error closes the file and returns its errno.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            close(fd);
            return error;
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    close(fd);
    data.resize(have);
    return ParseMetalink(data, locations, out, detail);
}

// The ASCII comparison ignores case, so "X.META4" matches, and a bare ".meta4" matches as well.
bool HasMetalinkSuffix(std::string_view name) {
    auto endsWith = [&](std::string_view suffix) {
        if (name.size() < suffix.size()) return false;
        for (size_t i = 0; i < suffix.size(); ++i) {
            char c = name[name.size() - suffix.size() + i];
            if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != suffix[i]) return false;
        }
        return true;
    };
    return endsWith(".meta4") || endsWith(".metalink");
}

}  // namespace quarvel
