/*
 * Gives each test a private folder made by mkdtemp and removed recursively on destruction. Small
 * file helpers report failure through an empty result or -1 rather than by throwing.
 */
#include "support/temp_dir.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace pellago::test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pellago-test-XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_strPath = buffer.data();
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing inside a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_strPath, ignored);
}

void WriteRandomFile(const std::string& path, int64_t size, uint32_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(seed);
    std::vector<uint64_t> block(65536 / 8);
    // Refills a 64 KiB block on each pass and writes only what is left on the last one. For
    // example, 100000 bytes are written as 65536 and then 34464, and the same seed always gives
    // the same bytes.
    while (size > 0) {
        for (auto& word : block) word = random();
        int64_t n = std::min<int64_t>(size, 65536);
        out.write(reinterpret_cast<const char*>(block.data()), n);
        size -= n;
    }
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

int64_t FileSize(const std::string& path) {
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    return error ? -1 : static_cast<int64_t>(size);
}

std::string Sha256OfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), buffer.size());
        // gcount covers the short final read. It is zero when the file ends exactly at a chunk
        // boundary.
        EVP_DigestUpdate(context, buffer.data(), in.gcount());
    }
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    // Two hex digits per byte, so 32 digest bytes give 64 characters.
    for (unsigned i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

}  // namespace pellago::test
