// The digest a response states for the whole file: the field parsers fed
// bytes, and which responses may carry one.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/content_hash.h"
#include "url/digest_header.h"
#include "url/http_message.h"

using namespace quarvel;

namespace {

// sha-256 and sha-512 of the empty string, in Base64 and hex.
const std::string k256 = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
const std::string k256Hex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string k512 = "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==";
const std::string k512Hex =
    "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e";

std::string TextOf(const std::optional<ExpectedChecksum>& digest) { return digest ? digest->Text() : "none"; }

struct FieldCase {
    std::string value;
    std::string expected;  // ExpectedChecksum::Text, or "none"
};

TEST(DigestHeader, ReprDigestFields) {
    const FieldCase cases[] = {
        {"sha-256=:" + k256 + ":", "sha-256=" + k256Hex},
        {"sha-512=:" + k512 + ":", "sha-512=" + k512Hex},
        // The stronger one wins, in either order.
        {"sha-256=:" + k256 + ":, sha-512=:" + k512 + ":", "sha-512=" + k512Hex},
        {"sha-512=:" + k512 + ":,sha-256=:" + k256 + ":", "sha-512=" + k512Hex},
        // Padding may be left out; parameters and other members are passed over.
        {"sha-256=:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU:", "sha-256=" + k256Hex},
        {"md5=:1B2M2Y8AsgTpgAmY7PhCfg==:, sha-256=:" + k256 + ":;note=\"a, b\";x", "sha-256=" + k256Hex},
        {"unixtime=1700000000, x=(1 2.5 \"s\" ?1 tok);p, sha-256=:" + k256 + ":", "sha-256=" + k256Hex},
        // A key given twice counts with its last value.
        {"sha-256=:" + k256 + ":, sha-256=?1", "none"},
        {"sha-256=?1, sha-256=:" + k256 + ":", "sha-256=" + k256Hex},
        // Only what we can check, of its right length.
        {"md5=:1B2M2Y8AsgTpgAmY7PhCfg==:", "none"},
        {"sha=:2jmj7l5rSw0yVb/vlWAYkK/YBwk=:", "none"},
        {"sha-256=:AAAA:", "none"},
        {"sha-256=\"" + k256 + "\"", "none"},
        {"sha-256", "none"},
        // Malformed: the whole field is ignored, a good member included.
        {"sha-256=:" + k256, "none"},
        {"sha-256=:" + k256 + ":, sha-512=:" + k512, "none"},
        {"SHA-256=:" + k256 + ":", "none"},
        {"sha-256=:" + k256 + ":,", "none"},
        {"sha-256=:" + k256 + ": junk", "none"},
        {"sha-256=:" + k256.substr(0, 20) + "!" + k256.substr(21) + ":", "none"},
        {"sha-256=:A:", "none"},
        {"x=\"unterminated, sha-256=:" + k256 + ":", "none"},
        {"x=(1 2, sha-256=:" + k256 + ":", "none"},
        {"x=1234567890123456, sha-256=:" + k256 + ":", "none"},
        {"", "none"},
        {std::string("sha-256=:\0:", 11), "none"},
        {std::string(9000, 'a'), "none"},
    };
    for (const FieldCase& c : cases) EXPECT_EQ(TextOf(ParseReprDigest(c.value)), c.expected) << c.value;
}

TEST(DigestHeader, LegacyDigestFields) {
    const FieldCase cases[] = {
        {"SHA-256=" + k256, "sha-256=" + k256Hex},
        {"sha-512=" + k512 + ",SHA-256=" + k256, "sha-512=" + k512Hex},
        {"MD5=1B2M2Y8AsgTpgAmY7PhCfg==, SHA-256=" + k256, "sha-256=" + k256Hex},
        {"SHA=2jmj7l5rSw0yVb/vlWAYkK/YBwk=", "none"},
        {"SHA-256=" + k256.substr(0, 40), "none"},
        {"SHA-256=" + k256 + ", garbage", "none"},
        {"SHA-256=:" + k256 + ":", "none"},
        {"=abc", "none"},
        {"", "none"},
    };
    for (const FieldCase& c : cases) EXPECT_EQ(TextOf(ParseLegacyDigest(c.value)), c.expected) << c.value;
}

// Which answers stand for the whole file.
TEST(DigestHeader, ResponsesThatCarryTheFilesDigest) {
    const std::string repr = "Repr-Digest: sha-256=:" + k256 + ":\r\n";
    const std::string legacy = "Digest: SHA-512=" + k512 + "\r\n";
    const struct {
        std::string head;
        std::string expected;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n" + repr, "sha-256=" + k256Hex},
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/1\r\n" + repr, "sha-256=" + k256Hex},
        {"HTTP/1.1 200 OK\r\n" + legacy, "sha-512=" + k512Hex},
        // An old-style Digest on a part: not trusted to cover the file.
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/1\r\n" + legacy, "none"},
        // Repr-Digest wins over Digest; a malformed one leaves Digest.
        {"HTTP/1.1 200 OK\r\n" + legacy + repr, "sha-256=" + k256Hex},
        {"HTTP/1.1 200 OK\r\n" + legacy + "Repr-Digest: sha-256=:x\r\n", "sha-512=" + k512Hex},
        // Several lines are one field.
        {"HTTP/1.1 200 OK\r\nRepr-Digest: md5=:AA==:\r\n" + repr, "sha-256=" + k256Hex},
        // A content coding: the bytes saved are not the ones digested.
        {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + repr, "none"},
        {"HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\n" + repr, "sha-256=" + k256Hex},
        {"HTTP/1.1 203 Non-Authoritative Information\r\n" + repr, "none"},
        {"HTTP/1.1 200 OK\r\nContent-Digest: sha-256=:" + k256 + ":\r\n", "none"},
    };
    for (const auto& c : cases) {
        HttpResponseHead head;
        ASSERT_TRUE(head.Parse(c.head + "\r\n")) << c.head;
        EXPECT_EQ(TextOf(ResponseDigest(head)), c.expected) << c.head;
    }
}

TEST(ExpectedChecksumText, ParsesTypeAndHexOfTheRightLength) {
    const FieldCase cases[] = {
        {"sha-256=" + k256Hex, "sha-256=" + k256Hex},
        {"SHA-256=E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", "sha-256=" + k256Hex},
        {"md5=d41d8cd98f00b204e9800998ecf8427e", "md5=d41d8cd98f00b204e9800998ecf8427e"},
        {"sha-1=da39a3ee5e6b4b0d3255bfef95601890afd80709", "sha-1=da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"sha-512=" + k512Hex, "sha-512=" + k512Hex},
        {"sha-256=" + k256Hex.substr(1), "none"},
        {"sha-256=" + k256Hex + "00", "none"},
        {"sha-256=" + k256Hex.substr(0, 63) + "g", "none"},
        {"sha-256 " + k256Hex, "none"},
        {"sha256=" + k256Hex, "none"},
        {"sha-384=" + k512Hex.substr(0, 96), "none"},
        {"=" + k256Hex, "none"},
        {"", "none"},
    };
    for (const FieldCase& c : cases) {
        ExpectedChecksum parsed;
        EXPECT_EQ(ExpectedChecksum::Parse(c.value, parsed) ? parsed.Text() : "none", c.expected) << c.value;
    }
}

}  // namespace
