#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace quarvel {

// The digests a download can be checked against, by their IANA hash names
// ("md5", "sha-1", "sha-256", "sha-512"): the names checksum options,
// Digest headers and download descriptions use.
enum class HashAlgorithm : int32_t { kNone = 0, kMd5, kSha1, kSha256, kSha512 };

// The algorithm of an IANA name in any case; kNone for any other name.
HashAlgorithm HashAlgorithmFromName(std::string_view name);
// The lower-case IANA name; "" for kNone.
const char* HashAlgorithmName(HashAlgorithm algorithm);
// Bytes in a digest; 0 for kNone.
size_t DigestSize(HashAlgorithm algorithm);

// Lower-case hex of raw bytes.
std::string LowerHex(std::string_view bytes);

// Incremental digest over OpenSSL EVP. Whole files and pieces of them are
// fed through the same object.
class ContentHash {
public:
    explicit ContentHash(HashAlgorithm algorithm);
    ~ContentHash();
    ContentHash(const ContentHash&) = delete;
    ContentHash& operator=(const ContentHash&) = delete;

    void Update(const void* data, size_t length);
    // The raw digest; the object starts over afterwards.
    std::string Final();

private:
    HashAlgorithm m_nAlgorithm;
    EVP_MD_CTX* m_pContext;
};

// A digest a file is expected to have. Its text form is "TYPE=HEX", TYPE an
// IANA hash name and HEX its digest in hex digits of either case.
struct ExpectedChecksum {
    HashAlgorithm m_nAlgorithm = HashAlgorithm::kNone;
    std::string m_strDigest;  // raw bytes, DigestSize long

    bool IsSet() const { return m_nAlgorithm != HashAlgorithm::kNone; }
    // "sha-256=9f86...", lower-case; "" when not set.
    std::string Text() const;
    // False (and `out` untouched) for an unknown TYPE, a digit that is not
    // hex or a digest of the wrong length.
    static bool Parse(std::string_view text, ExpectedChecksum& out);
    bool operator==(const ExpectedChecksum&) const = default;
};

// Hashes `length` bytes of `fd` from `offset` (to the end of the file when
// `length` is negative) with large sequential reads. `done` (may be null)
// counts the bytes hashed so far, for a progress display; a set `cancel`
// ends the work after the read under way, with ECANCELED. 0 or an errno;
// a file shorter than `length` is EIO.
int32_t HashFileRange(int fd, int64_t offset, int64_t length, HashAlgorithm algorithm, std::string& digest,
                      std::atomic<int64_t>* done = nullptr, const std::atomic<bool>* cancel = nullptr);

}  // namespace quarvel
