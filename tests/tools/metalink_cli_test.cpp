// pellago-cli with Metalink files, end to end: real nginx and lighttpd
// mirrors on loopback (a corrupted copy, a slow one, a missing one), aria2c
// given the same file as the reference, and hostile Metalinks that must be
// refused without a byte written or fetched.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "quarvel.h"
#include "support/daemon.h"
#include "support/libtorrent_peer.h"
#include "support/lighttpd_server.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "tools/cli_runner.h"

using namespace pellago::test;

namespace {

// Piece length used both for the pieces element and as the stride of the corruption in SetUp.
constexpr int64_t kPiece = 256 * 1024;

// Hashes data with the OpenSSL digest called name and renders it as lowercase hex, high nibble
// first, two characters per byte, so SHA256 gives 64 characters and SHA1 gives 40.
std::string Digest(const char* name, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out, &size, EVP_get_digestbyname(name), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += "0123456789abcdef"[out[i] >> 4];
        hex += "0123456789abcdef"[out[i] & 15];
    }
    return hex;
}

// Builds one url element; the location attribute appears only when a location is passed, and the
// tests give priority 1 to the mirror they mean to be tried first.
std::string Url(const std::string& url, int priority, const std::string& location = "") {
    return "<url priority=\"" + std::to_string(priority) + "\"" + (location.empty() ? "" : " location=\"" + location + "\"") +
           ">" + url + "</url>\n";
}

std::string Meta4(const std::string& files) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n" + files +
           "</metalink>\n";
}

// Lists every file and folder below dir, recursively, as full paths and in the iterator's order,
// which is unspecified; callers that compare more than one entry must sort or fix their
// expectations.
std::vector<std::string> FilesBelow(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) names.push_back(entry.path().string());
    return names;
}

class MetalinkCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Not a whole number of pieces; the corrupted copy has the same size
        // and wrong bytes in every third piece.
        WriteRandomFile(m_www.File("file.bin"), 24 * kPiece + 1234, 77);
        m_strData = ReadFile(m_www.File("file.bin"));
        std::string bad = m_strData;
        // Pieces 1, 4, 7, ..., 22 (eight of them) each get one byte flipped at offset 100; XOR
        // with 0x55 always changes the byte, and piece 25 would start past the end, which stops
        // the loop.
        for (int64_t piece = 1; piece * kPiece < static_cast<int64_t>(bad.size()); piece += 3)
            bad[static_cast<size_t>(piece * kPiece + 100)] ^= 0x55;
        std::filesystem::create_directories(m_www.File("bad"));
        WriteFile(m_www.File("bad/file.bin"), bad);
        // A mirror of the wrong size, 1000 bytes against the 6292690 declared.
        WriteFile(m_www.File("small.bin"), std::string(1000, 's'));
    }

    // Always declares the size and SHA-256 of m_strData whatever name is given, plus a second hash
    // of another type; sha256 overrides the real digest, and pieces adds one SHA-1 per 256 KiB
    // slice, the last covering the 1234 leftover bytes.
    std::string FileElement(const std::string& name, const std::string& urls, bool pieces = true,
                            const std::string& sha256 = "") {
        std::string body = "<file name=\"" + name + "\">\n<size>" + std::to_string(m_strData.size()) + "</size>\n" +
                           "<hash type=\"sha-256\">" + (sha256.empty() ? Digest("SHA256", m_strData) : sha256) +
                           "</hash>\n<hash type=\"gost-94\">00ff</hash>\n";
        if (pieces) {
            body += "<pieces length=\"" + std::to_string(kPiece) + "\" type=\"sha-1\">\n";
            for (size_t at = 0; at < m_strData.size(); at += kPiece)
                body += "<hash>" + Digest("SHA1", std::string_view(m_strData).substr(at, kPiece)) + "</hash>\n";
            body += "</pieces>\n";
        }
        return body + urls + "</file>\n";
    }

    std::string Write(const std::string& name, const std::string& content) {
        std::string path = m_work.File(name);
        WriteFile(path, content);
        return path;
    }

    TempDir m_www;
    TempDir m_work;
    std::string m_strData;
};

TEST_F(MetalinkCliTest, CorruptSlowAndMissingMirrorsStillGiveTheRightFile) {
    // nginx answers 404 for /missing/, and lighttpd limits /slow/ to 512 KB/s so that mirror lags
    // behind the others.
    NginxServer nginx(m_www.Path(), "location /missing/ { return 404; }\n");
    LighttpdServer lighttpd(m_www.Path(), "$HTTP[\"url\"] =~ \"^/slow/\" { connection.kbytes-per-second = 512 }\n");
    if (!nginx.Ok() || !lighttpd.Ok()) GTEST_SKIP() << "nginx or lighttpd did not start";
    std::filesystem::create_directories(m_www.File("slow"));
    std::filesystem::copy_file(m_www.File("file.bin"), m_www.File("slow/file.bin"));
    // The file: URL points at the corrupted copy and has priority 1; whichever mirrors the CLI
    // uses, the bytes it writes must equal m_strData.
    std::string others = Url(nginx.Url("/missing/file.bin"), 2) + Url(lighttpd.Url("/slow/file.bin"), 3) +
                         Url(nginx.Url("/file.bin"), 4) + Url(lighttpd.Url("/file.bin"), 5) +
                         Url("file://" + m_www.File("bad/file.bin"), 1);
    struct Case {
        const char* what;
        std::string urls;
        bool referenceMustFinish;
    } cases[] = {
        // The corrupted copy is the best-placed mirror, so it surely
        // delivers pieces. aria2c 1.36 gives such a download up ("Invalid
        // checksum") instead of fetching the pieces elsewhere; should it
        // finish, its bytes must be ours.
        {"a corrupted copy first", Url(nginx.Url("/bad/file.bin"), 1, "de") + others, false},
        {"slow and missing mirrors", others, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string metalink = Write("set.meta4", Meta4(FileElement("iso/file.bin", c.urls)));
        TempDir out;
        // The same -x 4 and Metalink are given to aria2c below, so both tools see identical input.
        CliResult result = RunCli({"-q", "-x", "4", "--metalink-location=de", "-d", out.Path(), metalink});
        ASSERT_EQ(result.status, 0) << result.output << nginx.ErrorLog() << lighttpd.ErrorLog();
        EXPECT_EQ(ReadFile(out.File("iso/file.bin")), m_strData);
        // Nothing but the file: no bad-checksum copy, no temporary or side file.
        EXPECT_EQ(FilesBelow(out.Path()), (std::vector<std::string>{out.File("iso"), out.File("iso/file.bin")}));
        if (!HaveProgram("aria2c")) continue;
        // The reference, given the same Metalink file.
        TempDir reference;
        std::string output;
        // DHT, local peer discovery and peer exchange are off, so aria2c can use only the sources
        // named in the Metalink.
        int status = RunCommand({"aria2c", "--no-conf=true", "-q", "--enable-dht=false", "--bt-enable-lpd=false",
                                 "--enable-peer-exchange=false", "-x", "4", "-d", reference.Path(), metalink},
                                &output);
        if (c.referenceMustFinish) EXPECT_EQ(status, 0) << output;
        // Whenever the reference finishes, even in the case where it may give up, its file must
        // hash the same as ours.
        if (status == 0) EXPECT_EQ(Sha256OfFile(reference.File("iso/file.bin")), Sha256OfFile(out.File("iso/file.bin")));
    }
}

TEST_F(MetalinkCliTest, HostileMetalinksAreRefusedWithNothingWritten) {
    NginxServer nginx(m_www.Path());
    if (!nginx.Ok()) GTEST_SKIP() << "nginx did not start";
    // Its content must never show up in the CLI output, whichever case runs.
    std::string secret = m_work.File("secret.txt");
    WriteFile(secret, "SECRET-c0ffee-do-not-leak");
    std::string good = Url(nginx.Url("/file.bin"), 1);
    // Entity a is 15 characters and each of b to k names the previous one ten times, so &k; would
    // expand to 15 * 10^10 characters; the parser must refuse the document instead of expanding
    // it.
    std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE metalink [\n<!ENTITY a \"laughlaughlaugh\">\n";
    for (char c = 'b'; c <= 'k'; ++c) {
        laughs += std::string("<!ENTITY ") + c + " \"";
        for (int i = 0; i < 10; ++i) laughs += std::string("&") + static_cast<char>(c - 1) + ";";
        laughs += "\">\n";
    }
    laughs += "]>\n<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"><file name=\"&k;\">" + good + "</file></metalink>\n";
    // Entity s names the secret file through SYSTEM and is used in both the file name and the URL
    // path, so resolving it would put the secret into a name on disk or a request.
    std::string external = "<?xml version=\"1.0\"?>\n<!DOCTYPE metalink [<!ENTITY s SYSTEM \"file://" + secret +
                           "\">]>\n<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"><file name=\"a&s;\"><url>" +
                           nginx.Url("/&s;") + "</url></file></metalink>\n";
    std::string many;
    // i runs from 0 to 10000 inclusive: 10001 file elements.
    for (int i = 0; i <= 10000; ++i) many += "<file name=\"f" + std::to_string(i) + "\">" + good + "</file>";
    // The 4 MiB case pads a valid document with a 4 << 20 = 4194304-byte XML comment, so only the
    // size exceeds the limit.
    struct Case {
        const char* what;
        std::string document;
        int32_t error;
    } cases[] = {
        {"billion laughs", laughs, QUARVEL_ERROR_METALINK_INVALID},
        {"external entity naming a local file", external, QUARVEL_ERROR_METALINK_INVALID},
        {"parent folder", Meta4(FileElement("../evil.bin", good)), QUARVEL_ERROR_METALINK_UNSAFE_NAME},
        {"parent folder inside", Meta4(FileElement("a/../../evil.bin", good)), QUARVEL_ERROR_METALINK_UNSAFE_NAME},
        {"absolute path", Meta4(FileElement(m_work.File("evil.bin"), good)), QUARVEL_ERROR_METALINK_UNSAFE_NAME},
        {"only file: and javascript: mirrors",
         Meta4(FileElement("a.bin", Url("file://" + secret, 1) + Url("javascript:fetch('x')", 2) +
                                        Url("data:,SECRET", 3))),
         QUARVEL_ERROR_METALINK_NO_SOURCE},
        {"over 4 MiB", Meta4(FileElement("a.bin", good) + "<!--" + std::string(4 << 20, 'x') + "-->"),
         QUARVEL_ERROR_METALINK_TOO_LARGE},
        {"over 10,000 files", Meta4(many), QUARVEL_ERROR_METALINK_TOO_MANY_FILES},
    };
    // Every case reuses hostile.meta4 and deletes it afterwards; m_work is checked for evil.bin
    // because the absolute-path case names a file there.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string metalink = Write("hostile.meta4", c.document);
        TempDir out;
        CliResult result = RunCli({"-q", "-d", out.Path(), metalink});
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_EQ(ErrorCodeIn(result.output), c.error) << result.output;
        EXPECT_EQ(result.output.find("SECRET"), std::string::npos) << result.output;
        EXPECT_TRUE(FilesBelow(out.Path()).empty());
        EXPECT_FALSE(FileExists(m_work.File("evil.bin")));
        std::filesystem::remove(metalink);
    }
}

TEST_F(MetalinkCliTest, ServersAreHeldToTheMetalink) {
    // Each file of a Metalink against what its server really has.
    NginxServer nginx(m_www.Path());
    if (!nginx.Ok()) GTEST_SKIP() << "nginx did not start";
    // A 3.0 document: the sha384 entry holds a two-digit value, and the file: mirror has the
    // higher preference (100 against 90); the case expects both ignored and the file fetched from
    // nginx.
    std::string v3 =
        "<?xml version=\"1.0\"?>\n<metalink version=\"3.0\" xmlns=\"http://www.metalinker.org/\"><files>"
        "<file name=\"v3.bin\"><size>" + std::to_string(m_strData.size()) + "</size><verification>"
        "<hash type=\"sha384\">ab</hash><hash type=\"sha256\">" + Digest("SHA256", m_strData) + "</hash></verification>"
        "<resources><url type=\"ftp\" preference=\"100\">file:///etc/hostname</url>"
        "<url type=\"http\" preference=\"90\">" + nginx.Url("/file.bin") + "</url></resources></file></files></metalink>\n";
    // Declares 1073741824 bytes (1 GiB) while the only mirror serves the 1000-byte small.bin.
    std::string giB = "<file name=\"huge.bin\"><size>1073741824</size>" + Url(nginx.Url("/small.bin"), 1) + "</file>";
    struct Case {
        const char* what;
        std::string name;
        std::string document;
        int32_t error;  // 0: the file arrives whole
        std::vector<std::string> left;  // what the folder holds after
    } cases[] = {
        {"3.0 file, unknown hash type ignored, file: mirror dropped", "set.metalink", v3, 0, {"v3.bin"}},
        {"1 GiB declared, the server has 1000 bytes", "huge.meta4", Meta4(giB), QUARVEL_ERROR_FILE_SIZE_NOT_MATCH,
         {"huge.bin" QUARVEL_SIDE_SUFFIX}},
        {"the best mirror has a file of another size: dropped, the next serves", "sizes.meta4",
         Meta4(FileElement("s.bin", Url(nginx.Url("/small.bin"), 1) + Url(nginx.Url("/file.bin"), 2))), 0, {"s.bin"}},
        {"the whole-file hash is wrong", "wrong.meta4",
         Meta4(FileElement("w.bin", Url(nginx.Url("/file.bin"), 1), false, std::string(64, '0'))),
         QUARVEL_ERROR_CHECKSUM_MISMATCH, {"w.bin" QUARVEL_BAD_CHECKSUM_SUFFIX, "w.bin" QUARVEL_SIDE_SUFFIX}},
        {"only a corrupted mirror: pieces cannot be mended", "corrupt.meta4",
         Meta4(FileElement("c.bin", Url(nginx.Url("/bad/file.bin"), 1))), QUARVEL_ERROR_CHECKSUM_MISMATCH,
         {"c.bin" QUARVEL_BAD_CHECKSUM_SUFFIX, "c.bin" QUARVEL_SIDE_SUFFIX}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir out;
        CliResult result = RunCli({"-q", "-d", out.Path(), Write(c.name, c.document)});
        EXPECT_EQ(ErrorCodeIn(result.output), c.error) << result.output;
        EXPECT_EQ(result.status, c.error == 0 ? 0 : 1) << result.output;
        // A failed run keeps its side file, as for any URL, and nothing else.
        std::vector<std::string> left;
        for (const std::string& name : c.left) left.push_back(out.File(name));
        std::vector<std::string> found = FilesBelow(out.Path());
        // Both lists are sorted, since FilesBelow returns entries in unspecified order and failed
        // cases leave two files.
        std::sort(found.begin(), found.end());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(found, left);
        if (c.error == 0) {
            // Successful cases list exactly one file, the one downloaded.
            EXPECT_EQ(ReadFile(left.at(0)), m_strData);
        }
    }
}

TEST_F(MetalinkCliTest, TorrentOnlyFileIsFetchedAndRunAsATorrent) {
    if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is missing";
    NginxServer nginx(m_www.Path());
    if (!nginx.Ok()) GTEST_SKIP() << "nginx did not start";
    // The torrent's only peer is its web seed, the same nginx.
    MakeTorrentWithLibtorrent(m_www.File("file.bin"), m_www.File("file.torrent"), 64 * 1024,
                              {"--web-seed", nginx.Url("/file.bin")});
    // The only usable source is the torrent metaurl; the javascript: url must be dropped without
    // making the file fail.
    std::string metalink =
        Write("t.meta4", Meta4("<file name=\"file.bin\"><metaurl mediatype=\"torrent\">" + nginx.Url("/file.torrent") +
                               "</metaurl><url>javascript:void(0)</url></file>"));
    TempDir out;
    CliResult result = RunCli({"-q", "-d", out.Path(), metalink});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(ReadFile(out.File("file.bin")), m_strData);
    // The fetched .torrent stays in the output folder next to the data.
    EXPECT_TRUE(FileExists(out.File("file.torrent")));
}

}  // namespace
