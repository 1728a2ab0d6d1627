// The Repr-Digest and Digest field parsers, and the choice a response head
// makes between them. Input: one byte choosing the field, then its value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/digest_header.h"
#include "url/http_message.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

using quarvel::ExpectedChecksum;
using quarvel::HashAlgorithm;

// What a parser may answer: nothing, or a sha-256/sha-512 digest of its size.
void CheckDigest(const std::optional<ExpectedChecksum>& digest) {
    if (!digest) return;
    Check(digest->m_nAlgorithm == HashAlgorithm::kSha256 || digest->m_nAlgorithm == HashAlgorithm::kSha512);
    Check(digest->m_strDigest.size() == quarvel::DigestSize(digest->m_nAlgorithm));
    // Its text form reads back as the same digest.
    ExpectedChecksum again;
    Check(ExpectedChecksum::Parse(digest->Text(), again) && again == *digest);
}

std::string Base64(std::string_view bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view value(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::optional<ExpectedChecksum> repr = quarvel::ParseReprDigest(value);
    CheckDigest(repr);
    if (repr) {
        // Written back as a one-member dictionary, it is read the same.
        std::string name = repr->m_nAlgorithm == HashAlgorithm::kSha512 ? "sha-512" : "sha-256";
        std::optional<ExpectedChecksum> again = quarvel::ParseReprDigest(name + "=:" + Base64(repr->m_strDigest) + ":");
        Check(again && *again == *repr);
    }
    CheckDigest(quarvel::ParseLegacyDigest(value));

    // The same value in a response head, on a 200 and on a 206.
    const char* field = data[0] & 1 ? "Digest" : "Repr-Digest";
    for (const char* status : {"200 OK", "206 Partial Content"}) {
        quarvel::HttpResponseHead head;
        std::string text = std::string("HTTP/1.1 ") + status + "\r\n" + field + ": " + std::string(value) + "\r\n";
        if (data[0] & 2) text += "Content-Encoding: gzip\r\n";
        text += "\r\n";
        if (!head.Parse(text)) continue;
        std::optional<ExpectedChecksum> chosen = quarvel::ResponseDigest(head);
        CheckDigest(chosen);
        // A coded body, or an old-style Digest on a partial answer, never
        // stands for the file.
        if ((data[0] & 2) || ((data[0] & 1) && head.m_nStatus == 206)) Check(!chosen);
    }
    return 0;
}
