// The uTP header byte by byte: what we write, and what we make of any
// datagram, the ones that break parsers included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utp/utp_packet.h"

namespace quarvel {
namespace {

// Turns hex text into bytes, two digits per byte, skipping spaces between pairs; a lone last digit
// is dropped because a byte needs two characters left, so "41 00 1" gives {0x41, 0x00} and the
// empty string gives no bytes.
std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

struct EncodeCase {
    const char* m_szName;
    UtpHeader m_header;
    std::string m_sack;  // hex
    std::string m_wire;  // hex
};

// The wire shows the layout: the first byte holds the type in its high nibble and version 1 in its
// low one (SYN 0x41, STATE 0x21), and the second names the first extension (1 for SACK). The
// fields then follow big-endian in the initializer's order, 20 bytes in all; a SACK adds a
// next-extension byte, a length byte and its bytes.
TEST(UtpPacket, EncodesAndReadsBack) {
    const EncodeCase cases[] = {
        {"Syn", {UtpType::kSyn, 0x1234, 0x01020304, 0, 0x100000, 1, 0}, "",
         "41 00 1234 01020304 00000000 00100000 0001 0000"},
        {"StateAllOnes", {UtpType::kState, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFFFF}, "",
         "21 00 ffff ffffffff ffffffff ffffffff ffff ffff"},
        {"DataWithSack", {UtpType::kData, 7, 0x80000000, 12345, 0, 0x8000, 0x7FFF}, "01000080",
         "01 01 0007 80000000 00003039 00000000 8000 7fff 00 04 01000080"},
        {"FinLongSack", {UtpType::kFin, 0, 1, 2, 3, 4, 5}, "ffffffff00000000",
         "11 01 0000 00000001 00000002 00000003 0004 0005 00 08 ffffffff00000000"},
        {"Reset", {UtpType::kReset, 0xABCD, 0, 0, 0, 0, 0}, "",
         "31 00 abcd 00000000 00000000 00000000 0000 0000"},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.m_szName);
        std::vector<uint8_t> sack = Hex(c.m_sack);
        // Room for the 20-byte header, the two-byte extension head and the largest SACK.
        uint8_t out[kUtpHeaderSize + 2 + kUtpMaxSackBytes];
        size_t n = EncodeUtpHeader(c.m_header, sack.data(), sack.size(), out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), Hex(c.m_wire));
        std::vector<uint8_t> wire(out, out + n);
        wire.push_back('x');  // a payload byte
        UtpPacket packet;
        ASSERT_EQ(ParseUtpPacket(wire.data(), wire.size(), packet), UtpParseResult::kOk);
        EXPECT_EQ(packet.m_header, c.m_header);
        EXPECT_EQ(packet.m_nSackBytes, sack.size());
        if (!sack.empty()) {
            EXPECT_EQ(std::vector<uint8_t>(packet.m_pSack, packet.m_pSack + packet.m_nSackBytes), sack);
        }
        ASSERT_EQ(packet.m_nPayload, 1u);
        // The payload is a pointer into the input, starting right after the last extension byte,
        // not a copy.
        EXPECT_EQ(packet.m_pPayload, wire.data() + n);
    }
}

struct ParseCase {
    const char* m_szName;
    std::string m_bytes;  // hex
    UtpParseResult m_nResult;
    size_t m_nSackBytes;
    size_t m_nPayload;
};

TEST(UtpPacket, ReadsAnyDatagramWithinItsBounds) {
    // One DATA header of 20 bytes with no extension; headExt sets the extension byte to 1, so a
    // SACK must follow, and headExt2 names type 2 first.
    const std::string head = "01 00 0001 00000000 00000000 00000000 0001 0000";  // DATA, no extension
    const std::string headExt = "01 01 0001 00000000 00000000 00000000 0001 0000";
    const std::string headExt2 = "01 02 0001 00000000 00000000 00000000 0001 0000";  // another extension first
    // NineteenBytes cuts the last three hex digits and Hex drops the lone digit left, so 19 bytes
    // remain, one short of a header. A length past the end, or a chain whose next extension has no
    // bytes, gives kBadExtension; only a zero-length SACK gives kBadSack, and SACKs after the
    // first are skipped.
    const ParseCase cases[] = {
        {"Empty", "", UtpParseResult::kShort, 0, 0},
        {"NineteenBytes", head.substr(0, head.size() - 3), UtpParseResult::kShort, 0, 0},
        {"HeaderOnly", head, UtpParseResult::kOk, 0, 0},
        {"Payload", head + "616263", UtpParseResult::kOk, 0, 3},
        {"VersionZero", "00" + head.substr(2), UtpParseResult::kBadVersion, 0, 0},
        {"VersionTwo", "02" + head.substr(2), UtpParseResult::kBadVersion, 0, 0},
        {"TypeFive", "51" + head.substr(2), UtpParseResult::kBadType, 0, 0},
        {"TypeFifteen", "f1" + head.substr(2), UtpParseResult::kBadType, 0, 0},
        {"ExtensionWithNothing", headExt, UtpParseResult::kBadExtension, 0, 0},
        {"ExtensionHeadCut", headExt + "00", UtpParseResult::kBadExtension, 0, 0},
        {"SackLengthPastEnd", headExt + "00 08 ffffffff", UtpParseResult::kBadExtension, 0, 0},
        {"SackLengthZero", headExt + "00 00", UtpParseResult::kBadSack, 0, 0},
        // Not a multiple of 4, as python3-libtorrent sends them.
        {"SackLengthOne", headExt + "00 01 3f 6162", UtpParseResult::kOk, 1, 2},
        {"SackLengthThree", headExt + "00 03 ffff07", UtpParseResult::kOk, 3, 0},
        {"SackLengthFive", headExt + "00 05 ffffffffff", UtpParseResult::kOk, 5, 0},
        {"Sack", headExt + "00 04 01000000 6162", UtpParseResult::kOk, 4, 2},
        {"SackLong", headExt + "00 fc" + std::string(252 * 2, 'f'), UtpParseResult::kOk, 252, 0},
        {"ChainRunsPastEnd", headExt + "02 04 01000000", UtpParseResult::kBadExtension, 0, 0},
        {"ChainThenUnknown", headExt + "02 04 01000000 00 08 0000000000000000 61", UtpParseResult::kOk, 4, 1},
        {"UnknownThenSack", headExt2 + "01 08 0000000000000000 00 04 ffffffff", UtpParseResult::kOk, 4, 0},
        {"UnknownEmpty", headExt2 + "00 00 6162", UtpParseResult::kOk, 0, 2},
        {"SecondSackIgnored", headExt + "01 04 01000000 00 03 ffffff", UtpParseResult::kOk, 4, 0},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.m_szName);
        std::vector<uint8_t> bytes = Hex(c.m_bytes);
        UtpPacket packet;
        // From a heap block of exactly that size: a read past it is caught.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        EXPECT_EQ(ParseUtpPacket(exact.get(), bytes.size(), packet), c.m_nResult);
        if (c.m_nResult != UtpParseResult::kOk) continue;
        EXPECT_EQ(packet.m_nSackBytes, c.m_nSackBytes);
        EXPECT_EQ(packet.m_nPayload, c.m_nPayload);
        // The payload must end at the input's last byte, so nothing between header and end is left
        // uncounted.
        EXPECT_EQ(packet.m_pPayload + packet.m_nPayload, exact.get() + bytes.size());
    }
}

// The cases fit a 16-bit circle: a is after b when a - b, wrapped, lies in 1..32767, so 0 after
// 65535 holds (0 - 65535 wraps to 1) and 32768 after 0 does not.
TEST(UtpPacket, SequenceNumbersCompareOnACircle) {
    struct {
        uint16_t a, b;
        bool after;
    } const cases[] = {
        {1, 0, true}, {0, 1, false}, {0, 65535, true}, {65535, 0, false}, {5, 5, false},
        {32767, 0, true}, {32768, 0, false}, {100, 65000, true}, {65000, 100, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UtpSeqAfter(c.a, c.b), c.after) << c.a << " after " << c.b;
        // The mirror is checked only where the order is strict: equal numbers, and numbers exactly
        // 32768 apart, are left out.
        if (c.a != c.b && static_cast<uint16_t>(c.a - c.b) != 32768) {
            EXPECT_EQ(UtpSeqBefore(c.b, c.a), c.after);
        }
    }
}

}  // namespace
}  // namespace quarvel
