// Hashes a file the way a URL task verifies its download (the same reads
// and digest code), and prints the digest and the time it took.
//   checksum_bench TYPE FILE      TYPE: md5, sha-1, sha-256, sha-512
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "core/content_hash.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: checksum_bench TYPE FILE\n");
        return 2;
    }
    quarvel::HashAlgorithm algorithm = quarvel::HashAlgorithmFromName(argv[1]);
    if (algorithm == quarvel::HashAlgorithm::kNone) {
        fprintf(stderr, "checksum_bench: unknown type %s\n", argv[1]);
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror(argv[2]);
        return 1;
    }
    std::string digest;
    int32_t error = quarvel::HashFileRange(fd, 0, -1, algorithm, digest);
    close(fd);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (error != 0) {
        fprintf(stderr, "checksum_bench: error %d\n", error);
        return 1;
    }
    printf("%s  %s\n%.6f s\n", quarvel::LowerHex(digest).c_str(), argv[2], seconds);
    return 0;
}
