#pragma once
#include <cstddef>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace quarvel {

// Incremental SHA-1 (FIPS 180-1) over OpenSSL. Piece verification feeds it
// one block at a time on the disk worker; one-shot use is Sha1::Of.
class Sha1 {
public:
    static constexpr size_t kDigestSize = 20;

    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    void Reset();
    void Update(const void* data, size_t length);
    void Update(std::string_view data) { Update(data.data(), data.size()); }
    // The 20-byte digest; the object is reset afterwards.
    std::string Final();

    static std::string Of(std::string_view data);

private:
    EVP_MD_CTX* m_pContext;
};

}  // namespace quarvel
