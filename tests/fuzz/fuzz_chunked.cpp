// The chunked decoder: the same bytes fed whole, in two pieces and byte by
// byte must decode alike. Input: one byte choosing the split, then the body.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "url/chunked_decoder.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

struct Decoded {
    std::string body;
    int32_t state;
    int32_t error;
    size_t taken;

    bool operator==(const Decoded&) const = default;
};

template <typename Pieces>
Decoded Decode(const Pieces& pieces) {
    quarvel::ChunkedDecoder decoder;
    Decoded result{{}, 0, 0, 0};
    for (std::string_view piece : pieces) {
        size_t taken = decoder.Feed(piece, result.body);
        Check(taken <= piece.size());
        // Once the decoder stops short, it takes nothing more.
        result.taken += taken;
        if (taken < piece.size()) Check(decoder.Done() || decoder.Failed());
    }
    result.state = decoder.GetState();
    result.error = decoder.GetError();
    Check((result.state == quarvel::ChunkedDecoder::kStateError) == (result.error != 0));
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t cut = data[0] % (input.size() + 1);

    std::string_view whole[] = {input};
    Decoded one = Decode(whole);
    Check(one.body.size() <= one.taken);
    std::string_view halves[] = {input.substr(0, cut), input.substr(cut)};
    Check(Decode(halves) == one);
    if (input.size() <= 512) {
        std::string_view bytes[512];
        for (size_t i = 0; i < input.size(); ++i) bytes[i] = input.substr(i, 1);
        Check(Decode(std::span<const std::string_view>(bytes, input.size())) == one);
    }
    return 0;
}
