// Where the files live in both modes, and the Linux stand-ins for the two
// registry values.
#include <gtest/gtest.h>

#include <cstdlib>

#include "model/app_folders.h"
#include "model/application_option.h"
#include "model/file_util.h"
#include "model/text_convert.h"
#include "model_test_support.h"

namespace pellago {
namespace {

using testing::TempFolder;

// Runs both modes in one test; an empty Portable.json beside the executable is the only thing that
// switches to portable.
TEST(AppFoldersTest, PortableModeKeepsEveryFileBesideTheExecutable) {
    for (bool portable : {false, true}) {
        SCOPED_TRACE(portable);
        TempFolder temp;
        const auto bin = temp.Path() / "opt" / "Pellago";
        const auto config = temp.Path() / "home" / ".config";
        std::filesystem::create_directories(bin);
        if (portable) {
            ASSERT_TRUE(WriteWholeFile(bin / "Portable.json", "", FileAccess::kShared));
        }
        AppFolders folders(bin / "pellago", config, temp.Path() / "dl");
        EXPECT_EQ(folders.IsPortable(), portable);

        // Portable mode roots everything at the executable's folder; otherwise the root is a
        // Pellago folder under the config directory.
        const auto root = portable ? bin : config / "Pellago";
        EXPECT_EQ(folders.DataRoot(), root);
        EXPECT_EQ(folders.ConfigFolder(), root / "Config");
        // The options file sits inside Config only in portable mode; otherwise it sits directly at
        // the root.
        EXPECT_EQ(folders.OptionsFile(), portable ? root / "Config" / "PellagoConfig.cfg" : root / "PellagoConfig.cfg");
        EXPECT_EQ(folders.TaskFile(), root / "Config" / "PellagoTasks.dat");
        EXPECT_EQ(folders.TaskBackupFile(), root / "Config" / "PellagoTasks.dat.bak");
        EXPECT_EQ(folders.DhtBootstrapFile(), root / "Config" / "PellagoDHTBootstrap.dat");
        EXPECT_EQ(folders.TorrentFolder(), root / "Torrent");
        // The language folder and the autostart entry are fixed in both modes: beside the
        // executable and under the config directory.
        EXPECT_EQ(folders.LanguageFolder(), bin / "language");
        EXPECT_EQ(folders.AutostartEntry(), config / "autostart" / "pellago.desktop");

        folders.CreateFolders();
        EXPECT_TRUE(std::filesystem::is_directory(root / "Config"));
        EXPECT_TRUE(std::filesystem::is_directory(root / "Torrent"));
        // In portable mode, CreateFolders must not create anything under the config directory.
        EXPECT_EQ(std::filesystem::exists(config), !portable);
        if (!portable) {
            // The non-portable data root is readable, writable and executable by its owner alone.
            auto perms = std::filesystem::status(root).permissions();
            EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
        }
    }
}

TEST(AppFoldersTest, DownloadFolderFromTheEnvironmentOrTheUserDirsFile) {
    TempFolder temp;
    const char* saved = std::getenv("XDG_DOWNLOAD_DIR");
    // The value is copied because the pointer from getenv may not survive the unsetenv and setenv
    // calls below.
    std::string savedValue = saved != nullptr ? saved : "";
    ::unsetenv("XDG_DOWNLOAD_DIR");
    const auto home = temp.Path() / "home";
    // With neither the variable nor a user-dirs.dirs file, the result falls back to Downloads
    // under home.
    EXPECT_EQ(DownloadFolderFromEnvironment(temp.Path() / "cfg", home), home / "Downloads");
    std::filesystem::create_directories(temp.Path() / "cfg");
    ASSERT_TRUE(WriteWholeFile(temp.Path() / "cfg" / "user-dirs.dirs",
                               "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/T\xc3\xa9l\xc3\xa9"
                               "chargements\"\n",
                               FileAccess::kShared));
    // $HOME in the file expands to the given home, and the comment line and other keys are
    // skipped.
    EXPECT_EQ(DownloadFolderFromEnvironment(temp.Path() / "cfg", home), home / "T\xc3\xa9l\xc3\xa9" "chargements");
    ::setenv("XDG_DOWNLOAD_DIR", "/srv/dl", 1);
    // The environment variable wins over the file.
    EXPECT_EQ(DownloadFolderFromEnvironment(temp.Path() / "cfg", home), "/srv/dl");
    // Restores the variable so later tests in the process see the original environment.
    if (saved != nullptr) ::setenv("XDG_DOWNLOAD_DIR", savedValue.c_str(), 1);
    else ::unsetenv("XDG_DOWNLOAD_DIR");
}

TEST(PathTextTest, SurrogatePairsBecomeOneFourByteSequence) {
    const struct {
        std::u16string utf16;
        std::string utf8;
    } cases[] = {
        {u"a\u00e9\u20ac", "a\xc3\xa9\xe2\x82\xac"},
        {u"\U0001F600.bin", "\xf0\x9f\x98\x80.bin"},
        {std::u16string(1, char16_t{0xD83D}) + u"x", "\xed\xa0\xbdx"},  // a lone half keeps its own bytes
    };
    for (const auto& c : cases) {
        // Checks both directions of the conversion, so the lone half must also come back
        // unchanged.
        EXPECT_EQ(Utf16ToPath(c.utf16).native(), c.utf8);
        EXPECT_EQ(PathToUtf16(c.utf8), c.utf16);
    }
    // Each bad or truncated byte becomes its own U+FFFD: three for the first run and two for the
    // cut-off sequence at the end.
    EXPECT_EQ(Utf8ToUtf16("a\xff\xc0\xaf" "b\xe2\x82"), u"a\uFFFD\uFFFD\uFFFDb\uFFFD\uFFFD");
}

TEST(AutostartTest, EnableWritesOnlyAMissingEntryAndDisableRemovesIt) {
    TempFolder temp;
    AppFolders folders(temp.Path() / "my apps" / "pellago", temp.Path() / "config", temp.Path() / "dl");
    // The folder name contains a space, so the expected Exec line has the path in double quotes.
    SetAutoStart(true, folders);
    std::string entry = ReadWholeFile(folders.AutostartEntry()).value_or("");
    EXPECT_NE(entry.find("Exec=\"" + (temp.Path() / "my apps" / "pellago").string() + "\" /autorun\n"),
              std::string::npos);

    ASSERT_TRUE(WriteWholeFile(folders.AutostartEntry(), "[Desktop Entry]\nExec=/elsewhere /autorun\n",
                               FileAccess::kShared));
    // Enabling leaves an existing entry alone, even one that names a different executable.
    SetAutoStart(true, folders);
    EXPECT_EQ(ReadWholeFile(folders.AutostartEntry()), "[Desktop Entry]\nExec=/elsewhere /autorun\n");

    SetAutoStart(false, folders);
    EXPECT_FALSE(std::filesystem::exists(folders.AutostartEntry()));
    SetAutoStart(false, folders);  // nothing to remove: no harm
}

// Spaces, shell characters, quotes, backslashes, percent signs and newlines in the path must all
// stay inside the one quoted argument.
TEST(AutostartTest, ExecutablePathIsOneArgumentWhateverItContains) {
    const struct {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/opt/pellago", "Exec=\"/opt/pellago\" /autorun\n"},
        {"/opt/a b/pellago", "Exec=\"/opt/a b/pellago\" /autorun\n"},
        {"/opt/$HOME`x`\"q\\/p", "Exec=\"/opt/\\\\$HOME\\\\`x\\\\`\\\\\"q\\\\\\\\/p\" /autorun\n"},
        {"/opt/100%/p", "Exec=\"/opt/100%%/p\" /autorun\n"},
        {"/opt/a\nExec=evil/p", "Exec=\"/opt/a\\nExec=evil/p\" /autorun\n"},
    };
    for (const auto& c : cases) {
        std::string text = AutostartEntryText(c.path);
        EXPECT_NE(text.find(c.exec), std::string::npos) << text;
        // Exactly five line breaks means an embedded newline came out as a backslash and n, and
        // never started a new line such as a second Exec.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
    }
}

TEST(MonitorFileTypesTest, ValueIsSetInTheIniFileKeepingOtherLines) {
    TempFolder temp;
    AppFolders folders(temp.Path() / "bin" / "pellago", temp.Path() / "config", temp.Path() / "dl");
    ApplicationOption option;
    option.m_strMonitorFileTypes = u".iso;.\u00e9xe;";
    WriteMonitorFileTypes(option, folders);
    // The first write creates the file with the section header, converting the UTF-16 value to
    // UTF-8.
    EXPECT_EQ(ReadWholeFile(folders.SettingsIniFile()), "[Pellago]\nMonitorFileType=.iso;.\xc3\xa9xe;\n");

    ASSERT_TRUE(WriteWholeFile(folders.SettingsIniFile(),
                               "[Other]\nMonitorFileType=keep\n[Pellago]\nMonitorFileType=old\nZoom=2\n",
                               FileAccess::kShared));
    // The line break in the value is removed, so [Injected] stays part of the value and never
    // becomes a section header.
    option.m_strMonitorFileTypes = u".zip;\n[Injected]";
    WriteMonitorFileTypes(option, folders);
    // Only the key inside [Pellago] is replaced; the same key under [Other] and the Zoom line stay
    // as they were.
    EXPECT_EQ(ReadWholeFile(folders.SettingsIniFile()),
              "[Other]\nMonitorFileType=keep\n[Pellago]\nMonitorFileType=.zip;[Injected]\nZoom=2\n");
}

}  // namespace
}  // namespace pellago
