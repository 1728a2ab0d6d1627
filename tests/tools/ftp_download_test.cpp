// pellago-cli fetching from a real FTP server (pyftpdlib) over several
// connections, each resuming at its own offset with REST.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "cli_runner.h"
#include "support/ftp_server.h"
#include "support/temp_dir.h"

using namespace pellago::test;

namespace {

TEST(FtpDownload, SplitOverSeveralConnections) {
    TempDir root, out;
    WriteRandomFile(root.File("big.bin"), 12 * 1024 * 1024 + 777, 21);
    FtpServer server(root.Path(), "alice", "secret");
    if (!server.Ok()) GTEST_SKIP() << "the FTP server did not start";
    CliResult result =
        RunCli({"-q", "-x", "4", "-d", out.Path(), server.Url("/big.bin", "alice:secret")});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(Sha256OfFile(out.File("big.bin")), Sha256OfFile(root.File("big.bin")));
    std::vector<std::string> commands = server.Commands();
    auto count = [&](const std::string& prefix) {
        return std::count_if(commands.begin(), commands.end(),
                             [&](const std::string& c) { return c.starts_with(prefix); });
    };
    EXPECT_GE(count("RETR big.bin"), 2);
    EXPECT_GE(count("REST "), 1);
    EXPECT_EQ(count("USER alice"), count("RETR big.bin"));
}

}  // namespace
