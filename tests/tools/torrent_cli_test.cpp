// pellago-cli with torrents, end to end: opentracker (HTTP and UDP),
// python3-libtorrent seeders and leechers, aria2c as a peer, nginx as a web
// seed, all on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_runner.h"
#include "support/daemon.h"
#include "support/libtorrent_peer.h"
#include "support/nginx_server.h"
#include "support/opentracker.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

using namespace pellago::test;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kPiece = 64 * 1024;

std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Waits for a condition another process makes true; false on time-out.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

// The pieces the side file records as on the disk.
// nginx writes a request's log line when it finishes the request, which for
// a client that went away can be after the client's exit: once no socket of
// the port is left open (TIME-WAIT aside), every line is written.
bool ServerQuiet(uint16_t port) {
    std::string out;
    RunCommand({"ss", "-Htn", "( sport = :" + std::to_string(port) + " )"}, &out);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.find("TIME-WAIT") == std::string::npos) return false;
    return true;
}

std::set<int64_t> ConfirmedPieces(const std::string& sidePath) {
    std::string side = ReadFile(sidePath);
    std::set<int64_t> pieces;
    size_t newline = side.find('\n');
    if (newline == std::string::npos || side.size() < newline + 5) return pieces;
    std::string record = side.substr(newline + 1);
    // The bit count, then the bits; the files' stamps follow them.
    uint32_t count = 0;
    for (int i = 0; i < 4; ++i) count |= static_cast<uint32_t>(static_cast<unsigned char>(record[i])) << (8 * i);
    size_t end = std::min(record.size(), 4 + (static_cast<size_t>(count) + 7) / 8);
    for (size_t byte = 4; byte < end; ++byte)
        for (int bit = 0; bit < 8; ++bit)
            if (static_cast<unsigned char>(record[byte]) & (0x80 >> bit)) pieces.insert((byte - 4) * 8 + bit);
    return pieces;
}


// A peer that connects to us from 127.0.0.2, offers every piece and
// answers each request with bytes that are not the torrent's. It counts
// the requests it answered; Reconnect says whether we still talk to it.
class CorruptPeer {
public:
    CorruptPeer(uint16_t port, const std::string& infoHash) : m_nPort(port), m_strInfoHash(infoHash) {}
    ~CorruptPeer() {
        m_bStop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    void Start(int64_t pieces) {
        m_thread = std::thread([this, pieces] { Serve(pieces); });
    }
    int Answered() const { return m_nAnswered; }
    bool Ended() const { return m_bEnded; }
    // A second connection: true when the remote answers our handshake.
    bool Reconnect() {
        int fd = Connect();
        if (fd < 0) return false;
        std::string reply = ReadExactly(fd, 68);
        close(fd);
        return reply.size() == 68;
    }

private:
    int Connect() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval timeout{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7f000002);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(m_nPort);
        remote.sin_addr.s_addr = htonl(0x7f000001);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            close(fd);
            return -1;
        }
        std::string handshake = std::string(1, 19) + "BitTorrent protocol" + std::string(8, '\0') + m_strInfoHash +
                                "-XX0000-corruptpeer!";
        SendAll(fd, handshake);
        return fd;
    }
    static bool SendAll(int fd, const std::string& bytes) {
        return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    std::string ReadExactly(int fd, size_t count) {
        std::string out;
        char buffer[16384];
        while (out.size() < count && !m_bStop) {
            ssize_t n = recv(fd, buffer, std::min(sizeof buffer, count - out.size()), 0);
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }
    static uint32_t Read32(const char* at) {
        uint32_t value = 0;
        std::memcpy(&value, at, 4);
        return ntohl(value);
    }
    static std::string Message(uint8_t id, const std::string& payload) {
        uint32_t length = htonl(static_cast<uint32_t>(payload.size() + 1));
        return std::string(reinterpret_cast<char*>(&length), 4) + static_cast<char>(id) + payload;
    }
    void Serve(int64_t pieces) {
        // The port opens before the torrent has checked its folder; until
        // then a handshake for it is closed unanswered, so ask again.
        int fd = -1;
        for (int attempt = 0; attempt < 1200 && !m_bStop && fd < 0; ++attempt) {
            fd = Connect();
            if (fd >= 0 && ReadExactly(fd, 68).size() != 68) {
                close(fd);
                fd = -1;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        if (fd < 0) {
            m_bEnded = true;
            return;
        }
        std::string bits((pieces + 7) / 8, '\xff');
        if (pieces % 8) bits.back() = static_cast<char>(0xff << (8 - pieces % 8));
        SendAll(fd, Message(5, bits) + Message(1, ""));
        while (!m_bStop) {
            std::string head = ReadExactly(fd, 4);
            if (head.size() != 4) break;
            uint32_t length = Read32(head.data());
            if (length > 1 << 20) break;
            std::string body = ReadExactly(fd, length);
            if (body.size() != length) break;
            if (length != 13 || body[0] != 6) continue;  // only requests are answered
            uint32_t size = Read32(body.data() + 9);
            if (!SendAll(fd, Message(7, body.substr(1, 8) + std::string(size, 'X')))) break;
            ++m_nAnswered;
        }
        close(fd);
        m_bEnded = true;
    }

    uint16_t m_nPort;
    std::string m_strInfoHash;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bEnded{false};
    std::atomic<int> m_nAnswered{0};
};

class TorrentCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is missing";
        // A single file of 4 MiB and a folder of three files, each a whole
        // number of pieces so a file selection touches no other file.
        WriteRandomFile(m_src.File("single.bin"), 4 * 1024 * 1024 + 777, 21);
        std::filesystem::create_directories(m_src.File("multi/sub dir"));
        WriteRandomFile(m_src.File("multi/a.bin"), 16 * kPiece, 22);
        WriteRandomFile(m_src.File("multi/sub dir/b #1.bin"), 24 * kPiece, 23);
        WriteRandomFile(m_src.File("multi/sub dir/c%20.bin"), 8 * kPiece + 5, 24);
    }

    // Makes a torrent of src/name with the given trackers and web seeds.
    std::string Make(const std::string& name, const std::vector<std::string>& trackers,
                     const std::vector<std::string>& seeds = {}) {
        std::vector<std::string> extra;
        for (const auto& url : trackers) extra.insert(extra.end(), {"--tracker", url});
        for (const auto& url : seeds) extra.insert(extra.end(), {"--web-seed", url});
        // A new file each time: a process may still be using an earlier one.
        std::string torrent = m_work.File(name + "-" + std::to_string(++m_nTorrents) + ".torrent");
        m_strHash = MakeTorrentWithLibtorrent(m_src.File(name), torrent, kPiece, extra);
        return torrent;
    }

    // A folder holding a complete copy of src/name, for a seeder.
    std::string SeedCopy(const std::string& name, int index) {
        std::string dir = m_work.File("seed" + std::to_string(index));
        std::filesystem::create_directories(dir);
        std::filesystem::copy(m_src.File(name), dir + "/" + name, std::filesystem::copy_options::recursive);
        return dir;
    }

    bool SameAsSource(const std::string& relative) {
        return Sha256OfFile(m_out.File(relative)) == Sha256OfFile(m_src.File(relative));
    }

    TempDir m_src;
    TempDir m_work;
    TempDir m_out;
    std::string m_strHash;
    int m_nTorrents = 0;
};

TEST_F(TorrentCliTest, DownloadsFromSeveralSeedersThroughEachTrackerKind) {
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "http");
        // The info hash does not depend on the trackers: a first make names it.
        Make("single.bin", {});
        OpenTracker tracker({m_strHash});
        if (!tracker.Ok()) GTEST_SKIP() << "opentracker did not start";
        std::string torrent = Make("single.bin", {udp ? tracker.UdpUrl() : tracker.HttpUrl()});
        std::vector<std::unique_ptr<LibtorrentPeer>> seeders;
        for (int i = 0; i < 3; ++i) {
            seeders.push_back(std::make_unique<LibtorrentPeer>(LibtorrentPeer::kSeed, torrent, SeedCopy("single.bin", i)));
            ASSERT_TRUE(seeders.back()->WaitReady()) << seeders.back()->Log();
        }
        TempDir out;
        CliResult result = RunCli({"-q", "-d", out.Path(), torrent});
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(Sha256OfFile(out.File("single.bin")), Sha256OfFile(m_src.File("single.bin")));
        for (int i = 0; i < 3; ++i) std::filesystem::remove_all(m_work.File("seed" + std::to_string(i)));
    }
}

TEST_F(TorrentCliTest, DownloadsFromWebSeedsAloneSingleAndMultiFile) {
    // Multi-file web seeds serve the files of the torrent's folder below the
    // base URL; names with spaces, "#" and "%" must arrive encoded.
    NginxServer server(m_src.Path(), "location /files/ { alias " + m_src.File("multi") + "/; }\n");
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
    struct Case {
        std::string name;
        std::string seed;
        std::vector<std::string> files;
    } cases[] = {
        {"single.bin", server.Url("/single.bin"), {"single.bin"}},
        {"multi", server.Url("/files"), {"multi/a.bin", "multi/sub dir/b #1.bin", "multi/sub dir/c%20.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string torrent = Make(c.name, {}, {c.seed});
        CliResult result = RunCli({"-q", "-d", m_out.Path(), torrent});
        ASSERT_EQ(result.status, 0) << result.output << server.ErrorLog();
        for (const std::string& file : c.files) EXPECT_TRUE(SameAsSource(file)) << file;
    }
}

TEST_F(TorrentCliTest, SelectedFilesOnlyAndTheOthersAbsent) {
    NginxServer server(m_src.Path(), "location /files/ { alias " + m_src.File("multi") + "/; }\n");
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
    std::string torrent = Make("multi", {}, {server.Url("/files/")});
    // The number --show-files gives the file (the torrent maker's order is
    // the folder's, not the names').
    CliResult listing = RunCli({"--show-files", torrent});
    size_t at = listing.output.find("sub dir/b #1.bin");
    ASSERT_NE(at, std::string::npos) << listing.output;
    size_t line = listing.output.rfind('\n', at) + 1;
    std::string number = std::to_string(std::stoi(listing.output.substr(line, at - line)));
    CliResult result = RunCli({"-q", "-d", m_out.Path(), "--select-file=" + number, torrent});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(SameAsSource("multi/sub dir/b #1.bin"));
    EXPECT_FALSE(FileExists(m_out.File("multi/a.bin")));
    EXPECT_FALSE(FileExists(m_out.File("multi/sub dir/c%20.bin")));
    // The rest later, from the same record.
    result = RunCli({"-d", m_out.Path(), torrent});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("Resuming"), std::string::npos) << result.output;
    for (const char* file : {"multi/a.bin", "multi/sub dir/b #1.bin", "multi/sub dir/c%20.bin"})
        EXPECT_TRUE(SameAsSource(file)) << file;
}

TEST_F(TorrentCliTest, SeedsToALeecherFedOnlyByUsAndToAria2c) {
    // Also to a leecher that has only the magnet link, and fetches the
    // metadata from us.
    // First a complete copy of our own, from a web seed that then goes away.
    {
        NginxServer server(m_src.Path(), "location /files/ { alias " + m_src.File("multi") + "/; }\n");
        if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
        ASSERT_EQ(RunCli({"-q", "-d", m_out.Path(), Make("multi", {}, {server.Url("/files/")})}).status, 0);
    }
    OpenTracker tracker({m_strHash});  // the info hash does not change with the trackers
    if (!tracker.Ok()) GTEST_SKIP() << "opentracker did not start";
    std::string torrent = Make("multi", {tracker.HttpUrl()});
    uint16_t port = FreePort();
    Process cli({PELLAGO_CLI_PATH, "--enable-dht=false", "--enable-upnp=false", "-q", "-d", m_out.Path(), "--seed-time=60",
                 "--listen-port=" + std::to_string(port),
                 torrent},
                m_work.File("cli.log"));
    ASSERT_TRUE(WaitForPort(port, 60000)) << ReadFile(m_work.File("cli.log"));
    const char* files[] = {"multi/a.bin", "multi/sub dir/b #1.bin", "multi/sub dir/c%20.bin"};
    {
        // libtorrent, told only of us.
        TempDir leech;
        LibtorrentPeer leecher(LibtorrentPeer::kLeech, Make("multi", {}), leech.Path(), {port});
        ASSERT_TRUE(leecher.WaitDone(300000)) << leecher.Log() << ReadFile(m_work.File("cli.log"));
        for (const char* file : files) EXPECT_EQ(Sha256OfFile(leech.File(file)), Sha256OfFile(m_src.File(file))) << file;
    }
    {
        // libtorrent with only the magnet link: the metadata comes from us too.
        TempDir leech;
        LibtorrentPeer leecher(LibtorrentPeer::kLeech, "magnet:?xt=urn:btih:" + m_strHash, leech.Path(), {port});
        ASSERT_TRUE(leecher.WaitDone(300000)) << leecher.Log() << ReadFile(m_work.File("cli.log"));
        for (const char* file : files) EXPECT_EQ(Sha256OfFile(leech.File(file)), Sha256OfFile(m_src.File(file))) << file;
    }
    if (HaveProgram("aria2c")) {
        // aria2c, finding us through the tracker.
        TempDir leech;
        std::string output;
        int status = RunCommand({"aria2c", "-q", "--seed-time=0", "--enable-dht=false", "--bt-enable-lpd=false",
                                 "--enable-peer-exchange=false", "--disable-ipv6=true",
                                 "--listen-port=" + std::to_string(FreePort()), "--dir=" + leech.Path(), torrent},
                                &output);
        EXPECT_EQ(status, 0) << output;
        for (const char* file : files) EXPECT_EQ(Sha256OfFile(leech.File(file)), Sha256OfFile(m_src.File(file))) << file;
    }
    cli.Kill(SIGTERM);
    EXPECT_EQ(cli.Wait(), 128 + SIGTERM);
}


TEST_F(TorrentCliTest, CorruptPeerIsBannedAndTheFileCompletesFromOthers) {
    Make("single.bin", {});
    OpenTracker tracker({m_strHash});
    if (!tracker.Ok()) GTEST_SKIP() << "opentracker did not start";
    std::string torrent = Make("single.bin", {tracker.HttpUrl()});
    // An honest seeder slow enough that the liar gets asked too.
    LibtorrentPeer seeder(LibtorrentPeer::kSeed, torrent, SeedCopy("single.bin", 0), {}, 512 * 1024);
    ASSERT_TRUE(seeder.WaitReady()) << seeder.Log();
    uint16_t port = FreePort();
    Process cli({PELLAGO_CLI_PATH, "--enable-dht=false", "-q", "-d", m_out.Path(), "--listen-port=" + std::to_string(port), torrent},
                m_work.File("cli.log"));
    ASSERT_TRUE(WaitForPort(port, 60000));
    CorruptPeer liar(port, Unhex(m_strHash));
    liar.Start((4 * 1024 * 1024 + 777 + kPiece - 1) / kPiece);
    // Its first piece fails and the connection is closed for good.
    ASSERT_TRUE(WaitUntil([&] { return liar.Ended(); }, 120000));
    EXPECT_GT(liar.Answered(), 0);
    // Banned by address: coming back from it, it is not answered.
    EXPECT_FALSE(liar.Reconnect());
    EXPECT_EQ(cli.Wait(), 0) << ReadFile(m_work.File("cli.log"));
    EXPECT_TRUE(SameAsSource("single.bin"));
}

// The peak resident set of a running process in KiB (-1 when unknown).
long VmHwmKib(pid_t pid) {
    std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// Starts pellago-cli with the sanitizer's quarantine off: that keeps up to
// 256 MiB of freed blocks, whatever the program holds.
Process StartCliForMemory(const std::vector<std::string>& args, const std::string& log) {
    const char* sanitizer = getenv("ASAN_OPTIONS");
    std::string saved = sanitizer ? sanitizer : "";
    setenv("ASAN_OPTIONS", (saved + ":quarantine_size_mb=0").c_str(), 1);
    std::vector<std::string> argv = {PELLAGO_CLI_PATH, "--enable-dht=false", "--enable-upnp=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process cli(argv, log);
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
    return cli;
}

// A flood of requests that pellago-cli must stop reading: how far its peak
// resident set grew (KiB) from `before` while the flood went on, until the
// sender ended, took no byte more for ten seconds, or the growth passed
// `boundKib`.
long GrowthDuringFlood(pid_t pid, long before, const std::atomic<size_t>& sent, const std::atomic<bool>& ended,
                       long boundKib) {
    size_t last = sent;
    auto progress = std::chrono::steady_clock::now();
    long peak = before;
    while (!ended && std::chrono::steady_clock::now() - progress < 10s) {
        std::this_thread::sleep_for(50ms);
        peak = std::max(peak, VmHwmKib(pid));
        if (peak - before > boundKib) break;
        if (sent != last) {
            last = sent;
            progress = std::chrono::steady_clock::now();
        }
    }
    return peak - before;
}

std::string BtMessage(uint8_t id, const std::string& payload) {
    uint32_t length = htonl(static_cast<uint32_t>(payload.size() + 1));
    return std::string(reinterpret_cast<char*>(&length), 4) + static_cast<char>(id) + payload;
}

std::string U32(uint32_t value) {
    value = htonl(value);
    return std::string(reinterpret_cast<char*>(&value), 4);
}

std::string BtHandshake(const std::string& infoHash) {
    std::string reserved(8, '\0');
    reserved[5] = 0x10;  // extension protocol
    reserved[7] = 0x04;  // fast extension
    return std::string(1, 19) + "BitTorrent protocol" + reserved + infoHash + "-XX0000-neverreads!!";
}

// A peer that asks a seed for blocks as fast as it can and never reads an
// answer. Every 17-byte request is worth 16 KiB of answer (or a 17-byte
// reject while it is choked): read without limit, the requests queue
// gigabytes. The seed's peak resident set may grow by the queue's hard
// limit and the buffers around it; 48 MiB is the bound we hold (measured
// under the sanitizer build: 8 MiB; with the queue unbounded it
// passed the bound within three seconds).
TEST_F(TorrentCliTest, PeerThatAsksAndNeverReadsDoesNotGrowTheSeed) {
    constexpr long kGrowthBoundKib = 48 * 1024;
    constexpr size_t kFlood = 256 * 1024 * 1024;
    std::string torrent = Make("single.bin", {});
    std::filesystem::copy_file(m_src.File("single.bin"), m_out.File("single.bin"));
    const uint32_t pieces = 4 * 1024 * 1024 / kPiece;  // the whole ones: the last is 777 bytes
    uint16_t port = FreePort();
    Process cli = StartCliForMemory(
        {"-q", "-d", m_out.Path(), "--seed-time=60", "--listen-port=" + std::to_string(port), torrent},
        m_work.File("cli.log"));
    ASSERT_TRUE(WaitForPort(port, 60000)) << ReadFile(m_work.File("cli.log"));
    // The port opens before the seed has checked its file; until then a
    // handshake is closed unanswered, so ask again.
    int fd = -1;
    for (int attempt = 0; attempt < 1200 && fd < 0; ++attempt) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval timeout{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        remote.sin_addr.s_addr = htonl(0x7f000001);
        std::string hello = BtHandshake(Unhex(m_strHash));
        std::string answer;
        if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
            send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size())) {
            char buffer[68];
            while (answer.size() < sizeof buffer) {
                ssize_t n = recv(fd, buffer, sizeof buffer - answer.size(), 0);
                if (n <= 0) break;
                answer.append(buffer, static_cast<size_t>(n));
            }
        }
        if (answer.size() < 68) {
            close(fd);
            fd = -1;
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_GE(fd, 0) << ReadFile(m_work.File("cli.log"));
    std::string burst = BtMessage(2, "");  // interested
    for (uint32_t i = 0; i < 4096; ++i)
        burst += BtMessage(6, U32(i % pieces) + U32(i / pieces % 4 * 16384) + U32(16384));
    long before = VmHwmKib(cli.Pid());
    ASSERT_GT(before, 0);
    std::atomic<size_t> sent{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        size_t offset = 0;
        while (!stop && sent < kFlood) {
            ssize_t n = send(fd, burst.data() + offset, burst.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                offset = (offset + static_cast<size_t>(n)) % burst.size();
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                break;  // closed by the seed
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
        ended = true;
    });
    long growth = GrowthDuringFlood(cli.Pid(), before, sent, ended, kGrowthBoundKib);
    stop = true;
    flood.join();
    close(fd);
    EXPECT_LT(sent.load(), kFlood) << "every request was read";
    EXPECT_LE(growth, kGrowthBoundKib) << "from " << before << " KiB, after " << sent << " bytes of requests";
    // It seeds on for honest peers.
    EXPECT_TRUE(cli.Running()) << ReadFile(m_work.File("cli.log"));
}

// The same for a magnet link's metadata: the only peer, found through the
// tracker, offers the metadata and floods us with requests for it, each
// answered by a reject; it never reads. The bound is the same (the queue
// to such a peer is capped far lower).
TEST_F(TorrentCliTest, PeerThatAsksForMetadataAndNeverReadsDoesNotGrowTheMagnetRun) {
    constexpr long kGrowthBoundKib = 48 * 1024;
    constexpr size_t kFlood = 256 * 1024 * 1024;
    Make("single.bin", {});
    OpenTracker tracker({m_strHash});
    if (!tracker.Ok()) GTEST_SKIP() << "opentracker did not start";
    std::atomic<size_t> sent{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> connected{false};
    ScriptedServer peer(
        [&](ScriptedServer::Connection& connection) {
            if (connection.Receive(68).size() != 68) return;
            connection.Send(BtHandshake(Unhex(m_strHash)) +
                            BtMessage(20, std::string(1, '\0') + "d1:md11:ut_metadatai9ee13:metadata_sizei40000ee"));
            std::string burst;
            for (int i = 0; i < 4096; ++i) burst += BtMessage(20, "\x03" "d8:msg_typei0e5:piecei0ee");
            connected = true;
            while (sent < kFlood && connection.SendWhileRunning(burst)) sent += burst.size();
            ended = true;
        },
        true);
    ASSERT_TRUE(tracker.Announce(Unhex(m_strHash), peer.Port()));
    Process cli = StartCliForMemory(
        {"-q", "-d", m_out.Path(), "magnet:?xt=urn:btih:" + m_strHash + "&tr=" + tracker.HttpUrl()},
        m_work.File("cli.log"));
    ASSERT_TRUE(WaitUntil([&] { return connected.load() || !cli.Running(); }, 120000));
    ASSERT_TRUE(connected.load()) << ReadFile(m_work.File("cli.log"));
    long before = VmHwmKib(cli.Pid());
    ASSERT_GT(before, 0);
    long growth = GrowthDuringFlood(cli.Pid(), before, sent, ended, kGrowthBoundKib);
    EXPECT_LT(sent.load(), kFlood) << "every request was read";
    EXPECT_LE(growth, kGrowthBoundKib) << "from " << before << " KiB, after " << sent << " bytes of requests";
}

TEST_F(TorrentCliTest, KilledThreeTimesThenCompleteWithoutFetchingConfirmedPiecesAgain) {
    std::string log = m_work.File("access.log");
    NginxServer server(m_src.Path(), "limit_rate 256k; access_log " + log + " ranges;\n");
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
    std::string torrent = Make("single.bin", {}, {server.Url("/single.bin")});
    std::string side = m_out.File("single.bin.cfg");
    size_t confirmed = 0;
    for (int round = 0; round < 3; ++round) {
        Process cli({PELLAGO_CLI_PATH, "--enable-dht=false", "-q", "-d", m_out.Path(), torrent});
        // Until the record holds more pieces than before, then no goodbye.
        ASSERT_TRUE(WaitUntil([&] { return ConfirmedPieces(side).size() > confirmed; }, 120000)) << round;
        cli.Kill(SIGKILL);
        cli.Wait();
        confirmed = ConfirmedPieces(side).size();
    }
    std::set<int64_t> before = ConfirmedPieces(side);
    ASSERT_TRUE(WaitUntil([&] { return ServerQuiet(server.Port()); }, 60000));
    size_t logged = ReadFile(log).size();
    CliResult result = RunCli({"-d", m_out.Path(), torrent});
    ASSERT_EQ(result.status, 0) << result.output;
    ASSERT_TRUE(WaitUntil([&] { return ServerQuiet(server.Port()); }, 60000));
    EXPECT_NE(result.output.find("Resuming"), std::string::npos);
    EXPECT_TRUE(SameAsSource("single.bin"));
    // What the final run asked nginx for starts in no confirmed piece.
    std::string requests = ReadFile(log).substr(logged);
    int asked = 0;
    for (size_t at = requests.find("bytes="); at != std::string::npos; at = requests.find("bytes=", at + 1)) {
        int64_t start = std::stoll(requests.substr(at + 6));
        EXPECT_EQ(before.count(start / kPiece), 0u) << "asked again for piece " << start / kPiece;
        ++asked;
    }
    // The final run may find every missing piece already written and only
    // verify it: then it asks for nothing, which is as good.
    (void)asked;
}

TEST_F(TorrentCliTest, StoppedBySignalThenResumed) {
    NginxServer server(m_src.Path(), "limit_rate 512k;\n");
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
    std::string torrent = Make("single.bin", {}, {server.Url("/single.bin")});
    Process cli({PELLAGO_CLI_PATH, "--enable-dht=false", "-q", "-d", m_out.Path(), torrent});
    ASSERT_TRUE(WaitUntil([&] { return FileExists(m_out.File("single.bin.cfg")); }, 120000));
    cli.Kill(SIGINT);
    EXPECT_EQ(cli.Wait(), 128 + SIGINT);
    CliResult result = RunCli({"-d", m_out.Path(), torrent});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("Resuming"), std::string::npos);
    EXPECT_TRUE(SameAsSource("single.bin"));
}

// A file-size limit stands for a full disk: a clear error, the record
// kept, and the next run (with room again) completes.
TEST_F(TorrentCliTest, FullDiskStopsWithAClearErrorAndResumes) {
    if (!HaveProgram("prlimit")) GTEST_SKIP() << "prlimit is missing";
    NginxServer server(m_src.Path());
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
    std::string torrent = Make("single.bin", {}, {server.Url("/single.bin")});
    std::string output;
    int status = RunCommand({"prlimit", "--fsize=2097152", PELLAGO_CLI_PATH, "--enable-dht=false", "-q", "-d", m_out.Path(), torrent}, &output);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("ERR: 27 "), std::string::npos) << output;  // EFBIG
    CliResult result = RunCli({"-d", m_out.Path(), torrent});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(SameAsSource("single.bin"));
}

TEST_F(TorrentCliTest, TrackersDownGarbageOrSlowDoNotHoldTheDownload) {
    ScriptedServer garbage([](ScriptedServer::Connection& c) {
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nd5:peers");
    });
    ScriptedServer slow([](ScriptedServer::Connection& c) {
        while (!c.Stopping()) c.SleepMs(100);
    });
    NginxServer server(m_src.Path());
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
    uint16_t closed = FreePort();
    std::string torrent = Make("single.bin",
                               {"http://127.0.0.1:" + std::to_string(closed) + "/announce",
                                "udp://127.0.0.1:" + std::to_string(closed) + "/announce", garbage.Url("/announce"),
                                slow.Url("/announce"), "udp://127.0.0.1:" + std::to_string(slow.Port())},
                               {server.Url("/single.bin")});
    CliResult result = RunCli({"-q", "-d", m_out.Path(), torrent});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(SameAsSource("single.bin"));
    EXPECT_GT(garbage.Connections(), 0);
    EXPECT_GT(slow.Connections(), 0);
}

TEST_F(TorrentCliTest, TenThousandSmallFiles) {
    std::string folder = m_src.File("many");
    for (int i = 0; i < 10000; ++i) {
        std::string dir = folder + "/d" + std::to_string(i / 500);
        if (i % 500 == 0) std::filesystem::create_directories(dir);
        WriteRandomFile(dir + "/f" + std::to_string(i), 50 + i % 200, 100 + i);
    }
    Make("many", {});
    OpenTracker tracker({m_strHash});
    if (!tracker.Ok()) GTEST_SKIP() << "opentracker did not start";
    std::string torrent = Make("many", {tracker.HttpUrl()});
    LibtorrentPeer seeder(LibtorrentPeer::kSeed, torrent, SeedCopy("many", 0));
    ASSERT_TRUE(seeder.WaitReady(300000)) << seeder.Log();
    CliResult result = RunCli({"-q", "-d", m_out.Path(), torrent});
    ASSERT_EQ(result.status, 0) << result.output;
    for (int i = 0; i < 10000; i += 997) {
        std::string file = "many/d" + std::to_string(i / 500) + "/f" + std::to_string(i);
        EXPECT_TRUE(SameAsSource(file)) << file;
    }
    int count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_out.File("many")))
        count += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(count, 10000);
}

}  // namespace
