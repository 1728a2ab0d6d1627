#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace quarvel {

// A 2048-bit bloom filter of IP addresses with two hash functions, the form
// of the scrape replies of BEP 33 (BFsd, BFpe): SHA-1 of the address bytes,
// then the first two little-endian 16-bit words modulo 2048 are the bits set.
class DhtBloomFilter {
public:
    static constexpr size_t kBytes = 256;

    void Clear() { m_bits.fill(0); }
    void AddAddress(const uint8_t* address, size_t length);
    // Adds by a 20-byte digest already computed.
    void AddDigest(const uint8_t* digest);
    bool MayContainDigest(const uint8_t* digest) const;
    // The number of distinct items the fill suggests (BEP 33's estimator).
    double Estimate() const;
    const std::array<uint8_t, kBytes>& Bits() const { return m_bits; }

private:
    std::array<uint8_t, kBytes> m_bits{};
};

}  // namespace quarvel
