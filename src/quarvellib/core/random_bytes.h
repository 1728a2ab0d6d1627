#pragma once
#include <cstddef>
#include <cstdint>

namespace quarvel {

// Unpredictable bytes from the kernel (getrandom): for what a stranger must
// not guess, such as DHT token secrets and transaction ids or uTP sequence
// numbers and connection ids.
void SystemRandomBytes(uint8_t* out, size_t length);

}  // namespace quarvel
