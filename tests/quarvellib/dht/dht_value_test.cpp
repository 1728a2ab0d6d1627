/*
 * Checks the bencode parser DhtValueTree. Parse either takes one whole value or refuses the input,
 * at the edges of integer range, string length, nesting depth and value count. The typed getters
 * then answer on the parsed tree for keys that are present, absent, of another type or of the
 * wrong length.
 */
#include <gtest/gtest.h>

#include <string>

#include "dht/dht_value.h"

using namespace std::string_literals;

namespace quarvel {
namespace {

// Wraps one integer in depth lists or one-key dictionaries; Nested('d', 2) gives "d1:kd1:ki1eee".
// The table shows 16 levels parse and 17 are refused.
std::string Nested(char open, size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open == 'l' ? "l" : "d1:k";
    text += "i1e";
    return text + std::string(depth, 'e');
}

// Counts the outer list as one value, so ManyValues(3) is "li0ei0ee". The table shows 1024 values
// are accepted and 1025 refused.
std::string ManyValues(size_t count) {
    std::string text = "l";
    for (size_t i = 1; i < count; ++i) text += "i0e";
    return text + "e";
}

TEST(dht_value, ParseTable) {
    struct Case {
        std::string input;
        bool ok;
    };
    const Case cases[] = {
        {"i0e", true},
        {"i-42e", true},
        {"i9223372036854775807e", true},
        {"i-9223372036854775808e", true},
        {"i9223372036854775808e", false},  // one past the 64-bit range
        {"i-9223372036854775809e", false},
        {"i99999999999999999999999e", false},
        {"ie", false},
        {"i-e", false},
        {"i12", false},
        {"0:", true},
        {"4:spam", true},
        {"5:spam", false},              // length past the buffer
        {"18446744073709551616:x", false},  // length overflows
        {"4spam", false},
        {"le", true},
        {"de", true},
        {"d1:ai1ee", true},
        {"di1ei1ee", false},  // a key must be a string
        {"d1:ae", false},     // a key without a value
        {"l", false},
        {"d", false},
        {"i1ei2e", false},   // one value must fill the datagram
        {"de ", false},
        {"", false},
        {"x", false},
        {"\0"s, false},
        {Nested('l', 16), true},
        {Nested('l', 17), false},
        {Nested('d', 16), true},
        {Nested('d', 17), false},
        {ManyValues(1024), true},
        {ManyValues(1025), false},
    };
    for (const Case& c : cases) {
        // The trace is cut to 60 bytes so the deep and long inputs stay readable, and
        // PrintToString escapes the NUL case.
        SCOPED_TRACE(testing::PrintToString(c.input.substr(0, 60)));
        DhtValueTree tree;
        EXPECT_EQ(tree.Parse(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()), c.ok);
        // Root is non-null exactly when Parse succeeded, so a refused input leaves no partial
        // tree.
        EXPECT_EQ(tree.Root() != nullptr, c.ok);
    }
}

TEST(dht_value, LookupsByKeyTypeAndLength) {
    // Parses to "a" = {id: "abc", target: 7}, "l" = [1, "xy"], "t" = "aa" and "v" = "".
    const std::string text = "d1:ad2:id3:abc6:targeti7ee1:lli1e2:xye1:t2:aa1:v0:e";
    DhtValueTree tree;
    ASSERT_TRUE(tree.Parse(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    const DhtValue* root = tree.Root();
    const DhtValue* a = tree.GetDictionary(root, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->m_bytes, "d2:id3:abc6:targeti7ee");  // raw bytes of the argument dictionary
    EXPECT_EQ(tree.GetString(a, "id"), "abc");
    EXPECT_EQ(tree.GetString(a, "id", 3), "abc");
    // A null data() is how an absent string is told apart from an empty one.
    EXPECT_EQ(tree.GetString(a, "id", 20).data(), nullptr);   // wrong length counts as absent
    EXPECT_EQ(tree.GetString(a, "target").data(), nullptr);   // an integer is not a string
    EXPECT_EQ(tree.GetInteger(a, "target", -1), 7);
    EXPECT_EQ(tree.GetInteger(a, "id", -1), -1);
    EXPECT_EQ(tree.GetDictionary(root, "l"), nullptr);
    EXPECT_EQ(tree.ListItem(tree.Get(root, "l"), 0)->m_nInteger, 1);
    EXPECT_EQ(tree.ListItem(tree.Get(root, "l"), 1)->m_bytes, "xy");
    // ListItem counts from 0, and an index past the end gives null.
    EXPECT_EQ(tree.ListItem(tree.Get(root, "l"), 2), nullptr);
    EXPECT_EQ(tree.GetString(root, "t"), "aa");
    // Present but empty is not absent.
    EXPECT_NE(tree.GetString(root, "v").data(), nullptr);
    EXPECT_EQ(tree.GetString(root, "v").size(), 0u);
    EXPECT_EQ(tree.Get(root, "zz"), nullptr);
}

}  // namespace
}  // namespace quarvel
