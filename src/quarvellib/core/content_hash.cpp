/*
 * Wraps OpenSSL EVP digests for checking downloads against expected checksums. One table maps each
 * HashAlgorithm to its IANA name, OpenSSL fetch name and digest size, and the name, size and
 * method lookups all search it. ContentHash feeds data into an EVP context, and Final resets the
 * context for reuse. ExpectedChecksum converts between "name=hex" text and raw digests.
 * HashFileRange pushes a file region through a ContentHash in 1 MiB preads, reporting progress and
 * checking the cancel flag before each read.
 */
#include "core/content_hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <new>

namespace quarvel {

namespace {

struct AlgorithmRow {
    HashAlgorithm m_nAlgorithm;
    const char* m_pName;   // IANA hash name
    const char* m_pFetch;  // OpenSSL's
    size_t m_nSize;
};

// Method's array fetches these rows by position 0 to 3, so a row added here also needs a matching
// fetch there.
constexpr AlgorithmRow kAlgorithms[] = {
    {HashAlgorithm::kMd5, "md5", "MD5", 16},
    {HashAlgorithm::kSha1, "sha-1", "SHA1", 20},
    {HashAlgorithm::kSha256, "sha-256", "SHA256", 32},
    {HashAlgorithm::kSha512, "sha-512", "SHA512", 64},
};

const AlgorithmRow* RowOf(HashAlgorithm algorithm) {
    for (const AlgorithmRow& row : kAlgorithms)
        if (row.m_nAlgorithm == algorithm) return &row;
    return nullptr;
}

// Fetched once per algorithm: an implicit fetch in every EVP_DigestInit
// costs a lookup each time.
const EVP_MD* Method(HashAlgorithm algorithm) {
    // This function-local static is initialised once, in a thread-safe way, on first use. A fetch
    // that fails stays null, and callers treat null as an unsupported algorithm.
    static const EVP_MD* methods[std::size(kAlgorithms)] = {
        EVP_MD_fetch(nullptr, kAlgorithms[0].m_pFetch, nullptr), EVP_MD_fetch(nullptr, kAlgorithms[1].m_pFetch, nullptr),
        EVP_MD_fetch(nullptr, kAlgorithms[2].m_pFetch, nullptr), EVP_MD_fetch(nullptr, kAlgorithms[3].m_pFetch, nullptr)};
    const AlgorithmRow* row = RowOf(algorithm);
    // The pointer difference is the row's index into methods. kNone has no row and yields null.
    return row == nullptr ? nullptr : methods[row - kAlgorithms];
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = LowerAscii(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Large enough that a read costs little next to hashing it, small enough
// that a cancel is heard at once.
constexpr size_t kReadSize = 1024 * 1024;

}  // namespace

HashAlgorithm HashAlgorithmFromName(std::string_view name) {
    for (const AlgorithmRow& row : kAlgorithms) {
        std::string_view own(row.m_pName);
        if (own.size() != name.size()) continue;
        bool same = true;
        // Only the input is lower-cased, because the table names are already lower case. "SHA-256"
        // therefore matches "sha-256".
        for (size_t i = 0; i < own.size() && same; ++i) same = LowerAscii(name[i]) == own[i];
        if (same) return row.m_nAlgorithm;
    }
    return HashAlgorithm::kNone;
}

const char* HashAlgorithmName(HashAlgorithm algorithm) {
    const AlgorithmRow* row = RowOf(algorithm);
    return row == nullptr ? "" : row->m_pName;
}

size_t DigestSize(HashAlgorithm algorithm) {
    const AlgorithmRow* row = RowOf(algorithm);
    return row == nullptr ? 0 : row->m_nSize;
}

std::string LowerHex(std::string_view bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

ContentHash::ContentHash(HashAlgorithm algorithm) : m_nAlgorithm(algorithm), m_pContext(EVP_MD_CTX_new()) {
    // Method is null for kNone. The context is freed before throwing, because a constructor that
    // throws never runs its destructor.
    if (m_pContext == nullptr || Method(algorithm) == nullptr) {
        EVP_MD_CTX_free(m_pContext);
        throw std::bad_alloc();
    }
    EVP_DigestInit_ex(m_pContext, Method(algorithm), nullptr);
}

ContentHash::~ContentHash() { EVP_MD_CTX_free(m_pContext); }

void ContentHash::Update(const void* data, size_t length) {
    // Zero-length updates are skipped, so data may be null when length is 0.
    if (length > 0) EVP_DigestUpdate(m_pContext, data, length);
}

std::string ContentHash::Final() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // EVP writes the digest length into size, for example 32 for sha-256.
    EVP_DigestFinal_ex(m_pContext, digest, &size);
    // Re-initialising with the same method lets the object hash the next input from a clean state.
    EVP_DigestInit_ex(m_pContext, Method(m_nAlgorithm), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string ExpectedChecksum::Text() const {
    if (!IsSet()) return {};
    return std::string(HashAlgorithmName(m_nAlgorithm)) + "=" + LowerHex(m_strDigest);
}

bool ExpectedChecksum::Parse(std::string_view text, ExpectedChecksum& out) {
    // Splits at the first '='. For example, "SHA-1=" followed by 40 hex digits gives a 20-byte
    // digest.
    size_t equals = text.find('=');
    if (equals == std::string_view::npos) return false;
    HashAlgorithm algorithm = HashAlgorithmFromName(text.substr(0, equals));
    std::string_view hex = text.substr(equals + 1);
    if (algorithm == HashAlgorithm::kNone || hex.size() != 2 * DigestSize(algorithm)) return false;
    std::string digest;
    digest.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        // The length check above makes hex.size() even, so hex[i + 1] is always in range.
        int high = HexValue(hex[i]), low = HexValue(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        digest += static_cast<char>(high * 16 + low);
    }
    out.m_nAlgorithm = algorithm;
    // out is assigned only after every digit has passed, which leaves it untouched on any failure.
    out.m_strDigest = std::move(digest);
    return true;
}

int32_t HashFileRange(int fd, int64_t offset, int64_t length, HashAlgorithm algorithm, std::string& digest,
                      std::atomic<int64_t>* done, const std::atomic<bool>* cancel) {
    // An unknown algorithm is rejected here, before the ContentHash constructor would throw.
    if (Method(algorithm) == nullptr) return EINVAL;
    // The kernel reads ahead further for a file read from start to end, so
    // the disk keeps streaming while a buffer is hashed.
    posix_fadvise(fd, static_cast<off_t>(offset), length < 0 ? 0 : static_cast<off_t>(length), POSIX_FADV_SEQUENTIAL);
    ContentHash hash(algorithm);
    auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
    int64_t position = offset;
    // An end of -1 means keep reading until pread reports end of file.
    int64_t end = length < 0 ? -1 : offset + length;
    for (;;) {
        // The flag is checked before each read, so at most the read already under way is hashed
        // after cancel is set.
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return ECANCELED;
        size_t wanted = kReadSize;
        if (end >= 0) {
            if (position >= end) break;
            // The last read is shortened so nothing past end is hashed. For example, a length of
            // 2.5 MiB reads 1 MiB, 1 MiB and then 0.5 MiB.
            wanted = static_cast<size_t>(std::min<int64_t>(end - position, static_cast<int64_t>(kReadSize)));
        }
        ssize_t n = pread(fd, buffer.get(), wanted, static_cast<off_t>(position));
        // An interrupted read is retried at the same position.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) {
            // A bounded range that meets end of file early is an error. An open-ended range
            // finishes normally here.
            if (end >= 0) return EIO;
            break;
        }
        hash.Update(buffer.get(), static_cast<size_t>(n));
        position += n;
        // Progress is added only after the bytes have been hashed.
        if (done != nullptr) done->fetch_add(n, std::memory_order_relaxed);
    }
    // digest is written only on success. Every early return leaves it unchanged.
    digest = hash.Final();
    return 0;
}

}  // namespace quarvel
