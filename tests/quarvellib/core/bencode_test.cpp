/*
 * Checks the bencode reader and writer. A table of inputs goes through two paths that must agree:
 * ParseBencodeValue builds a value tree, and SkipBencodeValue steps over the value and returns its
 * raw bytes. Both paths must accept the same inputs and stop at the same cursor. Later tests cover
 * the nesting limit, reading list items one by one from a shared BencodeInput, and walking entries
 * without building them. They also cover canonical encoding of built values, type-checked
 * accessors, deep cloning, and reparsing into an existing container.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/bencode.h"

using namespace std::string_literals;

namespace quarvel {
namespace {

// One row of the parse table; ok states whether both parsing and skipping must succeed, and
// encoded and stop are only checked when ok is true.
struct ParseCase {
    std::string input;
    bool ok;
    // On success: the canonical encoding of what was read and where the
    // cursor stopped (npos: at the end of the input).
    std::string encoded = {};
    // For example, "i1ei2e" sets stop to 3, because only the first integer is consumed.
    size_t stop = std::string::npos;
};

TEST(bencode, ParseTable) {
    // Accepted inputs re-encode canonically: "i007e" becomes "i7e", a bare sign such as "i-e"
    // reads as zero while "ie" fails, dictionary keys come out sorted, and for a repeated key the
    // last value wins ("d1:ai1e1:ai2ee" gives "d1:ai2ee").
    const ParseCase cases[] = {
        // Integers
        {"i0e", true, "i0e"},
        {"i-0e", true, "i0e"},
        {"i007e", true, "i7e"},
        {"i-12e", true, "i-12e"},
        {"i+5e", true, "i5e"},
        {"i-e", true, "i0e"},
        {"i+e", true, "i0e"},
        {"ie", false},
        {"i1x2e", false},
        {"i--1e", false},
        {"i-+1e", false},
        {"i 1e", false},
        {"i12", false},
        {"i", false},
        {"i9223372036854775807e", true, "i9223372036854775807e"},
        {"i-9223372036854775808e", true, "i-9223372036854775808e"},
        {"i0000000000000000000000000042e", true, "i42e"},
        // Out of the signed 64-bit range: rejected, never wrapped.
        {"i9223372036854775808e", false},
        {"i-9223372036854775809e", false},
        {"i18446744073709551616e", false},
        {"i99999999999999999999999999e", false},
        // Strings
        {"0:", true, "0:"},
        {"3:abc", true, "3:abc"},
        {"3:\0\0\0"s, true, "3:\0\0\0"s},
        {"03:abc", true, "3:abc"},
        {"3:ab", false},
        {"3ab", false},
        {"3", false},
        {"2147483647:ab", false},
        {"2147483648:", false},
        // Lists and dictionaries
        {"le", true, "le"},
        {"de", true, "de"},
        {"l", false},
        {"d", false},
        {"li1e", false},
        {"li1e3:abce", true, "li1e3:abce"},
        {"lli1eeleli-3ee", false},
        {"lli1eeleli-3eee", true, "lli1eeleli-3eee"},
        {"d1:bi1e1:ai2ee", true, "d1:ai2e1:bi1ee"},
        {"d1:ai1e1:ai2ee", true, "d1:ai2ee"},
        // Keys sort as unsigned bytes, a prefix before its extensions.
        {"d1:\x80i1e2:abi3e1:ai2ee", true, "d1:ai2e2:abi3e1:\x80i1ee"},
        {"di1ei2ee", false},
        {"dlei2ee", false},
        {"d1:ae", false},
        {"d1:ai1e", false},
        {"d1:ai1xe", false},
        {"ld1:ali1eeee", true, "ld1:ali1eeee"},
        // Parsing stops after the first value; what follows stays unread.
        {"i1ei2e", true, "i1e", 3},
        {"dei2e", true, "de", 2},
        {"1:ae", true, "1:a", 3},
        // Bytes that start no value; they stay unread.
        {"", false},
        {"x", false},
        {"e", false},
        {"-12", false},
        {" i1e", false},
        {"\0"s, false},
    };
    for (const ParseCase& c : cases) {
        // PrintToString escapes the input, so failures on rows holding NUL or 0x80 bytes stay
        // readable.
        SCOPED_TRACE(testing::PrintToString(c.input));
        BencodeInput input(c.input);
        std::unique_ptr<BencodeValue> value = ParseBencodeValue(input);
        // An ASSERT inside the loop ends the whole test at the first mismatching row, not just
        // that row.
        ASSERT_EQ(value != nullptr, c.ok);
        // Stepping over a value accepts exactly what building it accepts,
        // and its bytes are the ones as read.
        BencodeInput skipped(c.input);
        std::string_view raw;
        ASSERT_EQ(SkipBencodeValue(skipped, raw), c.ok);
        if (value) {
            EXPECT_EQ(value->Encoded(), c.encoded);
            EXPECT_EQ(input.Position(), c.stop == std::string::npos ? c.input.size() : c.stop);
            // Raw is the input as read, not the canonical form: for "i007e" the raw bytes are
            // "i007e" while Encoded() gives "i7e".
            EXPECT_EQ(raw, std::string_view(c.input).substr(0, input.Position()));
            EXPECT_EQ(skipped.Position(), input.Position());
        } else if (c.input.empty() || std::string_view("ild0123456789").find(c.input[0]) == std::string_view::npos) {
            EXPECT_EQ(input.Position(), 0u);
        }
    }
}

TEST(bencode, NestingIsBoundedInsteadOfExhaustingTheStack) {
    // Builds depth open containers around inner, then depth closing bytes. With 'd', each level is
    // a dictionary whose key "k" holds the next level, so depth 2 with "i1e" gives
    // "d1:kd1:ki1eee".
    auto nested = [](char open, const std::string& inner, size_t depth) {
        std::string text;
        for (size_t i = 0; i < depth; ++i) text += open == 'l' ? "l" : "d1:k";
        text += inner;
        text += std::string(depth, 'e');
        return text;
    };
    struct Case {
        std::string input;
        bool ok;
    };
    // Exactly kMaxBencodeDepth open containers are accepted and one more is rejected, for lists
    // and for dictionaries alike.
    const Case cases[] = {
        {nested('l', "", kMaxBencodeDepth), true},
        {nested('l', "", kMaxBencodeDepth + 1), false},
        {nested('d', "i1e", kMaxBencodeDepth), true},
        {nested('d', "i1e", kMaxBencodeDepth + 1), false},
        // Deep enough to overflow the stack if recursion were unbounded.
        {nested('l', "", 1000000), false},
        {std::string(1000000, 'l'), false},
        {nested('d', "i1e", 1000000), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.size());
        BencodeInput input(c.input);
        std::unique_ptr<BencodeValue> value = ParseBencodeValue(input);
        ASSERT_EQ(value != nullptr, c.ok);
        if (value) {
            // Every accepted input here is already canonical, so encoding it reproduces it
            // exactly.
            EXPECT_EQ(value->Encoded(), c.input);
        }
        BencodeInput skipped(c.input);
        std::string_view raw;
        // The skip path must enforce the same depth limit as the parse path.
        EXPECT_EQ(SkipBencodeValue(skipped, raw), c.ok);
    }

    // The limit counts open containers, not containers seen: siblings at
    // the limit parse as well as a single chain does.
    std::string wide = "l" + nested('l', "", kMaxBencodeDepth - 1) + nested('l', "", kMaxBencodeDepth - 1) + "e";
    // The outer list holds two chains of depth kMaxBencodeDepth - 1, so at most kMaxBencodeDepth
    // containers are open at once, although far more than that appear in total.
    BencodeInput input(wide);
    EXPECT_NE(ParseBencodeValue(input), nullptr);
}

TEST(bencode, ReadsItemsOneByOneFromOneBuffer) {
    // Other subsystems walk a list's items themselves and stop at its 'e'.
    const std::string data = "li7e4:spamdee3:end";
    // The second argument starts the cursor at offset 1, past the outer 'l', so the loop below
    // reads the list's items directly.
    BencodeInput input(data, 1);
    std::vector<std::string> items;
    // Peek looks at the next byte without consuming it. After "de" the next byte is the list's own
    // 'e', which ends the loop.
    while (input.Peek() != 'e') {
        std::unique_ptr<BencodeValue> item = ParseBencodeValue(input);
        ASSERT_NE(item, nullptr);
        items.push_back(item->Encoded());
    }
    EXPECT_EQ(items, (std::vector<std::string>{"i7e", "4:spam", "de"}));
    // Get consumes the closing 'e', and Rest returns only the bytes that remain unread.
    EXPECT_EQ(input.Get(), 'e');
    EXPECT_EQ(input.Rest(), "3:end");
}

TEST(bencode, WalksEntriesAsTheyStandWithoutBuildingThem) {
    // Order, repeats and non-canonical forms are kept: a torrent's info
    // hash is of these bytes.
    std::vector<std::pair<std::string, std::string>> entries;
    // Returning true lets the walk continue to the next entry.
    auto collect = [&](std::string_view key, std::string_view value) {
        entries.emplace_back(key, value);
        return true;
    };
    // The duplicate "b", the unsorted keys and the non-canonical "i+1e" and "li01ee" are all
    // reported byte for byte, in input order.
    ASSERT_TRUE(ForEachBencodeEntry("d1:bi+1e1:ali01ee1:bd1:x0:ee", collect));
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{
                           {"b", "i+1e"}, {"a", "li01ee"}, {"b", "d1:x0:e"}}));
    std::vector<std::string> items;
    ASSERT_TRUE(ForEachBencodeItem("li1e02:abdee", [&](std::string_view item) {
        items.emplace_back(item);
        return true;
    }));
    EXPECT_EQ(items, (std::vector<std::string>{"i1e", "02:ab", "de"}));

    // The rejected inputs are empty, truncated, not a dictionary ("l", "le"), a non-string key, a
    // key without a value, or a malformed value.
    for (const char* bad : {"", "l", "le", "d", "d1:a", "d1:ai1e", "di1ei2ee", "d1:ae", "d1:ai1xe"})
        EXPECT_FALSE(ForEachBencodeEntry(bad, collect)) << bad;
    EXPECT_TRUE(ForEachBencodeEntry("de3:end", collect)) << "bytes after the dictionary are not read";
    EXPECT_FALSE(ForEachBencodeItem("li1e", [](std::string_view) { return true; }));
    // A visitor that returns false stops the walk, and the whole call then reports failure.
    EXPECT_FALSE(ForEachBencodeItem("li1ee", [](std::string_view) { return false; })) << "the visitor stops the walk";

    // The starting values act as sentinels, showing that a failed extraction leaves its output
    // untouched.
    int64_t number = 7;
    std::string_view text = "untouched";
    EXPECT_TRUE(BencodeIntegerOf("i-12e", number));
    EXPECT_EQ(number, -12);
    // Unlike ParseBencodeValue, the whole input must be exactly one integer; trailing bytes cause
    // a failure.
    EXPECT_FALSE(BencodeIntegerOf("i1ei2e", number));
    EXPECT_FALSE(BencodeIntegerOf("3:abc", number));
    EXPECT_EQ(number, -12);
    EXPECT_TRUE(BencodeStringOf("3:abc", text));
    EXPECT_EQ(text, "abc");
    // The extra 'd' after the three declared bytes makes the input invalid.
    EXPECT_FALSE(BencodeStringOf("3:abcd", text));
    EXPECT_FALSE(BencodeStringOf("i1e", text));
    EXPECT_EQ(text, "abc");
}

TEST(bencode, EncodesBuiltValuesCanonically) {
    EXPECT_EQ(BencodeInteger(-12).Encoded(), "i-12e");
    EXPECT_EQ(BencodeInteger(0).Encoded(), "i0e");
    // The most negative int64 encodes in full, with no overflow from negating it.
    EXPECT_EQ(BencodeInteger(std::numeric_limits<int64_t>::min()).Encoded(), "i-9223372036854775808e");
    EXPECT_EQ(BencodeString("\0\0\0"s).Encoded(), "3:\0\0\0"s);
    EXPECT_EQ(BencodeString().Encoded(), "0:");

    // Keys are set out of order; encoding sorts them to alpha, list, zeta.
    BencodeDictionary dict;
    dict.Set("zeta", std::make_unique<BencodeInteger>(1));
    dict.Set("alpha", std::make_unique<BencodeString>("x"));
    auto list = std::make_unique<BencodeList>();
    list->Append(std::make_unique<BencodeInteger>(3));
    list->Append(std::make_unique<BencodeDictionary>());
    dict.Set("list", std::move(list));
    dict.Set("zeta", std::make_unique<BencodeInteger>(2));  // replaces the first
    EXPECT_EQ(dict.Encoded(), "d5:alpha1:x4:listli3edee4:zetai2ee");
    // Size stays at 3 because the second Set of "zeta" replaced the entry rather than adding one.
    EXPECT_EQ(dict.Size(), 3u);
}

TEST(bencode, AccessorsCheckTheType) {
    std::string data = "d3:inti-5e3:str2:hi4:listli1eee";
    BencodeInput input(data);
    std::unique_ptr<BencodeValue> value = ParseBencodeValue(input);
    ASSERT_NE(value, nullptr);
    ASSERT_EQ(value->Type(), kBencodeDictionary);
    // This static_cast is only valid because Type() was asserted to be a dictionary on the line
    // above.
    const auto& dict = static_cast<const BencodeDictionary&>(*value);

    int64_t number = 99;
    std::string text = "untouched";
    ASSERT_NE(dict.Find("int"), nullptr);
    // A getter of the wrong type returns false and does not write its output.
    EXPECT_FALSE(dict.Find("int")->GetString(text));
    EXPECT_EQ(text, "untouched");
    EXPECT_TRUE(dict.Find("int")->GetInteger(number));
    EXPECT_EQ(number, -5);

    ASSERT_NE(dict.Find("str"), nullptr);
    EXPECT_FALSE(dict.Find("str")->GetInteger(number));
    EXPECT_EQ(number, -5);
    EXPECT_TRUE(dict.Find("str")->GetString(text));
    EXPECT_EQ(text, "hi");

    ASSERT_NE(dict.Find("list"), nullptr);
    EXPECT_EQ(dict.Find("list")->Type(), kBencodeList);
    EXPECT_FALSE(dict.Find("list")->GetInteger(number));
    // Find matches whole keys only; the prefix "lis" and the empty key find nothing.
    EXPECT_EQ(dict.Find("lis"), nullptr);
    EXPECT_EQ(dict.Find(""), nullptr);
}

TEST(bencode, CloneIsDeep) {
    std::string data = "d1:ali1el2:xxee1:bd1:ci3eee";
    BencodeInput input(data);
    std::unique_ptr<BencodeValue> original = ParseBencodeValue(input);
    ASSERT_NE(original, nullptr);
    std::unique_ptr<BencodeValue> copy = original->Clone();
    ASSERT_EQ(copy->Type(), kBencodeDictionary);
    EXPECT_EQ(copy->Encoded(), data);

    auto& dict = static_cast<BencodeDictionary&>(*original);
    // Changing a nested dictionary of the original proves the copy's containers are separate
    // objects, not shared ones.
    static_cast<BencodeDictionary&>(*dict.Find("b")).Set("c", std::make_unique<BencodeString>("new"));
    dict.Set("a", std::make_unique<BencodeInteger>(0));
    // Key "a" was replaced by an integer and "b" gained "c"; the copy still encodes as the input.
    EXPECT_EQ(original->Encoded(), "d1:ai0e1:bd1:c3:newee");
    EXPECT_EQ(copy->Encoded(), data);
}

TEST(bencode, ReparsingReplacesTheOldContent) {
    BencodeList list;
    list.Append(std::make_unique<BencodeInteger>(1));
    std::string data = "l1:xe";
    BencodeInput input(data);
    // Parse clears the list's existing item 1 before reading, rather than appending to it.
    ASSERT_TRUE(list.Parse(input));
    EXPECT_EQ(list.Encoded(), "l1:xe");

    BencodeDictionary dict;
    dict.Set("old", std::make_unique<BencodeInteger>(1));
    std::string dictData = "d3:newi2ee";
    BencodeInput dictInput(dictData);
    ASSERT_TRUE(dict.Parse(dictInput));
    // The old key is gone, so the dictionary holds only what was parsed.
    EXPECT_EQ(dict.Find("old"), nullptr);
    EXPECT_EQ(dict.Encoded(), dictData);
}

}  // namespace
}  // namespace quarvel
