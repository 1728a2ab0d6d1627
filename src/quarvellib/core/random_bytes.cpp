#include "core/random_bytes.h"

#include <sys/random.h>

namespace quarvel {

void SystemRandomBytes(uint8_t* out, size_t length) {
    while (length > 0) {
        ssize_t got = getrandom(out, length, 0);
        if (got <= 0) continue;  // EINTR; the pool is initialised long before we run
        out += got;
        length -= static_cast<size_t>(got);
    }
}

}  // namespace quarvel
