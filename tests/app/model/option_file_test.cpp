// The options file against bytes built from its rules, how the options reach
// the engine, and the DHT bootstrap file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "model/application_option.h"
#include "model/dht_bootstrap.h"
#include "model/file_util.h"
#include "model_test_support.h"

namespace pellago {
namespace {

using testing::FakeEngine;
using testing::TempFolder;

// Writes the value's four bytes low byte first, so Le32(0x12345678) gives 78 56 34 12; Le16 below
// does the same with two bytes.
std::string Le32(uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
std::string Le16(uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
// A narrow string as stored: its byte count as a 32-bit little-endian prefix, then the bytes
// unchanged, so "ab" becomes 02 00 00 00 61 62.
std::string BinNarrow(std::string_view s) { return Le32(static_cast<uint32_t>(s.size())) + std::string(s); }
// The prefix counts UTF-16 code units, not characters: a character outside the Basic Multilingual
// Plane, like the one in kSaveFolder, counts as two and is written as two 16-bit units.
std::string BinWide(std::u16string_view s) {
    std::string out = Le32(static_cast<uint32_t>(s.size()));
    for (char16_t u : s) out += Le16(u);
    return out;
}
// The file layer of the stored files: every 0x0A is preceded by 0x0D.
std::string TextMode(const std::string& archive) {
    // Only LF is expanded and a CR already in the data stays, so the CR LF inside kDhtNodes is
    // stored as CR CR LF; the round trips below give the same bytes only if loading undoes exactly
    // this step.
    std::string out;
    for (char c : archive) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

const std::u16string kMonitorDefault =
    u".asf;.avi;.exe;.iso;.mp3;.mpeg;.mpg;.mpga;.ra;.rar;.rm;.rmvb;.tar;.wma;.wmp;.wmv;.mov;.zip;.3gp;.chm;"
    u".mdf;.torrent;.jar;.msi;.apk;.ipa;";
// U+010A is stored as the bytes 0A 01; the DHT text holds a CR LF of its own.
const std::u16string kProxyUser = u"bob\u010A";
const std::string kDhtNodes = "d1:a\r\n1:be";
const std::u16string kSaveFolder = u"/home/u/M\u00fcsic \U0001F3B5";

// Version 1 adds the language, version 2 the DHT switch, version 3 the
// queue's maxima (active downloads, then seeding torrents).
std::string OptionArchive(uint32_t classVersion, std::u16string_view language = u"Deutsch", bool dht = true,
                          int32_t maxDownloads = 3, int32_t maxSeeds = 5) {
    // The header: the signature with its length, the library version 17, four size bytes and a
    // 32-bit 1; the "64-bit layout" case below changes only the second size byte to 8, and that
    // load is refused.
    std::string a = BinNarrow("serialization::archive") + Le16(17) + "\x04\x04\x04\x08" + Le32(1);
    a += std::string(1, '\0') + Le32(classVersion);  // not tracked, class version
    // The six 32-bit fields as ExpectedOption and the engine calls below read them: download speed
    // 10, upload speed 0, buffer 67108864, retry times 10, retry interval 5, proxy type 2.
    a += Le32(10) + Le32(0) + Le32(67108864) + Le32(10) + Le32(5) + Le32(2);  // 10 is 0x0A
    a += BinWide(u"proxy.example") + Le16(1080) + BinWide(kProxyUser) + BinWide(u"p\u00e4ss");
    // The empty user agent, the FTP user and password, then two 16-bit ports: the listen port
    // 18899 and the DHT port 18999.
    a += BinWide(u"") + BinWide(u"anonymous") + BinWide(u"ftpuser@") + Le16(18899) + Le16(18999);
    // The last byte is the autostart flag; a version 0 record ends here.
    a += BinNarrow(kDhtNodes) + BinWide(kMonitorDefault) + BinWide(kSaveFolder) + std::string(1, '\x01');
    if (classVersion >= 1) a += BinWide(language);
    if (classVersion >= 2) a += std::string(1, dht ? '\x01' : '\0');
    if (classVersion >= 3) a += Le32(static_cast<uint32_t>(maxDownloads)) + Le32(static_cast<uint32_t>(maxSeeds));
    return a;
}

// Builds in memory what OptionArchive(3, u"Deutsch", true, 2, 7) holds; the fields not set here
// must equal the constructor's defaults, which the golden test checks by comparing bytes.
ApplicationOption ExpectedOption() {
    ApplicationOption o(kSaveFolder);
    o.m_nMaxDownloadSpeed = 10;
    o.m_nProxyType = 2;
    o.m_strProxyServer = u"proxy.example";
    o.m_nProxyPort = 1080;
    o.m_strProxyUser = kProxyUser;
    o.m_strProxyPassword = u"p\u00e4ss";
    o.m_strDhtNodes = kDhtNodes;
    o.m_bAutoStart = true;
    o.m_strLanguage = u"Deutsch";
    o.m_nMaxActiveDownloads = 2;
    o.m_nMaxActiveSeeds = 7;
    return o;
}

TEST(OptionFileTest, GoldenFileLoadsAndSavesTheSameBytes) {
    // The maxima 2 and 7 differ from the defaults 3 and 5, so the GetQueueLimits check shows they
    // came from the file.
    const std::string file = TextMode(OptionArchive(3, u"Deutsch", true, 2, 7));
    ASSERT_NE(file.find("\r\n\0\0\0"), std::string::npos);  // the 0x0A of field 1 as stored

    ApplicationOption loaded(u"/unused");
    ASSERT_TRUE(loaded.FromFileBytes(file));
    EXPECT_EQ(loaded.m_nMaxDownloadSpeed, 10);
    EXPECT_EQ(loaded.m_nRetryTimes, 10);
    EXPECT_EQ(loaded.m_strProxyUser, kProxyUser);
    EXPECT_EQ(loaded.m_strDhtNodes, kDhtNodes);
    EXPECT_EQ(loaded.m_strMonitorFileTypes, kMonitorDefault);
    EXPECT_EQ(loaded.m_strDefaultSaveFolder, kSaveFolder);
    EXPECT_TRUE(loaded.m_bAutoStart);
    EXPECT_EQ(loaded.m_strLanguage, u"Deutsch");
    EXPECT_TRUE(loaded.m_bEnableDht);
    EXPECT_EQ(loaded.GetQueueLimits(), (QueueLimits{2, 7}));
    // Loading keeps all it needs to write the same file again, including the CR LF expansion of
    // the stored text.
    EXPECT_EQ(loaded.ToFileBytes(), file);
    EXPECT_EQ(ExpectedOption().ToFileBytes(), file);

    ApplicationOption off(u"/unused");
    ASSERT_TRUE(off.FromFileBytes(TextMode(OptionArchive(3, u"Deutsch", false))));
    EXPECT_FALSE(off.m_bEnableDht);
}

// Records written before the DHT switch existed load with the DHT on, and
// are written back in the current version.
TEST(OptionFileTest, VersionOneRecordTurnsTheDhtOn) {
    // Set off first, so a true afterwards can only come from loading a record that has no DHT
    // byte.
    ApplicationOption loaded;
    loaded.m_bEnableDht = false;
    ASSERT_TRUE(loaded.FromFileBytes(TextMode(OptionArchive(1))));
    EXPECT_TRUE(loaded.m_bEnableDht);
    EXPECT_EQ(loaded.m_strLanguage, u"Deutsch");
    // The rewrite adds the DHT byte and the default maxima 3 and 5, which is exactly
    // OptionArchive(3) with its defaults.
    EXPECT_EQ(loaded.ToFileBytes(), TextMode(OptionArchive(3)));
}

// Records from before the queue load with its default maxima, and a figure
// out of range (damaged, or written by hand) becomes the default too.
TEST(OptionFileTest, QueueMaximaFromOlderOrDamagedRecords) {
    // Each figure is checked on its own: 1 to 1000 is kept, and anything outside becomes its
    // default, downloads 3 and seeds 5; "negative" keeps 9 downloads but turns seeds -1 into 5.
    const struct {
        const char* name;
        std::string bytes;
        QueueLimits expected;
    } cases[] = {
        {"version 2", OptionArchive(2), {3, 5}},
        {"version 3", OptionArchive(3, u"Deutsch", true, 1, 1000), {1, 1000}},
        {"zero", OptionArchive(3, u"Deutsch", true, 0, 4), {3, 4}},
        {"negative", OptionArchive(3, u"Deutsch", true, 9, -1), {9, 5}},
        {"too many", OptionArchive(3, u"Deutsch", true, 1001, 2147483647), {3, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplicationOption loaded;
        // A value unlike every expected download figure, so each case shows the load wrote the
        // field, even for the version 2 record that stores no maxima.
        loaded.m_nMaxActiveDownloads = 42;
        ASSERT_TRUE(loaded.FromFileBytes(TextMode(c.bytes)));
        EXPECT_EQ(loaded.GetQueueLimits(), c.expected);
        EXPECT_EQ(loaded.m_nMaxActiveDownloads, c.expected.m_nDownloads);
        EXPECT_EQ(loaded.m_nMaxActiveSeeds, c.expected.m_nSeeds);
    }
}

TEST(OptionFileTest, VersionZeroRecordHasNoLanguage) {
    ApplicationOption loaded;
    // A version 0 record has no language field, yet the load clears the old value to empty instead
    // of keeping it; writing back as version 3 stores that empty string.
    loaded.m_strLanguage = u"left over";
    ASSERT_TRUE(loaded.FromFileBytes(TextMode(OptionArchive(0))));
    EXPECT_EQ(loaded.m_strLanguage, u"");
    EXPECT_EQ(loaded.m_strProxyPassword, u"p\u00e4ss");
    EXPECT_EQ(loaded.ToFileBytes(), TextMode(OptionArchive(3, u"")));
}

TEST(OptionFileTest, UnreadableFileKeepsEveryCurrentValue) {
    const std::string good = TextMode(OptionArchive(1));
    std::string badBool = good;
    // The autostart byte sits just before the language string; a value of 2 is refused although
    // every length in the record is right.
    badBool[badBool.size() - BinWide(u"Deutsch").size() - 1] = '\x02';  // the autostart byte
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"short", good.substr(0, good.size() - 3)},
        {"bad signature", "\x16" + good.substr(1, 8) + "X" + good.substr(10)},
        {"64-bit layout", BinNarrow("serialization::archive") + Le16(17) + "\x04\x08\x04\x08" + good.substr(32)},
        {"bool of 2", badBool},
    };
    // Each case starts from an option with its own save folder and upload speed, and all three
    // checked fields must come out unchanged: a failed load sets nothing, not even the proxy
    // server stored before the damaged part.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplicationOption option(u"/mine");
        option.m_nMaxUploadSpeed = 77;
        EXPECT_FALSE(option.FromFileBytes(c.bytes));
        EXPECT_EQ(option.m_nMaxUploadSpeed, 77);
        EXPECT_EQ(option.m_strProxyServer, u"");
        EXPECT_EQ(option.m_strDefaultSaveFolder, u"/mine");
    }
}

TEST(OptionFileTest, BufferBelowOneMebibyteBecomesTheDefault) {
    // 0 and 1048575 fall below one mebibyte and load as 67108864; 1048576 is kept.
    for (int32_t stored : {0, 1048575, 1048576}) {
        ApplicationOption option;
        option.m_nBufferSize = stored;
        ApplicationOption loaded;
        // ToFileBytes already includes the file layer, so its output feeds FromFileBytes directly.
        ASSERT_TRUE(loaded.FromFileBytes(option.ToFileBytes()));
        EXPECT_EQ(loaded.m_nBufferSize, stored < 1048576 ? 67108864 : stored);
    }
}

TEST(OptionFileTest, FileOnDiskIsOwnerOnly) {
    TempFolder temp;
    const auto path = temp.Path() / "PellagoConfig.cfg";
    // The file exists first with mode 0644, so the test shows saving narrows the mode of an
    // existing file rather than only creating new files as 0600.
    ASSERT_TRUE(WriteWholeFile(path, "old", FileAccess::kShared));
    ::chmod(path.c_str(), 0644);
    ExpectedOption().SaveOptions(path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ApplicationOption loaded;
    ASSERT_TRUE(loaded.LoadOptions(path));
    EXPECT_EQ(loaded.ToFileBytes(), ExpectedOption().ToFileBytes());
    // A missing file is a failed load.
    EXPECT_FALSE(loaded.LoadOptions(temp.Path() / "missing"));
}

TEST(ApplyOptionsTest, SettingsReachTheEngineInOrder) {
    FakeEngine engine;
    engine.m_nListenPort = 18899;
    ApplicationOption option = ExpectedOption();
    // 3000000 KiB/s times 1024 is 3072000000, above 2147483647, so the rate handed over is clamped
    // to the int32 maximum; the download speed 10 becomes 10240.
    option.m_nMaxUploadSpeed = 3000000;  // beyond int32 once in bytes
    option.ApplyOptions(engine);
    // The listen port already matches and the DHT is not running, so only the routers follow the
    // ten settings; the user name goes through FakeEngine::Narrow because of its U+010A, while the
    // password's ä arrives as the single byte E4.
    EXPECT_EQ(engine.m_vecCalls,
              (std::vector<std::string>{"MaxDownloadRate(10240)", "MaxUploadRate(2147483647)",
                                        "WriteCacheSize(67108864)", "RetryTimes(10)", "RetryInterval(5)",
                                        "Proxy(2,proxy.example,1080)",
                                        "ProxyLogin(" + FakeEngine::Narrow(kProxyUser) + ",p\xe4ss)", "UserAgent()",
                                        "FtpUser(anonymous)", "FtpPassword(ftpuser@)",
                                        "DhtSetRouters(" + kDhtNodes + ")"}));
}

// The DHT nodes option names routers: it goes to DhtSetRouters, never in
// place of the saved routing table.
TEST(ApplyOptionsTest, ListenerAndDhtChangeOnlyWhenTheyDiffer) {
    const std::string routers = "DhtSetRouters(" + kDhtNodes + ")";
    // Listener: an equal port gives no call, 0 only a start, another port a stop then a start.
    // DHT: running on 18999 and enabled gives nothing, running on another port a stop and
    // DhtSetPort(18999), running but disabled a stop, stopped nothing; the routers come after the
    // listener every time.
    const struct {
        int32_t listenPort;
        bool dhtRunning;
        int32_t dhtPort;
        bool dhtEnabled;
        std::vector<std::string> tail;  // calls after the ten settings
    } cases[] = {
        {18899, false, 65535, true, {routers}},
        {0, false, 65535, true, {"PeerListenerStart(18899)", routers}},
        {5000, false, 65535, true, {"PeerListenerStop", "PeerListenerStart(18899)", routers}},
        {18899, true, 18999, true, {routers}},
        {18899, true, 4000, true, {routers, "DhtStop", "DhtSetPort(18999)"}},
        {5000, true, 4000, true, {"PeerListenerStop", "PeerListenerStart(18899)", routers, "DhtStop", "DhtSetPort(18999)"}},
        {18899, true, 18999, false, {routers, "DhtStop"}},
        {18899, false, 65535, false, {routers}},
    };
    for (const auto& c : cases) {
        // The trace number joins the port and the two flags: port 5000, running and enabled give
        // 500011.
        SCOPED_TRACE(c.listenPort * 100 + c.dhtRunning * 10 + c.dhtEnabled);
        FakeEngine engine;
        engine.m_nListenPort = c.listenPort;
        engine.m_bDhtRunning = c.dhtRunning;
        engine.m_nDhtPort = c.dhtPort;
        ApplicationOption option = ExpectedOption();
        option.m_bEnableDht = c.dhtEnabled;
        option.ApplyOptions(engine);
        // Guards the slice that starts after the ten settings, from the download rate to the FTP
        // password.
        ASSERT_GE(engine.m_vecCalls.size(), 10u);
        EXPECT_EQ(std::vector<std::string>(engine.m_vecCalls.begin() + 10, engine.m_vecCalls.end()), c.tail);
    }
}

TEST(DhtBootstrapTest, FeedsAStoppedDhtAndWritesChangedState) {
    TempFolder temp;
    const auto file = temp.Path() / "PellagoDHTBootstrap.dat";
    ASSERT_TRUE(WriteWholeFile(file, "d5:nodese", FileAccess::kShared));
    FakeEngine engine;
    ApplicationOption option;
    TaskFileWriter writer;
    writer.Start();
    DhtBootstrap bootstrap(file);

    // With the DHT stopped, the first tick feeds the file's bytes as the state, then the option's
    // routers (empty by default here), then the port 18999.
    bootstrap.OnTimer(engine, option, writer);
    // The table and the routers first: the start reads them.
    EXPECT_EQ(engine.m_vecCalls,
              (std::vector<std::string>{"DhtSetState(d5:nodese)", "DhtSetRouters()", "DhtSetPort(18999)"}));

    engine.m_bDhtRunning = true;
    engine.m_vecCalls.clear();
    engine.m_strDhtState = "d5:nodes3:abce";
    // While running, the tick makes no engine call but writes the engine's changed state to the
    // file, with no backup beside it.
    bootstrap.OnTimer(engine, option, writer);
    writer.Flush();
    EXPECT_TRUE(engine.m_vecCalls.empty());
    EXPECT_EQ(ReadWholeFile(file), "d5:nodes3:abce");
    EXPECT_FALSE(std::filesystem::exists(temp.Path() / "PellagoDHTBootstrap.dat.bak"));

    std::filesystem::remove(file);  // unchanged state is not written again
    bootstrap.OnTimer(engine, option, writer);
    writer.Flush();
    EXPECT_FALSE(std::filesystem::exists(file));

    // Turned off in the options: stopped, and the table it saved on the way
    // out is written.
    option.m_bEnableDht = false;
    engine.m_vecCalls.clear();
    engine.m_strDhtState = "d5:nodes6:abcdefe";
    // Disabled while running: the tick stops the DHT and writes the state read at that moment.
    bootstrap.OnTimer(engine, option, writer);
    writer.Flush();
    EXPECT_EQ(engine.m_vecCalls, (std::vector<std::string>{"DhtStop"}));
    EXPECT_EQ(ReadWholeFile(file), "d5:nodes6:abcdefe");
}

// The engine's DHT answers "not running" every second; the file is read at
// the first tick only, and later ticks feed what the file holds by then.
TEST(DhtBootstrapTest, ReadsTheFileOnce) {
    TempFolder temp;
    const auto file = temp.Path() / "PellagoDHTBootstrap.dat";
    ASSERT_TRUE(WriteWholeFile(file, "d5:nodese", FileAccess::kShared));
    FakeEngine engine;
    ApplicationOption option;
    TaskFileWriter writer;
    writer.Start();
    DhtBootstrap bootstrap(file);

    // Returns the most recent DhtSetState call, or an empty string if there is none.
    auto lastState = [&engine] {
        for (auto it = engine.m_vecCalls.rbegin(); it != engine.m_vecCalls.rend(); ++it)
            if (it->rfind("DhtSetState(", 0) == 0) return *it;
        return std::string();
    };
    bootstrap.OnTimer(engine, option, writer);
    ASSERT_TRUE(WriteWholeFile(file, "d5:nodes1:xe", FileAccess::kShared));  // changed behind its back
    // Still stopped: the second tick feeds the state read at the first, not the file's new
    // content.
    bootstrap.OnTimer(engine, option, writer);
    EXPECT_EQ(lastState(), "DhtSetState(d5:nodese)");

    engine.m_strDhtState = "d5:nodes3:abce";  // written, then fed as the file's content
    // Two ticks are needed: the state written through the writer is what the next tick feeds, so
    // the last DhtSetState carries it.
    bootstrap.OnTimer(engine, option, writer);
    bootstrap.OnTimer(engine, option, writer);
    writer.Flush();
    EXPECT_EQ(ReadWholeFile(file), "d5:nodes3:abce");
    EXPECT_EQ(lastState(), "DhtSetState(d5:nodes3:abce)");
}

}  // namespace
}  // namespace pellago
