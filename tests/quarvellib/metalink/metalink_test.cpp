// The Metalink reader fed bytes: what a file asks for, and every hostile
// form refused with its code and nothing of it acted on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include <string>
#include <vector>

#include "core/error_codes.h"
#include "metalink/metalink.h"
#include "support/temp_dir.h"

namespace quarvel {
namespace {

// Sixty-four hex digits, the length a sha-256 digest needs; its content only has to be well-formed
// hex.
const std::string kSha256Hex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// Forty hex digits, the length of a sha-1 digest, reused both as a whole-file hash and as each
// piece digest.
const std::string kSha1Hex = "a94a8fe5ccb19ba61c4c0873d391e987982fbbd3";

// Wraps file elements in a version 4 root carrying the namespace the reader insists on, since the
// "no namespace" case below is refused.
std::string Meta4(const std::string& files) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">" + files +
           "</metalink>";
}

// The name goes into the attribute unescaped, so cases can slip in character references such as
// &#10; or entity references such as &i; and have the XML parser decode them before the name is
// checked.
std::string File4(const std::string& name, const std::string& body) {
    return "<file name=\"" + name + "\">" + body + "</file>";
}

// The second argument lists preferred locations: with "de" given, the DE mirror leads despite its
// priority of 3, so location matching ignores case and outranks priority. Then come priority 1,
// then 2, and the URL with no priority comes last. The file:, javascript: and data: URLs and the
// file: metaurl are dropped, the tiger pieces ignored, and two sha-1 pieces of 4 bytes cover the
// 5-byte size.
TEST(MetalinkTest, ReadsMirrorsHashesAndPieces) {
    // Version 4: priority ascending, location first, unknown hash types and
    // non-network schemes dropped, the strongest known hash kept.
    std::string doc = Meta4(File4("a.iso",
                                  "<size>5</size>"
                                  "<hash type=\"sha-1\">" + kSha1Hex + "</hash>"
                                  "<hash type=\"sha-256\">" + kSha256Hex + "</hash>"
                                  "<hash type=\"whirlpool-9\">zz</hash>"
                                  "<pieces length=\"4\" type=\"sha-1\"><hash>" + kSha1Hex + "</hash><hash>" + kSha1Hex +
                                  "</hash></pieces>"
                                  "<pieces length=\"4\" type=\"tiger\"><hash>00</hash></pieces>"
                                  "<url priority=\"2\">http://b.test/a.iso</url>"
                                  "<url priority=\"1\" location=\"us\">ftp://a.test/a.iso</url>"
                                  "<url>https://c.test/a.iso</url>"
                                  "<url priority=\"3\" location=\"DE\">http://de.test/a.iso</url>"
                                  "<url priority=\"1\">file:///etc/passwd</url>"
                                  "<url priority=\"1\">javascript:alert(1)</url>"
                                  "<url priority=\"1\">data:,x</url>"
                                  "<metaurl mediatype=\"torrent\" priority=\"1\">http://t.test/a.torrent</metaurl>"
                                  "<metaurl mediatype=\"torrent\">file:///tmp/a.torrent</metaurl>"));
    Metalink metalink;
    std::string detail;
    // Zero means success; on failure the detail text explains why and is printed with the
    // assertion.
    ASSERT_EQ(ParseMetalink(doc, {"de"}, metalink, detail), 0) << detail;
    ASSERT_EQ(metalink.m_vecFiles.size(), 1u);
    const MetalinkFile& file = metalink.m_vecFiles[0];
    EXPECT_EQ(file.m_strName, "a.iso");
    EXPECT_EQ(file.m_nSize, 5);
    EXPECT_EQ(file.m_checksum.Text(), "sha-256=" + kSha256Hex);
    EXPECT_EQ(file.m_nPieceAlgorithm, HashAlgorithm::kSha1);
    EXPECT_EQ(file.m_nPieceLength, 4);
    EXPECT_EQ(file.m_vecPieceDigests.size(), 2u);
    EXPECT_EQ(file.m_vecUrls, (std::vector<std::string>{"http://de.test/a.iso", "ftp://a.test/a.iso",
                                                         "http://b.test/a.iso", "https://c.test/a.iso"}));
    EXPECT_EQ(file.m_vecTorrents, (std::vector<std::string>{"http://t.test/a.torrent"}));
}

// Version 3 nests hashes under verification and URLs under resources. Its sha1 spelling comes back
// as sha-1, and sha-1 is chosen over md5. A higher preference ranks first (100 before 10), the
// reverse of version 4 priority, and a url of type bittorrent lands among torrents rather than
// mirrors.
TEST(MetalinkTest, ReadsVersion3) {
    std::string doc =
        "<?xml version=\"1.0\"?><metalink version=\"3.0\" xmlns=\"http://www.metalinker.org/\"><files>"
        "<file name=\"sub/b.bin\"><size>9</size><verification>"
        "<hash type=\"md5\">098f6bcd4621d373cade4e832627b4f6</hash><hash type=\"sha1\">" + kSha1Hex + "</hash>"
        "<pieces length=\"8\" type=\"sha1\"><hash piece=\"0\">" + kSha1Hex + "</hash><hash piece=\"1\">" + kSha1Hex +
        "</hash></pieces></verification><resources>"
        "<url type=\"http\" preference=\"10\">http://low.test/b</url>"
        "<url type=\"ftp\" preference=\"100\">ftp://high.test/b</url>"
        "<url type=\"bittorrent\" preference=\"50\">http://t.test/b.torrent</url>"
        "</resources></file></files></metalink>";
    Metalink metalink;
    std::string detail;
    ASSERT_EQ(ParseMetalink(doc, {}, metalink, detail), 0) << detail;
    const MetalinkFile& file = metalink.m_vecFiles.at(0);
    EXPECT_EQ(file.m_strName, "sub/b.bin");
    EXPECT_EQ(file.m_checksum.Text(), "sha-1=" + kSha1Hex);
    EXPECT_EQ(file.m_vecPieceDigests.size(), 2u);
    EXPECT_EQ(file.m_vecUrls, (std::vector<std::string>{"ftp://high.test/b", "http://low.test/b"}));
    EXPECT_EQ(file.m_vecTorrents, (std::vector<std::string>{"http://t.test/b.torrent"}));
}

// Five bytes at 4 per piece need exactly ceil(5/4) = 2 digests, so 3 is a count mismatch, and the
// algorithm falls back to kNone along with the cleared list.
TEST(MetalinkTest, PiecesThatDoNotCoverTheSizeAreIgnored) {
    // Three digests of 4 bytes for 5 bytes: no use, but not an error.
    std::string doc = Meta4(File4("a", "<size>5</size><pieces length=\"4\" type=\"sha-1\"><hash>" + kSha1Hex +
                                           "</hash><hash>" + kSha1Hex + "</hash><hash>" + kSha1Hex +
                                           "</hash></pieces><url>http://x.test/a</url>"));
    Metalink metalink;
    std::string detail;
    ASSERT_EQ(ParseMetalink(doc, {}, metalink, detail), 0) << detail;
    EXPECT_TRUE(metalink.m_vecFiles[0].m_vecPieceDigests.empty());
    EXPECT_EQ(metalink.m_vecFiles[0].m_nPieceAlgorithm, HashAlgorithm::kNone);
}

// One document expected to be refused, its label for failure messages, and the exact error code it
// must yield.
struct Refused {
    const char* m_pWhat;
    std::string m_strDocument;
    int32_t m_nError;
};

// Each level of the entity chain repeats the one below ten times, so &i; would expand to 10^9
// characters (a is 10, b is 100, and so on up to i). The reader must refuse the document rather
// than expand it.
TEST(MetalinkTest, RefusesHostileDocuments) {
    const std::string url = "<url>http://x.test/f</url>";
    std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE metalink [<!ENTITY a \"aaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
        "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
        "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">"
        "<!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\"><!ENTITY i \"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\">]>"
        "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"><file name=\"&i;\"><url>http://x.test/&i;</url></file></metalink>";
    // An entity pointing at a local file through SYSTEM must be refused, not resolved into a URL.
    std::string external =
        "<?xml version=\"1.0\"?><!DOCTYPE metalink [<!ENTITY secret SYSTEM \"file:///etc/hostname\">]>"
        "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"><file name=\"a\"><url>http://x.test/&secret;</url></file></metalink>";
    // A DOCTYPE naming an outside DTD is refused even with no entity used in the body.
    std::string externalDtd =
        "<?xml version=\"1.0\"?><!DOCTYPE metalink SYSTEM \"file:///etc/hostname\">"
        "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"><file name=\"a\">" + url + "</file></metalink>";
    // i runs from 0 to 10000 inclusive, giving 10,001 files: one past the limit the case label
    // names.
    std::string manyFiles;
    for (int i = 0; i <= 10000; ++i) manyFiles += "<file name=\"f" + std::to_string(i) + "\">" + url + "</file>";
    // Over 4 MiB yields its own code, so the size is checked apart from parsing. The NUL case
    // passes 12 as the length so the embedded zero byte stays in the string instead of ending it.
    // A missing name or a duplicate name is kErrorMetalinkInvalid, while a present but bad name is
    // kErrorMetalinkUnsafeName. FILE:/x shows that scheme filtering ignores case. Twenty nines
    // exceed even an unsigned 64-bit maximum of about 1.8e19.
    const std::vector<Refused> cases = {
        {"billion laughs", laughs, kErrorMetalinkInvalid},
        {"external entity naming a local file", external, kErrorMetalinkInvalid},
        {"external DTD", externalDtd, kErrorMetalinkInvalid},
        {"over 4 MiB", Meta4(File4("a", url + std::string(4 * 1024 * 1024, ' '))), kErrorMetalinkTooLarge},
        {"over 10,000 files", Meta4(manyFiles), kErrorMetalinkTooManyFiles},
        {"not XML", "<metalink", kErrorMetalinkInvalid},
        {"empty", "", kErrorMetalinkInvalid},
        {"a NUL byte", std::string("<metalink\0/>", 12), kErrorMetalinkInvalid},
        {"another root", "<feed xmlns=\"urn:ietf:params:xml:ns:metalink\"/>", kErrorMetalinkInvalid},
        {"no namespace", "<metalink><file name=\"a\">" + url + "</file></metalink>", kErrorMetalinkInvalid},
        {"no files", Meta4(""), kErrorMetalinkInvalid},
        {"parent folder", Meta4(File4("../evil", url)), kErrorMetalinkUnsafeName},
        {"inner parent folder", Meta4(File4("a/../../evil", url)), kErrorMetalinkUnsafeName},
        {"absolute path", Meta4(File4("/etc/cron.d/evil", url)), kErrorMetalinkUnsafeName},
        {"dot", Meta4(File4(".", url)), kErrorMetalinkUnsafeName},
        {"empty component", Meta4(File4("a//b", url)), kErrorMetalinkUnsafeName},
        {"trailing slash", Meta4(File4("a/", url)), kErrorMetalinkUnsafeName},
        {"backslash", Meta4(File4("..\\evil", url)), kErrorMetalinkUnsafeName},
        {"control byte", Meta4(File4("a&#10;b", url)), kErrorMetalinkUnsafeName},
        {"empty name", Meta4(File4("", url)), kErrorMetalinkUnsafeName},
        {"no name", Meta4("<file>" + url + "</file>"), kErrorMetalinkInvalid},
        {"twice the same name", Meta4(File4("a", url) + File4("a", url)), kErrorMetalinkInvalid},
        {"only file: and javascript:",
         Meta4(File4("a", "<url>file:///etc/passwd</url><url>javascript:alert(1)</url><url>FILE:/x</url>")),
         kErrorMetalinkNoSource},
        {"no url at all", Meta4(File4("a", "<size>1</size>")), kErrorMetalinkNoSource},
        {"negative size", Meta4(File4("a", "<size>-1</size>" + url)), kErrorMetalinkInvalid},
        {"size beyond 64 bits", Meta4(File4("a", "<size>99999999999999999999</size>" + url)), kErrorMetalinkInvalid},
        {"short sha-256", Meta4(File4("a", "<hash type=\"sha-256\">abcd</hash>" + url)), kErrorMetalinkInvalid},
        {"sha-1 not hex", Meta4(File4("a", "<hash type=\"sha-1\">" + std::string(40, 'g') + "</hash>" + url)),
         kErrorMetalinkInvalid},
        {"pieces of length 0",
         Meta4(File4("a", "<size>1</size><pieces length=\"0\" type=\"sha-1\"><hash>" + kSha1Hex + "</hash></pieces>" + url)),
         kErrorMetalinkInvalid},
    };
    // A fresh Metalink each time, so an empty file list proves a refused document leaves nothing
    // half-filled, and a non-empty detail proves every refusal explains itself.
    for (const Refused& entry : cases) {
        Metalink metalink;
        std::string detail;
        EXPECT_EQ(ParseMetalink(entry.m_strDocument, {}, metalink, detail), entry.m_nError) << entry.m_pWhat;
        EXPECT_TRUE(metalink.m_vecFiles.empty()) << entry.m_pWhat;
        EXPECT_FALSE(detail.empty()) << entry.m_pWhat;
    }
}

// Unlike the cases above, LoadMetalink reads the document from disk. The marker text must reach
// neither the error detail nor the output, so the entity was never resolved, not merely resolved
// and then discarded.
TEST(MetalinkTest, ExternalEntityContentAppearsNowhere) {
    // A file only this test knows the content of, named by an entity.
    pellago::test::TempDir dir;
    // The secret lives in a fresh temporary folder, so its content cannot come from anywhere else.
    std::string secret = dir.Path() + "/secret.txt";
    pellago::test::WriteFile(secret, "TOPSECRET-7c1e");
    std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE metalink [<!ENTITY s SYSTEM \"file://" + secret +
                      "\">]><metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"><file name=\"a&s;\">"
                      "<url>http://x.test/&s;</url></file></metalink>";
    std::string path = dir.Path() + "/x.meta4";
    pellago::test::WriteFile(path, doc);
    Metalink metalink;
    std::string detail;
    EXPECT_EQ(LoadMetalink(path, {}, metalink, detail), kErrorMetalinkInvalid);
    EXPECT_EQ(detail.find("TOPSECRET"), std::string::npos);
    EXPECT_TRUE(metalink.m_vecFiles.empty());
}

// Opening a FIFO for reading blocks until a writer appears, and none ever does here, so returning
// at all shows the loader rejects anything but a regular file before reading it.
TEST(MetalinkTest, OnlyARegularFileIsRead) {
    pellago::test::TempDir dir;
    std::string fifo = dir.File("x.meta4");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Metalink metalink;
    std::string detail;
    // Neither hangs on the FIFO nor reads a folder.
    EXPECT_EQ(LoadMetalink(fifo, {}, metalink, detail), kErrorReadFileFailed);
    // A directory path gets the same code as the FIFO.
    EXPECT_EQ(LoadMetalink(dir.Path(), {}, metalink, detail), kErrorReadFileFailed);
    // A missing file returns the errno value ENOENT itself rather than a library code, so the
    // loader's return values include raw errno numbers.
    EXPECT_EQ(LoadMetalink(dir.File("missing.meta4"), {}, metalink, detail), ENOENT);
}

// The suffix check ignores case, needs a dot before it (a bare "meta4" fails), and treats the
// empty name as not a Metalink file.
TEST(MetalinkTest, SuffixNamesMetalinkFiles) {
    const std::pair<const char*, bool> cases[] = {
        {"a.meta4", true}, {"A.META4", true}, {"x.metalink", true}, {"meta4", false}, {"a.torrent", false}, {"", false}};
    for (const auto& [name, expected] : cases) EXPECT_EQ(HasMetalinkSuffix(name), expected) << name;
}

}  // namespace
}  // namespace quarvel
