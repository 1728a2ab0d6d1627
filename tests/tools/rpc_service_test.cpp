// pellago-cli --enable-rpc end to end: the same client script, written with
// a real client library of the protocol, run against the reference server
// and against us must see the same; and a service killed mid-download
// resumes its task at the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/daemon.h"
#include "support/http_exchange.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

using namespace pellago::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kSecret = "parity-secret";

// The headless service with its home and XDG folders inside `home`.
Process StartService(const std::string& home, uint16_t port, const std::string& log) {
    return Process({"env", "HOME=" + home, "XDG_STATE_HOME=" + home + "/state", "XDG_CONFIG_HOME=" + home + "/config",
                    PELLAGO_CLI_PATH, "--enable-rpc", "--rpc-listen-port=" + std::to_string(port),
                    std::string("--rpc-secret=") + kSecret, "--dir=" + home + "/dl"},
                   log);
}

json Rpc(uint16_t port, const std::string& method, json params) {
    params.insert(params.begin(), std::string("token:") + kSecret);
    std::string body = PostJsonRpc(port, json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump());
    json answer = json::parse(body, nullptr, false);
    return answer.is_object() && answer.contains("result") ? answer["result"] : json();
}

// The client library comes from the npm registry, pinned by the lock file,
// installed once into the build folder; without npm or the registry (an
// offline machine with an empty cache) the comparison is skipped.
bool PrepareClient(std::string& folder, std::string& why) {
    folder = std::string(PELLAGO_BINARY_DIR) + "/rpc_client";
    std::filesystem::create_directories(folder);
    for (const char* name : {"package.json", "package-lock.json", "parity.mjs"})
        std::filesystem::copy_file(std::string(PELLAGO_SOURCE_DIR) + "/tests/rpc_client/" + name, folder + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
    if (!HaveProgram("node") || !HaveProgram("npm")) return why = "node or npm is missing", false;
    if (std::filesystem::exists(folder + "/node_modules/aria2/package.json")) return true;
    std::string output;
    if (RunCommand({"npm", "ci", "--prefix", folder, "--prefer-offline", "--no-audit", "--no-fund"}, &output) != 0)
        return why = "npm could not install the client library: " + output, false;
    return true;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(RpcService, SameClientSeesTheSameAsWithTheReferenceServer) {
    if (!HaveProgram("aria2c")) GTEST_SKIP() << "aria2c is missing";
    std::string client, why;
    if (!PrepareClient(client, why)) GTEST_SKIP() << why;
    TempDir www;
    std::filesystem::create_directories(www.Path() + "/slow");
    WriteRandomFile(www.File("slow/big.bin"), 30 << 20, 5);
    WriteRandomFile(www.File("small.bin"), 300000, 6);
    // The big one is slow enough to be paused, resumed and removed while it runs.
    NginxServer nginx(www.Path(), "location /slow/ { limit_rate 100k; }");
    if (!nginx.Ok()) GTEST_SKIP() << "nginx did not start";
    const std::string base = nginx.Url("");

    TempDir temp;
    std::filesystem::create_directories(temp.Path() + "/ref");
    std::filesystem::create_directories(temp.Path() + "/home/dl");
    uint16_t refPort = FreePort();
    // Nothing beyond loopback: no DHT, local discovery or peer exchange.
    Process reference({"aria2c", "--enable-rpc", "--rpc-listen-port=" + std::to_string(refPort),
                       std::string("--rpc-secret=") + kSecret, "--no-conf", "--enable-dht=false", "--enable-dht6=false",
                       "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--quiet", "--dir=" + temp.Path() + "/ref"},
                      temp.File("aria2c.log"));
    ASSERT_TRUE(WaitForPort(refPort, 60000));
    uint16_t ourPort = FreePort();
    Process ours = StartService(temp.Path() + "/home", ourPort, temp.File("pellago.log"));
    ASSERT_TRUE(WaitForPort(ourPort, 60000)) << ReadFile(temp.File("pellago.log"));

    std::string refOutput, ourOutput;
    int refStatus = RunCommand({"node", client + "/parity.mjs", std::to_string(refPort), kSecret, base, temp.Path() + "/ref"}, &refOutput);
    int ourStatus = RunCommand({"node", client + "/parity.mjs", std::to_string(ourPort), kSecret, base, temp.Path() + "/home/dl"}, &ourOutput);
    ASSERT_EQ(refStatus, 0) << refOutput;
    ASSERT_EQ(ourStatus, 0) << ourOutput;
    std::vector<std::string> refLines = Lines(refOutput), ourLines = Lines(ourOutput);
    EXPECT_GE(refLines.size(), 35u);
    for (size_t i = 0; i < std::max(refLines.size(), ourLines.size()); ++i)
        EXPECT_EQ(i < ourLines.size() ? ourLines[i] : "", i < refLines.size() ? refLines[i] : "") << "line " << i + 1;
    EXPECT_EQ(Sha256OfFile(temp.Path() + "/home/dl/small.bin"), Sha256OfFile(www.File("small.bin")));

    // SIGTERM ends the service cleanly.
    ours.Kill(SIGTERM);
    EXPECT_EQ(ours.Wait(), 0);
}

TEST(RpcService, KilledServiceResumesItsDownloadAtTheNextStart) {
    TempDir www;
    const int64_t size = 24 << 20;
    WriteRandomFile(www.File("file.bin"), size, 9);
    NginxServer nginx(www.Path(), "limit_rate 256k;");
    if (!nginx.Ok()) GTEST_SKIP() << "nginx did not start";
    TempDir temp;
    const std::string home = temp.Path() + "/home";
    std::filesystem::create_directories(home + "/dl");

    uint16_t port = FreePort();
    Process service = StartService(home, port, temp.File("first.log"));
    ASSERT_TRUE(WaitForPort(port, 60000)) << ReadFile(temp.File("first.log"));
    json gid = Rpc(port, "aria2.addUri", {{nginx.Url("/file.bin")}, {{"split", "4"}}});
    ASSERT_TRUE(gid.is_string());
    auto completed = [&](const json& g) {
        json status = Rpc(port, "aria2.tellStatus", {g, {"completedLength", "status"}});
        return status.is_object() ? std::stoll(status["completedLength"].get<std::string>()) : -1;
    };
    int64_t atKill = 0;
    for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end && atKill < size / 3;
         std::this_thread::sleep_for(250ms))
        atKill = completed(gid);
    ASSERT_GE(atKill, size / 3);
    ASSERT_LT(atKill, size);
    // Let one more save of the task file through, then no goodbye.
    std::this_thread::sleep_for(1500ms);
    service.Kill(SIGKILL);
    service.Wait();

    port = FreePort();
    service = StartService(home, port, temp.File("second.log"));
    ASSERT_TRUE(WaitForPort(port, 60000)) << ReadFile(temp.File("second.log"));
    json active = json::array();
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end && active.empty();
         std::this_thread::sleep_for(250ms))
        active = Rpc(port, "aria2.tellActive", json::array({json::array({"gid", "completedLength"})}));
    ASSERT_EQ(active.size(), 1u) << "the task did not come back running";
    json again = active[0]["gid"];
    // The resume record brings the pieces back at once; a fresh start shows
    // nothing at first and 1 MiB a second after.
    int64_t first = 0;
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end && first <= 0;
         std::this_thread::sleep_for(100ms))
        first = completed(again);
    EXPECT_GE(first, atKill / 2);
    std::string state;
    for (auto end = std::chrono::steady_clock::now() + 180s; std::chrono::steady_clock::now() < end && state != "complete";
         std::this_thread::sleep_for(250ms)) {
        json status = Rpc(port, "aria2.tellStatus", {again, {"status"}});
        state = status.is_object() ? status["status"].get<std::string>() : "";
    }
    ASSERT_EQ(state, "complete");
    EXPECT_EQ(Sha256OfFile(home + "/dl/file.bin"), Sha256OfFile(www.File("file.bin")));
    service.Kill(SIGTERM);
    EXPECT_EQ(service.Wait(), 0);
}

// The page at "/" in headless Chromium: it lists a download added through
// its form, shows progress moving, pauses and resumes it; a page of
// another origin in the same browser can neither add a task nor open the
// WebSocket.
TEST(RpcService, WebPageDrivesDownloadsAndOtherSitesCannot) {
    if (!HaveProgram("chromium")) GTEST_SKIP() << "chromium is not installed";
    TempDir www;
    WriteRandomFile(www.File("page-test.bin"), 16 << 20, 12);
    WriteFile(www.File("other.html"), "<!doctype html><title>elsewhere</title><p>another site</p>");
    NginxServer nginx(www.Path(), "limit_rate 128k;");
    if (!nginx.Ok()) GTEST_SKIP() << "nginx did not start";
    TempDir temp;
    const std::string home = temp.Path() + "/home";
    std::filesystem::create_directories(home + "/dl");
    uint16_t port = FreePort();
    Process service = StartService(home, port, temp.File("service.log"));
    ASSERT_TRUE(WaitForPort(port, 60000)) << ReadFile(temp.File("service.log"));

    const std::string results = temp.File("page.txt");
    std::string output;
    int status = RunCommand({"python3", std::string(PELLAGO_SOURCE_DIR) + "/tests/tools/rpc_page_driver.py",
                             temp.Path() + "/chromium", "http://127.0.0.1:" + std::to_string(port) + "/", kSecret,
                             nginx.Url("/page-test.bin"), nginx.Url("/other.html"), results},
                            &output);
    std::string said = ReadFile(results);
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(said.find("error="), std::string::npos) << said << ReadFile(results + ".chromium.log");
    for (const char* line : {"listed=page-test.bin\n", "progress_moved=1\n", "paused=1\n", "resumed=1\n",
                             "other_origin_websocket=refused\n", "rows_after_other_origin=1\n"})
        EXPECT_NE(said.find(line), std::string::npos) << line << " in\n" << said;
    json all = Rpc(port, "aria2.tellActive", json::array({json::array({"gid"})}));
    json waiting = Rpc(port, "aria2.tellWaiting", {0, 100, json::array({"gid"})});
    json stopped = Rpc(port, "aria2.tellStopped", {0, 100, json::array({"gid"})});
    EXPECT_EQ(all.size() + waiting.size() + stopped.size(), 1u) << "a task was added from another origin";
}

}  // namespace
