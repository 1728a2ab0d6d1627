// The remote control against hostile and ordinary clients on a real
// socket: the HTTP checks (Host, Origin, bounds), the JSON-RPC errors, the
// token, the refusals of file: URIs and folders outside home, and the
// WebSocket's frame checks. The task list is not started, so a task the
// methods add only waits in the queue: what matters is whether one is made.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "model/tasks_manager.h"
#include "rpc/http_request.h"
#include "rpc/rpc_methods.h"
#include "rpc/rpc_server.h"
#include "support/daemon.h"
#include "support/http_exchange.h"
#include "support/temp_dir.h"

namespace pellago::rpc {
namespace {

using nlohmann::json;

// Stands in for the program around the server. The two limits are kept in public fields, so a test
// can read back what aria2.changeGlobalOption set. The save folder is always home/dl and cannot be
// changed, and torrents go to home/torrents.
class TestHost final : public RpcHost {
public:
    explicit TestHost(std::filesystem::path home) : m_home(std::move(home)) {}
    // Stores both limits as given. HandlesFollowTasksThroughTheMethods expects "1M" to arrive here
    // as 1 << 20 = 1048576 in m_nDown.
    void SetGlobalLimits(int64_t download, int64_t upload) override { m_nDown = download, m_nUp = upload; }
    int64_t GlobalDownloadLimit() const override { return m_nDown; }
    int64_t GlobalUploadLimit() const override { return m_nUp; }
    std::filesystem::path HomeFolder() const override { return m_home; }
    std::filesystem::path DefaultSaveFolder() const override { return m_home / "dl"; }
    void SetDefaultSaveFolder(const std::filesystem::path&) override {}
    std::filesystem::path TorrentFolder() const override { return m_home / "torrents"; }
    EngineInterface& Engine() override { return DefaultEngine(); }
    int64_t m_nDown = 0, m_nUp = 0;

private:
    std::filesystem::path m_home;
};

// The secret of the fixture's RpcMethods and the default token of Call. "s3cr3T" and "s3cr3t!" are
// wrong tokens because they differ from it by one letter's case or by one extra character.
constexpr const char* kSecret = "s3cr3t";

// The server polls on its own thread, the one that owns the task list while
// the test runs; the test reads the list only after stopping it.
class RemoteControl : public ::testing::Test {
protected:
    // Listen must succeed before Port is read. The fixture's server is configured with port 0, so
    // the test learns the real port only afterwards.
    void SetUp() override {
        ASSERT_TRUE(server.Listen(error)) << error;
        port = server.Port();
        // The server thread calls Poll until stop is set. While it runs it is the only thread
        // touching the task list, so Halt must come before any read of tasks.
        thread = std::thread([this] {
            while (!stop) server.Poll(20);
        });
    }
    void TearDown() override { Halt(); }
    // Halt can be called more than once, thanks to the joinable check. A test may halt early to
    // inspect tasks, and TearDown then calls Halt again without harm.
    void Halt() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    std::string Post(const std::string& body) { return pellago::test::PostJsonRpc(port, body); }
    // Each extra header must end in "\r\n". The length is passed separately from any body, so a
    // head can claim a size the request never sends, as the 100 MiB case does.
    std::string Head(const std::string& method, const std::string& extra, size_t length) {
        return method + " /jsonrpc HTTP/1.1\r\n" + extra + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    }
    std::string OurHost() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

    // Members are built in declaration order and torn down in reverse. home and folders need temp,
    // RpcMethods needs tasks and host, and the server needs methods. The thread is declared last,
    // so it is the first member destroyed, and it has been joined by then.
    pellago::test::TempDir temp;
    std::filesystem::path home = std::filesystem::path(temp.Path()) / "home";
    AppFolders folders{std::filesystem::path(temp.Path()) / "bin" / "pellago", std::filesystem::path(temp.Path()) / "config", home / "dl"};
    TasksManager tasks{folders};
    TestHost host{home};
    RpcMethods methods{tasks, host, kSecret};
    // The second field is false here. OtherComputersNeedASecret sets it to true, and there Listen
    // refuses to start with an empty secret.
    RpcServer server{methods, {0, false}};
    std::string error;
    uint16_t port = 0;
    // Atomic because the test thread writes it while the server thread reads it in its loop.
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Puts "token:<secret>" first in params, or nothing when token is null. For example,
// Call("aria2.pause", {"xyz"}) sends params ["token:s3cr3t","xyz"].
json Call(const std::string& method, json params, const char* token = kSecret) {
    if (token != nullptr) params.insert(params.begin(), std::string("token:") + token);
    return {{"jsonrpc", "2.0"}, {"id", "q"}, {"method", method}, {"params", params}};
}

// Requests a browser page elsewhere, or a site that rebinds its name to
// 127.0.0.1, would send; and requests no parser should take.
TEST_F(RemoteControl, RefusesHostileHttp) {
    // A valid, authorized call. Its answer contains "version" only if the server actually ran it,
    // and the loop below relies on that.
    std::string body = Call("aria2.getVersion", json::array()).dump();
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"cross-site POST", Head("POST", OurHost() + "Origin: http://evil.example\r\n", body.size()) + body, 403},
        {"rebound host name", Head("POST", "Host: evil.example:" + std::to_string(port) + "\r\n", body.size()) + body, 403},
        {"no Host", Head("POST", "", body.size()) + body, 400},
        {"chunked body", "POST /jsonrpc HTTP/1.1\r\n" + OurHost() + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 501},
        // Refused from the head alone; the first MiB of the body still goes.
        {"100 MiB body", Head("POST", OurHost(), 100u << 20) + std::string(1 << 20, '['), 413},
        {"head past its bound", "POST /jsonrpc HTTP/1.1\r\n" + OurHost() + "X: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n", 431},
        {"two lengths", "POST /jsonrpc HTTP/1.1\r\n" + OurHost() + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
        {"bad request line", "POST\r\n" + OurHost() + "\r\n", 400},
        // Allowed: our own page, a browser add-on, a client with no Origin.
        {"own page", Head("POST", OurHost() + "Origin: " + own + "\r\n", body.size()) + body, 200},
        {"add-on", Head("POST", OurHost() + "Origin: moz-extension://1234\r\n", body.size()) + body, 200},
        {"localhost", Head("POST", "Host: localhost:" + std::to_string(port) + "\r\n", body.size()) + body, 200},
    };
    // Each case goes over its own connection. A refused request must not only get the listed
    // status: its body must also lack "version", which shows the method never ran.
    for (const Case& c : cases) {
        pellago::test::HttpAnswer answer = pellago::test::HttpExchange(port, c.request);
        EXPECT_EQ(answer.m_nStatus, c.status) << c.name;
        if (c.status == 200) EXPECT_NE(answer.m_strBody.find("\"version\""), std::string::npos) << c.name;
        else EXPECT_EQ(answer.m_strBody.find("\"version\""), std::string::npos) << c.name;
    }
    // Still serving after all of them.
    EXPECT_NE(Post(body).find("\"version\""), std::string::npos);
}

TEST_F(RemoteControl, AnswersProtocolErrorsAndMakesNoTaskWithoutTheSecret) {
    // This URL is never fetched, because the task list is not started. Only whether a task gets
    // created is observed.
    const std::string url = "http://127.0.0.1:9/file.bin";
    struct Case {
        const char* name;
        std::string body;
        int code;
        // An empty string here matches any message, so "wrong parameter type" checks only the
        // code.
        const char* message;  // a part of it
    } cases[] = {
        {"bad JSON", "{\"jsonrpc\":\"2.0\",", kErrorParse, "Parse"},
        {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), kErrorParse, "Parse"},
        {"not a request", "42", kErrorInvalidRequest, "Invalid"},
        {"unknown method", Call("aria2.shutdownEverything", json::array()).dump(), kErrorFailure, "No such method"},
        {"unknown method, no token", Call("aria2.shutdownEverything", json::array(), nullptr).dump(), kErrorFailure, "Unauthorized"},
        {"wrong secret", Call("aria2.addUri", {{url}}, "s3cr3T").dump(), kErrorFailure, "Unauthorized"},
        {"longer secret", Call("aria2.addUri", {{url}}, "s3cr3t!").dump(), kErrorFailure, "Unauthorized"},
        {"no token", Call("aria2.addUri", {{url}}, nullptr).dump(), kErrorFailure, "Unauthorized"},
        {"file: URI", Call("aria2.addUri", {{"file:///etc/passwd"}}).dump(), kErrorFailure, "file:"},
        {"FILE: URI", Call("aria2.addUri", {{"FILE:///etc/shadow"}}).dump(), kErrorFailure, "file:"},
        {"folder outside home", Call("aria2.addUri", {{url}, {{"dir", "/etc"}}}).dump(), kErrorFailure, "home"},
        {"climbing out of home", Call("aria2.addUri", {{url}, {{"dir", (home / "dl" / ".." / "..").string()}}}).dump(), kErrorFailure, "home"},
        {"relative folder", Call("aria2.addUri", {{url}, {{"dir", "dl"}}}).dump(), kErrorFailure, "home"},
        {"name with a slash", Call("aria2.addUri", {{url}, {{"out", "../x"}}}).dump(), kErrorFailure, "out"},
        {"unknown GID", Call("aria2.tellStatus", {"0123456789abcdef"}).dump(), kErrorFailure, "is not found"},
        {"malformed GID", Call("aria2.pause", {"xyz"}).dump(), kErrorFailure, "GID"},
        {"wrong parameter type", Call("aria2.tellWaiting", {"0", 10}).dump(), kErrorFailure, ""},
    };
    for (const Case& c : cases) {
        // Parsing without exceptions turns a malformed answer into a discarded value. That value
        // fails is_object, so the test reports the case instead of aborting.
        json answer = json::parse(Post(c.body), nullptr, false);
        ASSERT_TRUE(answer.is_object()) << c.name;
        ASSERT_TRUE(answer.contains("error")) << c.name << ": " << answer.dump();
        EXPECT_EQ(answer["error"]["code"], c.code) << c.name;
        EXPECT_NE(answer["error"]["message"].get<std::string>().find(c.message), std::string::npos) << c.name << ": " << answer.dump();
    }
    // Halt first, so the list is read on this thread only. None of the cases above may have left a
    // task, not even the file: URI and folder refusals, which pass the token check.
    Halt();
    EXPECT_TRUE(tasks.GetAllTasks().empty());
}

TEST_F(RemoteControl, HandlesFollowTasksThroughTheMethods) {
    std::string folder = (home / "dl").string();
    // "pause" makes the new task start paused, and the first tellStatus in the batch expects
    // exactly that.
    json added = json::parse(Post(Call("aria2.addUri", {{"http://127.0.0.1:9/a.bin"}, {{"dir", folder}, {"pause", "true"}}}).dump()));
    std::string gid = added["result"];
    // Sixteen characters, the length of the well-formed GIDs used elsewhere, such as
    // "0123456789abcdef".
    EXPECT_EQ(gid.size(), 16u);
    // Nine calls sent in one POST, and their answers come back in the same order. The multicall is
    // built with no token of its own, because each inner call carries one.
    json batch = json::array({Call("aria2.tellStatus", {gid, {"gid", "status", "dir"}}), Call("aria2.getUris", {gid}),
                              Call("aria2.unpause", {gid}), Call("aria2.tellStatus", {gid, {"status"}}),
                              Call("aria2.changeOption", {gid, {{"max-download-limit", "100K"}}}),
                              Call("aria2.changeGlobalOption", {{{"max-overall-download-limit", "1M"}}}),
                              // Each call in a multicall carries its own token.
                              Call("system.multicall",
                                   {json::array({{{"methodName", "aria2.getVersion"}, {"params", {"token:wrong"}}},
                                                 {{"methodName", "aria2.remove"}, {"params", {std::string("token:") + kSecret, gid}}}})},
                                   nullptr),
                              Call("aria2.tellStopped", {0, 10, {"gid", "status"}}), Call("aria2.pause", {gid})});
    // A single request body holding a JSON array gets a single array of answers.
    json answers = json::parse(Post(batch.dump()));
    ASSERT_EQ(answers.size(), 9u) << answers.dump();
    SCOPED_TRACE(answers.dump());
    EXPECT_EQ(answers[0]["result"], (json{{"gid", gid}, {"status", "paused"}, {"dir", folder}}));
    EXPECT_EQ(answers[1]["result"], (json::array({{{"uri", "http://127.0.0.1:9/a.bin"}, {"status", "used"}}})));
    EXPECT_EQ(answers[2]["result"], gid);
    // The list is not started: the task waits in the queue.
    EXPECT_EQ(answers[3]["result"]["status"], "waiting");
    EXPECT_EQ(answers[4]["result"], "OK");
    EXPECT_EQ(answers[5]["result"], "OK");
    // Inside a multicall, a failed inner call shows up as an error object in its slot. The other
    // calls in the same multicall still run.
    EXPECT_EQ(answers[6]["result"][0]["message"], "Unauthorized");
    // The authorized remove in the multicall succeeded, and its GID is wrapped in a one-element
    // array.
    EXPECT_EQ(answers[6]["result"][1], json::array({gid}));
    EXPECT_EQ(answers[7]["result"], (json::array({{{"gid", gid}, {"status", "removed"}}})));
    // Pause is refused because the multicall above already removed this task.
    EXPECT_EQ(answers[8]["error"]["code"], kErrorFailure);
    Halt();
    // The removed task no longer counts among the list's tasks.
    EXPECT_TRUE(tasks.GetAllTasks().empty());
    EXPECT_EQ(host.m_nDown, 1 << 20);
}

// EVP_EncodeBlock writes a trailing NUL, which is why the buffer has one extra byte, and it
// returns the length without that NUL. For 5 bytes: 4 * ((5 + 2) / 3) + 1 = 9 allocated, n = 8,
// "aGVsbG8=".
std::string Base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// A .torrent made by mktorrent; only valid ones become tasks, and their
// files go to the home folder only.
TEST_F(RemoteControl, AddsTorrentsGivenInBase64) {
    if (!pellago::test::HaveProgram("mktorrent")) GTEST_SKIP() << "mktorrent is missing";
    // 100000 bytes of payload. The tellStatus check below expects totalLength "100000".
    pellago::test::WriteRandomFile(temp.File("payload.bin"), 100000, 3);
    std::string output;
    // A non-zero exit or a missing output file would leave nothing to add, so the test stops here
    // and shows mktorrent's output.
    ASSERT_EQ(pellago::test::RunCommand({"mktorrent", "-l", "15", "-a", "http://127.0.0.1:9/announce", "-o",
                                         temp.File("payload.torrent"), temp.File("payload.bin")}, &output), 0) << output;
    std::string torrent = Base64(pellago::test::ReadFile(temp.File("payload.torrent")));
    struct Case {
        const char* name;
        json params;
        const char* error;  // null: a task
    } cases[] = {
        {"not base64", {"!!!!"}, "base64"},
        {"not a torrent", {Base64("d4:spam4:eggse")}, "Not a torrent"},
        {"folder outside home", {torrent, json::array(), {{"dir", "/tmp"}}}, "home"},
        {"a torrent", {torrent, json::array(), {{"dir", (home / "dl").string()}}}, nullptr},
    };
    // Only the one accepted case sets this. tellStatus below then queries that task.
    std::string gid;
    for (const Case& c : cases) {
        json answer = json::parse(Post(Call("aria2.addTorrent", c.params).dump()));
        if (c.error == nullptr) {
            ASSERT_TRUE(answer.contains("result")) << answer.dump();
            gid = answer["result"];
        } else {
            ASSERT_TRUE(answer.contains("error")) << c.name;
            EXPECT_NE(answer["error"]["message"].get<std::string>().find(c.error), std::string::npos) << c.name << answer.dump();
        }
    }
    json status = json::parse(Post(Call("aria2.tellStatus", {gid, {"infoHash", "status", "totalLength", "dir"}}).dump()))["result"];
    // The info hash is reported as 40 characters.
    EXPECT_EQ(status["infoHash"].get<std::string>().size(), 40u) << status.dump();
    EXPECT_EQ(status["totalLength"], "100000");
    EXPECT_EQ(status["dir"], (home / "dl").string());
    Halt();
    // The three refused cases made no task. The only task is the one from the accepted torrent.
    ASSERT_EQ(tasks.GetAllTasks().size(), 1u);
    // Only the accepted torrent is kept.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home / "torrents"), std::filesystem::directory_iterator()), 1);
}

// RFC 6455 frames as a client sends them.
std::string ClientFrame(unsigned opcode, const std::string& payload, bool masked = true, int lengthForm = 0) {
    // The top bit sets FIN. In the short form the payload length goes straight into the 7-bit
    // field, so payloads must stay under 126 bytes.
    std::string out{static_cast<char>(0x80 | opcode)};
    unsigned char maskBit = masked ? 0x80 : 0;
    if (lengthForm == 127) {
        out.push_back(static_cast<char>(maskBit | 127));
        // Eight bytes with only the top bit set make the 64-bit length field 2^63. The server must
        // refuse this from the header alone, before any payload.
        out += std::string("\x80\0\0\0\0\0\0\0", 8);  // 2^63
    } else {
        out.push_back(static_cast<char>(maskBit | payload.size()));
    }
    // The same fixed mask is used for every frame. Unmasked frames send the payload as is, which
    // the server must refuse.
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    if (masked) out.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) out.push_back(masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i]);
    return out;
}

TEST_F(RemoteControl, WebSocketAnswersCallsAndClosesOnBadFrames) {
    std::string version = Call("aria2.getVersion", json::array()).dump();
    struct Case {
        const char* name;
        std::string frames;
        const char* expect;  // in what the server sends back
    } cases[] = {
        {"a call", ClientFrame(0x1, version), "\"version\""},
        {"a call in two pieces", std::string{0x01, static_cast<char>(0x80 | 10), 0, 0, 0, 0} + version.substr(0, 10) +
                                     ClientFrame(0x0, version.substr(10)), "\"version\""},
        {"ping", ClientFrame(0x9, "hi"), "\x8a\x02hi"},
        {"unmasked frame", ClientFrame(0x1, version, false), "\x88\x02\x03\xea"},  // 1002
        {"2^63 length", ClientFrame(0x1, "", true, 127), "\x88\x02\x03\xf1"},      // 1009
        {"reserved bits", std::string{static_cast<char>(0xC1), static_cast<char>(0x80), 0, 0, 0, 0}, "\x88\x02\x03\xea"},
        {"continuation first", ClientFrame(0x0, "x"), "\x88\x02\x03\xea"},
        // A ping that says it is 256 bytes long is refused from its header.
        {"long ping", std::string{static_cast<char>(0x89), static_cast<char>(0x80 | 126), 0x01, 0x00}, "\x88\x02\x03\xea"},
    };
    // Each case opens a fresh connection, and its frames follow the upgrade request in the same
    // send. The server has to parse the handshake and then the frames out of one buffer.
    for (const Case& c : cases) {
        int fd = pellago::test::ConnectLoopback(port);
        ASSERT_GE(fd, 0);
        std::string request = "GET /jsonrpc HTTP/1.1\r\n" + OurHost() +
                              "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n" + c.frames;
        // MSG_NOSIGNAL makes a write to a connection the server has already closed fail with an
        // error instead of raising SIGPIPE in the test process.
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        std::string in;
        char buffer[4096];
        // Reading stops once the expected bytes have arrived or the server closes the connection.
        // For bad frames, the close frame is the expected text.
        while (in.find(c.expect) == std::string::npos) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            in.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
        // The key is fixed, so the accept header is always the same value. This checks the
        // handshake in every case.
        EXPECT_NE(in.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << c.name;
        EXPECT_NE(in.find(c.expect), std::string::npos) << c.name;
    }
}

TEST(RemoteControlParts, SecretsAndNesting) {
    // An empty secret never matches, not even an empty token. A prefix or an extension of the
    // secret does not match either.
    struct { const char* given; const char* secret; bool equal; } secrets[] = {
        {"abc", "abc", true}, {"abd", "abc", false}, {"ab", "abc", false}, {"abcd", "abc", false},
        {"", "", false}, {"x", "", false},
    };
    for (const auto& s : secrets) EXPECT_EQ(SecretsEqual(s.given, s.secret), s.equal) << s.given << " " << s.secret;
    // Brackets inside strings are not counted, an escaped quote does not end a string, and a bare
    // scalar has depth 0.
    struct { const char* text; int depth; } depths[] = {
        {"{}", 1}, {"[[{\"a\":[1]}]]", 4}, {"\"[[[[\"", 0}, {"[\"\\\"[\"]", 1}, {"7", 0},
    };
    for (const auto& d : depths) EXPECT_EQ(JsonDepth(d.text, kMaxJsonDepth), d.depth) << d.text;
    // Counting stops one level past the limit. With 1000 '[' and a limit of 64 the result is 65,
    // not 1000.
    EXPECT_EQ(JsonDepth(std::string(1000, '['), 64), 65);
    // Padding is optional, a single character is incomplete, and spaces or characters outside the
    // alphabet fail the decode.
    struct { const char* text; bool ok; const char* bytes; } base64[] = {
        {"aGVsbG8=", true, "hello"}, {"aGVsbG8", true, "hello"}, {"aGk=", true, "hi"}, {"", true, ""},
        {"a", false, ""}, {"aGV sbG8=", false, ""}, {"aGVsbG8*", false, ""},
    };
    for (const auto& b : base64) {
        std::string out;
        EXPECT_EQ(DecodeBase64(b.text, 100, out), b.ok) << b.text;
        if (b.ok) EXPECT_EQ(out, b.bytes) << b.text;
    }
    std::string out;
    // A limit of 4 refuses "aGVsbG8=", whose 8 characters decode to 5 bytes.
    EXPECT_FALSE(DecodeBase64("aGVsbG8=", 4, out));
}

// Wrong tokens in a row lock every caller out for a while, the right token
// too; the lock lasts from the last wrong one, not from refused right ones.
TEST(RemoteControlParts, WrongTokensLockOut) {
    pellago::test::TempDir temp;
    AppFolders folders(std::filesystem::path(temp.Path()) / "pellago", temp.Path(), temp.Path());
    TasksManager tasks(folders);
    TestHost host(temp.Path());
    RpcMethods methods(tasks, host, "right");
    // The clock is injected, so the lockout's time can be moved by hand without waiting.
    auto now = std::chrono::steady_clock::time_point{};
    methods.SetClock([&] { return now; });
    // Calls HandleText directly, with no server or socket. A "result" member means the token was
    // accepted.
    auto call = [&](const char* token) {
        json answer = json::parse(methods.HandleText(Call("aria2.getGlobalStat", json::array(), token).dump()));
        return answer.contains("result");
    };
    // One failure short of the limit. The right token after it still works and resets the count.
    for (int i = 0; i < kMaxFailedTokens - 1; ++i) EXPECT_FALSE(call("wrong"));
    EXPECT_TRUE(call("right"));  // a success clears the count
    for (int i = 0; i < kMaxFailedTokens; ++i) EXPECT_FALSE(call("wrong"));
    EXPECT_FALSE(call("right"));
    // Two seconds before the lock from the last wrong guess ends, the right token is still
    // refused. That refusal does not move the lock's end.
    now += kLockout - std::chrono::seconds(2);
    EXPECT_FALSE(call("right"));  // refused, but it does not push the lock
    // Now one second past the lock's original end, so the right token is accepted.
    now += std::chrono::seconds(3);
    EXPECT_TRUE(call("right"));
    for (int i = 0; i < kMaxFailedTokens; ++i) EXPECT_FALSE(call("wrong"));
    // A wrong guess two seconds before the end of this lock starts a new full lock, counted from
    // that guess.
    now += kLockout - std::chrono::seconds(2);
    EXPECT_FALSE(call("wrong"));  // a guess while locked does
    // One second past the first lock's end, but only three seconds into the new one, so the right
    // token is still refused.
    now += std::chrono::seconds(3);
    EXPECT_FALSE(call("right"));
    // Past the end of the lock started by the last wrong guess.
    now += kLockout;
    EXPECT_TRUE(call("right"));
}

TEST(RemoteControlParts, OtherComputersNeedASecret) {
    pellago::test::TempDir temp;
    AppFolders folders(std::filesystem::path(temp.Path()) / "pellago", temp.Path(), temp.Path());
    TasksManager tasks(folders);
    TestHost host(temp.Path());
    // An empty secret combined with the server's second setting set to true.
    RpcMethods open(tasks, host, "");
    RpcServer server(open, {0, true});
    std::string error;
    // Listen must fail, and its error message must mention the secret.
    EXPECT_FALSE(server.Listen(error));
    EXPECT_NE(error.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace pellago::rpc
