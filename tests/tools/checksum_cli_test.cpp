// pellago-cli's --checksum and the digests servers state, end to end
// against a real nginx on loopback.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quarvel.h"
#include "support/daemon.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "tools/cli_runner.h"

using namespace pellago::test;
using namespace std::chrono_literals;

namespace {

std::string Digest(const std::string& openSslName, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out, &size, EVP_get_digestbyname(openSslName.c_str()), nullptr);
    return std::string(reinterpret_cast<char*>(out), size);
}

std::string Hex(const std::string& bytes, bool upper = false) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

std::string Base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// The same digest with its first byte changed.
std::string Wrong(std::string digest) {
    digest[0] = static_cast<char>(digest[0] ^ 0x5a);
    return digest;
}

class ChecksumCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Over one piece and not a multiple of any block size.
        WriteRandomFile(m_www.File("file.bin"), 3 * 1024 * 1024 + 4321, 31);
        WriteRandomFile(m_www.File("big.bin"), 24 * 1024 * 1024, 32);
        m_strFile = ReadFile(m_www.File("file.bin"));
        std::string sha256 = Digest("SHA256", m_strFile), sha512 = Digest("SHA512", m_strFile);
        std::string root = m_www.Path();
        // Each location serves the same files with one digest header; nginx
        // adds it to the 200 and to every 206.
        auto location = [&](const std::string& name, const std::string& header) {
            return "location /" + name + "/ { alias " + root + "/; add_header " + header + "; }\n";
        };
        m_pServer = std::make_unique<NginxServer>(
            root, location("repr-right", "Repr-Digest 'sha-256=:" + Base64(sha256) + ":'") +
                      location("repr-wrong", "Repr-Digest 'sha-512=:" + Base64(Wrong(sha512)) + ":, sha-256=:" +
                                                 Base64(sha256) + ":'") +
                      location("repr-malformed", "Repr-Digest 'sha-256=:" + Base64(Wrong(sha256)) + "'") +
                      location("legacy-right", "Digest 'SHA-512=" + Base64(sha512) + "'") +
                      location("legacy-wrong", "Digest 'sha-256=" + Base64(Wrong(sha256)) + ", md5=AAAA'") +
                      location("unknown-only", "Repr-Digest 'md5=:" + Base64(Wrong(Digest("MD5", m_strFile))) +
                                                   ":, crc32=:AAAAAA==:'"));
        if (!m_pServer->Ok()) GTEST_SKIP() << "nginx did not start";
    }

    std::string Url(const std::string& path) const { return m_pServer->Url(path); }

    // What a failed run must show: the mismatch code, both digests in hex,
    // no file under the final name, and the bytes kept as `kept`.
    void ExpectMismatch(const CliResult& result, const std::string& expectedHex, const std::string& actualHex,
                        const std::string& name, const std::string& kept, const std::string& bytes) {
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_EQ(ErrorCodeIn(result.output), QUARVEL_ERROR_CHECKSUM_MISMATCH) << result.output;
        size_t line = result.output.find("ERR: ");
        ASSERT_NE(line, std::string::npos) << result.output;
        std::string error = result.output.substr(line, result.output.find('\n', line) - line);
        EXPECT_NE(error.find("CHECKSUM_MISMATCH"), std::string::npos) << error;
        EXPECT_NE(error.find("expected "), std::string::npos) << error;
        EXPECT_NE(error.find(expectedHex), std::string::npos) << error;
        EXPECT_NE(error.find("got " + actualHex), std::string::npos) << error;
        EXPECT_NE(error.find(kept), std::string::npos) << error;
        EXPECT_FALSE(FileExists(m_out.File(name)));
        EXPECT_FALSE(FileExists(m_out.File(name + QUARVEL_TEMP_SUFFIX)));
        EXPECT_TRUE(ReadFile(kept) == bytes) << kept << " is not the downloaded file, byte for byte";
    }

    TempDir m_www;
    TempDir m_out;
    std::string m_strFile;
    std::unique_ptr<NginxServer> m_pServer;
};

TEST_F(ChecksumCliTest, EveryTypeRightAndWrong) {
    struct Row {
        const char* type;
        const char* openSsl;
        bool upperHex;
    };
    const Row rows[] = {
        {"md5", "MD5", false}, {"sha-1", "SHA1", true}, {"SHA-256", "SHA256", false}, {"sha-512", "SHA512", true}};
    for (const Row& row : rows) {
        std::string digest = Digest(row.openSsl, m_strFile);
        std::string right = std::string(row.type) + "=" + Hex(digest, row.upperHex);
        std::string name = std::string("right-") + row.openSsl + ".bin";
        CliResult ok = RunCli({"-q", "-x", "4", "--checksum=" + right, "-d", m_out.Path(), "-o", name, Url("/file.bin")});
        EXPECT_EQ(ok.status, 0) << row.type << ": " << ok.output;
        EXPECT_TRUE(ReadFile(m_out.File(name)) == m_strFile) << row.type;
        EXPECT_FALSE(FileExists(m_out.File(name + QUARVEL_BAD_CHECKSUM_SUFFIX))) << row.type;

        // A file already holding the first kept name is someone's: it stays.
        std::string bad = std::string("wrong-") + row.openSsl + ".bin";
        std::string planted = m_out.File(bad + QUARVEL_BAD_CHECKSUM_SUFFIX);
        WriteFile(planted, "not ours");
        std::string wrong = Wrong(digest);
        CliResult failed = RunCli({"-q", "-x", "4", "--checksum", std::string(row.type) + "=" + Hex(wrong, row.upperHex),
                                   "-d", m_out.Path(), "-o", bad, Url("/file.bin")});
        SCOPED_TRACE(row.type);
        ExpectMismatch(failed, Hex(wrong), Hex(digest), bad, planted + ".1", m_strFile);
        EXPECT_EQ(ReadFile(planted), "not ours");
    }
}

TEST_F(ChecksumCliTest, ChecksumsThatAreNoneAreUsageErrors) {
    std::string sha256 = Hex(Digest("SHA256", m_strFile));
    for (std::string text : {"sha-256=" + sha256.substr(1), "sha-256=" + sha256 + "0", "sha-256=" + sha256.substr(2) + "zz",
                             "crc32=" + sha256, "sha256" + sha256, std::string("sha-256="), "=" + sha256}) {
        CliResult result = RunCli({"-q", "--checksum=" + text, "-d", m_out.Path(), Url("/file.bin")});
        EXPECT_EQ(result.status, 2) << text << ": " << result.output;
        EXPECT_FALSE(FileExists(m_out.File("file.bin"))) << text;
    }
}

// What servers state: checked when the user gave nothing, never in place
// of what the user gave, and ignored when it is not a digest we can use.
TEST_F(ChecksumCliTest, DigestsTheServerStates) {
    std::string sha256 = Digest("SHA256", m_strFile), sha512 = Digest("SHA512", m_strFile);
    struct Row {
        const char* location;
        std::string checksum;  // --checksum, or empty
        std::string expectedHex;  // empty: completes
        std::string actualHex;
    };
    const Row rows[] = {
        {"repr-right", "", "", ""},
        {"legacy-right", "", "", ""},
        {"repr-malformed", "", "", ""},
        {"unknown-only", "", "", ""},
        // sha-512 is preferred over sha-256 when a server names both.
        {"repr-wrong", "", Hex(Wrong(sha512)), Hex(sha512)},
        {"legacy-wrong", "", Hex(Wrong(sha256)), Hex(sha256)},
        {"repr-wrong", "sha-256=" + Hex(sha256), "", ""},
        {"repr-right", "sha-1=" + Hex(Wrong(Digest("SHA1", m_strFile))), Hex(Wrong(Digest("SHA1", m_strFile))),
         Hex(Digest("SHA1", m_strFile))},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.location) + " " + row.checksum);
        std::string name = "served-" + std::to_string(n++) + ".bin";
        std::vector<std::string> args = {"-q", "-x", "3", "-d", m_out.Path(), "-o", name};
        if (!row.checksum.empty()) args.push_back("--checksum=" + row.checksum);
        args.push_back(Url("/" + std::string(row.location) + "/file.bin"));
        CliResult result = RunCli(args);
        if (row.expectedHex.empty()) {
            EXPECT_EQ(result.status, 0) << result.output;
            EXPECT_TRUE(ReadFile(m_out.File(name)) == m_strFile);
        } else {
            std::string kept = m_out.File(name + QUARVEL_BAD_CHECKSUM_SUFFIX);
            ExpectMismatch(result, row.expectedHex, row.actualHex, name, kept, m_strFile);
        }
    }
}

// The digest is part of what a stopped download keeps: the run that
// resumes it verifies without being told again.
TEST_F(ChecksumCliTest, ResumedDownloadIsStillVerified) {
    std::string big = ReadFile(m_www.File("big.bin"));
    std::string digest = Digest("SHA512", big);
    std::string side = m_out.File(std::string("big.bin") + QUARVEL_SIDE_SUFFIX);
    Process first({PELLAGO_CLI_PATH, "--enable-dht=false", "-x", "4", "--limit-rate", "2M",
                   "--checksum=sha-512=" + Hex(Wrong(digest)), "-d", m_out.Path(), Url("/big.bin")},
                  m_out.File("first.log"));
    // The side file is written once a second while the download runs.
    for (auto deadline = std::chrono::steady_clock::now() + 120s;
         !FileExists(side) && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(FileExists(side));
    first.Kill(SIGINT);
    ASSERT_EQ(first.Wait(), 128 + SIGINT) << ReadFile(m_out.File("first.log"));
    ASSERT_TRUE(FileExists(m_out.File(std::string("big.bin") + QUARVEL_TEMP_SUFFIX)));

    CliResult second = RunCli({"-x", "4", "-d", m_out.Path(), Url("/big.bin")});
    EXPECT_NE(second.output.find("Resuming from"), std::string::npos) << second.output;
    ExpectMismatch(second, Hex(Wrong(digest)), Hex(digest), "big.bin",
                   m_out.File(std::string("big.bin") + QUARVEL_BAD_CHECKSUM_SUFFIX), big);

    // Told the right digest, the next run fetches the file again and keeps it.
    CliResult third = RunCli({"-q", "-x", "4", "--checksum=sha-512=" + Hex(digest), "-d", m_out.Path(), Url("/big.bin")});
    EXPECT_EQ(third.status, 0) << third.output;
    EXPECT_TRUE(ReadFile(m_out.File("big.bin")) == big);
}

}  // namespace
