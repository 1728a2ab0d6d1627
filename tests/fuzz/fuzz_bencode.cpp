// Bencode reading and writing. The input is read as a run of values from one
// buffer, as peers' messages are; every value that reads must encode to a
// canonical form that reads back in full and encodes the same again, and
// stepping over a value without building it must accept the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/bencode.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void CheckRoundTrip(const quarvel::BencodeValue& value, size_t consumed) {
    std::string encoded;
    Check(value.Encode(encoded));
    // Canonical form only drops bytes (signs, leading zeros, repeated keys).
    Check(!encoded.empty() && encoded.size() <= consumed);

    quarvel::BencodeInput again(encoded);
    std::unique_ptr<quarvel::BencodeValue> reread = quarvel::ParseBencodeValue(again);
    Check(reread != nullptr && again.AtEnd());
    Check(reread->Type() == value.Type());
    Check(reread->Encoded() == encoded);
    Check(value.Clone()->Encoded() == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    quarvel::BencodeInput cursor(input);
    while (!cursor.AtEnd()) {
        size_t start = cursor.Position();
        quarvel::BencodeInput skipped(input, start);
        std::string_view raw;
        bool stepped = quarvel::SkipBencodeValue(skipped, raw);
        std::unique_ptr<quarvel::BencodeValue> value = quarvel::ParseBencodeValue(cursor);
        Check(stepped == (value != nullptr));
        if (!value) break;
        Check(skipped.Position() == cursor.Position() && raw == input.substr(start, cursor.Position() - start));
        Check(cursor.Position() > start && cursor.Position() <= size);
        CheckRoundTrip(*value, cursor.Position() - start);
    }
    return 0;
}
