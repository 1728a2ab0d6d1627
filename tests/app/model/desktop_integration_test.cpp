// What the program writes for browsers and the desktop: the host manifests
// (only our extension may start the host), the "magnet:" handler entry and
// the settings INI values.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "browser/bridge_names.h"
#include "model/app_folders.h"
#include "model/application_option.h"
#include "model/desktop_integration.h"
#include "model/file_util.h"
#include "model/text_convert.h"
#include "model_test_support.h"

namespace pellago {
namespace {

using testing::ScopedDesktopEnvironment;
using testing::TempFolder;

TEST(DesktopIntegration, HostManifestsGoOnlyToInstalledBrowsersAndAllowOnlyOurExtension) {
    TempFolder temp;
    DesktopPaths paths{temp.Path() / "home", temp.Path() / "config", temp.Path() / "data"};
    const std::filesystem::path host = temp.Path() / "bin \"x\"" / bridge::kHostProgram;
    std::filesystem::create_directories(paths.m_configHome / "chromium");
    std::filesystem::create_directories(paths.m_home / ".mozilla");

    WriteHostManifests(paths, host);  // no host program yet: nothing
    EXPECT_FALSE(std::filesystem::exists(paths.m_configHome / "chromium" / "NativeMessagingHosts"));

    std::filesystem::create_directories(host.parent_path());
    ASSERT_TRUE(WriteWholeFile(host, "#!/bin/sh\n", FileAccess::kShared));
    ::chmod(host.c_str(), 0755);
    WriteHostManifests(paths, host);
    const std::string file = std::string(bridge::kHostName) + ".json";
    for (const HostManifestFile& entry : HostManifestFiles(paths)) {
        const bool installed = std::filesystem::exists(entry.m_browserFolder);
        EXPECT_EQ(std::filesystem::exists(entry.m_file), installed) << entry.m_file;
        EXPECT_EQ(entry.m_file.filename(), file);
        if (!installed) continue;
        nlohmann::json manifest = nlohmann::json::parse(ReadWholeFile(entry.m_file).value_or(""));
        EXPECT_EQ(manifest["name"], bridge::kHostName);
        EXPECT_EQ(manifest["type"], "stdio");
        EXPECT_EQ(manifest["path"], host.string());  // quotes and all, escaped by JSON
        if (entry.m_bFirefox) {
            EXPECT_EQ(manifest["allowed_extensions"], nlohmann::json::array({bridge::kGeckoExtensionId}));
            EXPECT_FALSE(manifest.contains("allowed_origins"));
        } else {
            EXPECT_EQ(manifest["allowed_origins"],
                      nlohmann::json::array({std::string("chrome-extension://") + bridge::kChromiumExtensionId + "/"}));
            EXPECT_FALSE(manifest.contains("allowed_extensions"));
        }
    }
    EXPECT_TRUE(std::filesystem::exists(paths.m_home / ".mozilla" / "native-messaging-hosts" / file));
    EXPECT_FALSE(std::filesystem::exists(paths.m_configHome / "google-chrome"));
}

TEST(DesktopIntegration, MagnetHandlerEntryStartsTheProgramWithTheLink) {
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/lib/pellago/pellago", "Exec=/usr/lib/pellago/pellago %u\n"},
        // Quoted only when it must be: words, quotes, dollars and percents.
        {"/opt/my apps/pellago", "Exec=\"/opt/my apps/pellago\" %u\n"},
        {"/opt/a\"b$c/pellago", "Exec=\"/opt/a\\\\\"b\\\\$c/pellago\" %u\n"},
        {"/opt/100%/pellago", "Exec=\"/opt/100%%/pellago\" %u\n"},
    };
    for (const auto& [executable, exec] : cases) {
        std::string text = MagnetHandlerEntryText(executable);
        EXPECT_NE(text.find(exec), std::string::npos) << text;
        EXPECT_NE(text.find("\nMimeType=x-scheme-handler/magnet;\n"), std::string::npos);
        EXPECT_NE(text.find("\nNoDisplay=true\n"), std::string::npos);
    }
    DesktopPaths paths{"/home/u", "/home/u/.config", "/home/u/.local/share"};
    EXPECT_EQ(MagnetHandlerEntry(paths), std::filesystem::path("/home/u/.local/share/applications") / kMagnetHandlerEntryName);
}

bool HaveXdgMime() { return std::system("command -v xdg-mime >/dev/null 2>&1") == 0; }

// An executable file, as xdg-mime wants the program an entry starts to be.
void WriteProgram(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    ASSERT_TRUE(WriteWholeFile(file, "#!/bin/sh\n", FileAccess::kShared));
    ::chmod(file.c_str(), 0755);
}

// A start takes "magnet:" links only while no program has them; the user's
// own choice of another program stays until they ask ("/register", the
// options), which then takes them from it.
TEST(DesktopIntegration, AStartTakesMagnetLinksOnlyWhenNoProgramHasThem) {
    if (!HaveXdgMime()) GTEST_SKIP() << "xdg-mime is not installed";
    struct Case {
        const char* name;
        bool otherInstalled;  // an entry of another program for the links
        bool otherChosen;     // ... which the user made the default
        bool us;              // registered before
        std::string before;   // the handler before the start and after
        std::string after;
    };
    const std::string us = kMagnetHandlerEntryName, other = "other-client.desktop";
    const Case cases[] = {
        {"nobody", false, false, false, "", us},
        {"another program, chosen", true, true, false, other, other},
        // xdg-open would start it: it has them as much as a chosen one.
        {"another program, the only one there", true, false, false, other, other},
        {"us", false, false, true, us, us},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        ScopedDesktopEnvironment environment(temp.Path());
        const DesktopPaths paths{temp.Path() / "home", temp.Path() / "config", temp.Path() / "data"};
        const std::filesystem::path program = temp.Path() / "bin" / "pellago";
        WriteProgram(program);
        if (c.otherInstalled) {
            const std::filesystem::path client = temp.Path() / "bin" / "other-client";
            WriteProgram(client);
            std::filesystem::create_directories(paths.m_dataHome / "applications");
            WriteWholeFile(paths.m_dataHome / "applications" / other,
                           "[Desktop Entry]\nType=Application\nName=Other\nExec=" + client.string() +
                               " %u\nMimeType=x-scheme-handler/magnet;\n",
                           FileAccess::kShared);
        }
        if (c.otherChosen)
            WriteWholeFile(paths.m_configHome / "mimeapps.list",
                           "[Default Applications]\nx-scheme-handler/magnet=" + other + "\n", FileAccess::kShared);
        if (c.us) RegisterMagnetProtocol(paths, program);
        EXPECT_EQ(MagnetHandler(paths), c.before);

        ClaimUnhandledMagnetLinks(paths, program);
        EXPECT_EQ(MagnetHandler(paths), c.after);
        EXPECT_EQ(std::filesystem::exists(MagnetHandlerEntry(paths)), c.after == us);

        RegisterMagnetProtocol(paths, program);  // asked for
        EXPECT_EQ(MagnetHandler(paths), us);
    }
}

TEST(DesktopIntegration, SettingsValuesKeepTheRestOfTheFile) {
    TempFolder temp;
    AppFolders folders(temp.Path() / "bin" / "pellago", temp.Path() / "config", temp.Path() / "dl");
    EXPECT_EQ(ReadSettingsValue(folders, kReportServerSetting), "");  // no file: no server
    ApplicationOption option;
    WriteMonitorFileTypes(option, folders);
    WriteSettingsValue(folders, kReportServerSetting, "http://reports.example/\r\nX=1");
    EXPECT_EQ(ReadSettingsValue(folders, kReportServerSetting), "http://reports.example/X=1");
    EXPECT_EQ(ReadSettingsValue(folders, "MonitorFileType"), Utf16ToUtf8(option.m_strMonitorFileTypes));
    WriteWholeFile(folders.SettingsIniFile(), "[Other]\r\nReportServer=http://wrong/\r\n[Pellago]\r\nReportServer=http://right/\r\n",
                   FileAccess::kShared);
    EXPECT_EQ(ReadSettingsValue(folders, kReportServerSetting), "http://right/");
}

}  // namespace
}  // namespace pellago
