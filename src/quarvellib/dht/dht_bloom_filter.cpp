/*
 * Sets and tests two bits chosen from a SHA-1 digest, and estimates from the number of clear bits
 * how many distinct addresses were added.
 */
#include "dht/dht_bloom_filter.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cmath>

namespace quarvel {

void DhtBloomFilter::AddAddress(const uint8_t* address, size_t length) {
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(address, length, digest);
    AddDigest(digest);
}

void DhtBloomFilter::AddDigest(const uint8_t* digest) {
    // Example: digest bytes 0x34 and 0x12 give 0x1234 = 4660, and 4660 % 2048 = 564, which is bit
    // 4 of byte 70.
    uint32_t first = (digest[0] | (digest[1] << 8)) % (kBytes * 8);
    uint32_t second = (digest[2] | (digest[3] << 8)) % (kBytes * 8);
    m_bits[first / 8] |= static_cast<uint8_t>(1u << (first % 8));
    m_bits[second / 8] |= static_cast<uint8_t>(1u << (second % 8));
}

bool DhtBloomFilter::MayContainDigest(const uint8_t* digest) const {
    uint32_t first = (digest[0] | (digest[1] << 8)) % (kBytes * 8);
    uint32_t second = (digest[2] | (digest[3] << 8)) % (kBytes * 8);
    return (m_bits[first / 8] >> (first % 8) & 1) && (m_bits[second / 8] >> (second % 8) & 1);
}

double DhtBloomFilter::Estimate() const {
    const double m = kBytes * 8;
    size_t zeros = 0;
    for (uint8_t b : m_bits) zeros += 8 - static_cast<size_t>(__builtin_popcount(b));
    // The zero count is capped at m - 1, so an empty filter (2048 zeros) estimates exactly 0.5
    // rather than 0.
    double c = std::min<double>(m - 1, static_cast<double>(zeros));
    return std::log(c / m) / (2 * std::log(1 - 1 / m));
}

}  // namespace quarvel
