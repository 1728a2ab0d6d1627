/*
 * Wraps an OpenSSL EVP digest context for SHA-1. The constructor allocates the context and
 * initialises it, Update feeds bytes, and Final writes the digest and initialises the context
 * again, so one object can hash piece after piece.
 */
#include "bittorrent/sha1.h"

#include <openssl/evp.h>

#include <new>

namespace quarvel {

namespace {

// Fetched once: an implicit fetch inside every EVP_DigestInit costs a
// lookup per piece.
const EVP_MD* Sha1Method() {
    // A function-local static is initialised once, on first use, even with several threads.
    static const EVP_MD* method = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return method;
}

}  // namespace

Sha1::Sha1() : m_pContext(EVP_MD_CTX_new()) {
    if (m_pContext == nullptr) throw std::bad_alloc();
    Reset();
}

Sha1::~Sha1() { EVP_MD_CTX_free(m_pContext); }

void Sha1::Reset() { EVP_DigestInit_ex(m_pContext, Sha1Method(), nullptr); }

void Sha1::Update(const void* data, size_t length) {
    // Zero-length updates are skipped, so a null pointer with length 0 never reaches OpenSSL.
    if (length > 0) EVP_DigestUpdate(m_pContext, data, length);
}

std::string Sha1::Final() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(m_pContext, digest, &size);
    // Resetting here means the next Update starts a new digest without a separate call.
    Reset();
    return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string Sha1::Of(std::string_view data) {
    Sha1 sha;
    sha.Update(data);
    return sha.Final();
}

}  // namespace quarvel
