#pragma once
// The real `pellago` program on an X server of the test's own (Xvfb), with
// its configuration, runtime and download folders in a temporary folder.
// xdotool plays the user: it finds windows and presses keys.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/temp_dir.h"

namespace pellago::test {

class DesktopSession {
public:
    DesktopSession();
    ~DesktopSession();
    bool Ok() const { return !m_strDisplay.empty(); }

    std::string Folder(const std::string& name) const { return m_dir.File(name); }
    std::string DownloadFolder() const { return m_dir.File("dl"); }
    std::string ConfigHome() const { return m_dir.File("cfg"); }
    // Extra "NAME=value" entries for every program started.
    void AddEnvironment(const std::string& entry) { m_vecEnvironment.push_back(entry); }

    // Starts pellago in the background / runs it to its end (killed and
    // -1 when it has not ended within three minutes).
    Process Start(const std::vector<std::string>& arguments, const std::string& log);
    int Run(const std::vector<std::string>& arguments);
    static constexpr int kShownSeconds = 60;
    // Starts pellago and waits (kShownSeconds) for its main window; `window` gets its id,
    // empty when none came. Under load the X server has now and then turned
    // the program's first connection away ("could not connect to display")
    // while still running: the program is then started once more.
    Process StartShown(const std::vector<std::string>& arguments, const std::string& log, std::string& window);
    // Runs xdotool; returns its exit status and first output line.
    int Xdotool(const std::vector<std::string>& arguments, std::string* firstLine = nullptr);
    // The id of the first window whose title matches (regular expression),
    // waiting up to `seconds` for it; empty when none came.
    std::string WaitForWindow(const std::string& title, int seconds, bool onlyVisible = false);
    // Focuses the window and presses the keys, as a person at the keyboard.
    bool PressKeys(const std::string& window, const std::vector<std::string>& keys);
    // "env" and the session's variables, to put before any other command.
    std::vector<std::string> Environment() const;
    std::string Home() const { return m_dir.File("home"); }

private:
    TempDir m_dir;
    Process m_xvfb;
    std::string m_strDisplay;
    std::vector<std::string> m_vecEnvironment;
};

// Polls an outside process's effect; false when it did not happen in time.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit);
// Bytes a (sparse) file occupies on disk.
int64_t AllocatedBytes(const std::string& path);

}  // namespace pellago::test
