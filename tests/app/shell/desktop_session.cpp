#include "desktop_session.h"

#include <sys/stat.h>

#include <csignal>

#include <fstream>
#include <thread>

#include "model/app_folders.h"
#include "model/application_option.h"
#include "model/text_convert.h"

namespace pellago::test {

using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

int64_t AllocatedBytes(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_blocks) * 512 : -1;
}

DesktopSession::DesktopSession() {
    for (const char* folder : {"cfg", "run", "dl", "home"}) ::mkdir(m_dir.File(folder).c_str(), 0700);
    // The program runs in the machine's own network here: its DHT would
    // look up the public routers, and UPnP would search that network for a
    // router. Both off, as a user would turn them off.
    AppFolders folders(PELLAGO_PATH, m_dir.File("cfg"), m_dir.File("dl"));
    ApplicationOption option(PathToUtf16(folders.DefaultSaveFolder()));
    option.m_bEnableDht = false;
    option.m_bEnableUpnp = false;
    option.SaveOptions(folders.OptionsFile());
    if (!HaveProgram("Xvfb") || !HaveProgram("xdotool")) return;
    // Xvfb picks a free display and writes its number when it is ready.
    const std::string numberFile = m_dir.File("display");
    m_xvfb = Process({"sh", "-c",
                      "exec Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp >'" + numberFile + "' 2>/dev/null"});
    std::string number;
    WaitUntil(
        [&] {
            std::ifstream in(numberFile);
            return static_cast<bool>(std::getline(in, number)) && !number.empty();
        },
        30s);
    if (number.empty()) return;
    m_strDisplay = ":" + number;
    // Xvfb names its display as soon as its sockets exist, and a program
    // started at that moment was once turned away ("could not connect to
    // display") and never showed the window a test waited for: the first
    // start waits until a client is really served.
    bool served = WaitUntil([&] { return Xdotool({"getdisplaygeometry"}) == 0; }, 60s);
    if (!served) m_strDisplay.clear();
}

DesktopSession::~DesktopSession() { m_xvfb.Stop(); }

std::vector<std::string> DesktopSession::Environment() const {
    std::vector<std::string> env{"env",
                                 "DISPLAY=" + m_strDisplay,
                                 "QT_QPA_PLATFORM=xcb",
                                 "HOME=" + m_dir.File("home"),
                                 "XDG_CONFIG_HOME=" + m_dir.File("cfg"),
                                 "XDG_RUNTIME_DIR=" + m_dir.File("run"),
                                 "XDG_DOWNLOAD_DIR=" + m_dir.File("dl"),
                                 "LANG=en_US.UTF-8",
                                 "LC_ALL=",
                                 "LC_MESSAGES="};
    env.insert(env.end(), m_vecEnvironment.begin(), m_vecEnvironment.end());
    return env;
}

Process DesktopSession::Start(const std::vector<std::string>& arguments, const std::string& log) {
    std::vector<std::string> argv = Environment();
    argv.push_back(PELLAGO_PATH);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Process(argv, log);
}

Process DesktopSession::StartShown(const std::vector<std::string>& arguments, const std::string& log,
                                   std::string& window) {
    for (int attempt = 0;; ++attempt) {
        Process pellago = Start(arguments, log);
        window = WaitForWindow("^Pellago$", kShownSeconds, true);
        if (window.empty() && attempt == 0 && !pellago.Running() &&
            ReadFile(log).find("could not connect to display") != std::string::npos)
            continue;
        return pellago;
    }
}

int DesktopSession::Run(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = Environment();
    argv.push_back(PELLAGO_PATH);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // A start that should hand its arguments over but finds no instance
    // (the first one never reached the display, say) becomes the program
    // and runs until stopped: a failure then, not a test that never ends.
    Process pellago(argv);
    if (!WaitUntil([&] { return !pellago.Running(); }, 180s)) {
        pellago.Kill(SIGKILL);
        pellago.Wait();
        return -1;
    }
    return pellago.Wait();
}

int DesktopSession::Xdotool(const std::vector<std::string>& arguments, std::string* firstLine) {
    std::vector<std::string> argv{"env", "DISPLAY=" + m_strDisplay, "xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string output;
    int status = RunCommand(argv, &output);
    if (firstLine != nullptr) *firstLine = output.substr(0, output.find('\n'));
    return status;
}

std::string DesktopSession::WaitForWindow(const std::string& title, int seconds, bool onlyVisible) {
    std::string id;
    std::vector<std::string> search{"search"};
    if (onlyVisible) search.push_back("--onlyvisible");
    search.insert(search.end(), {"--name", title});
    WaitUntil([&] { return Xdotool(search, &id) == 0 && !id.empty(); }, std::chrono::seconds(seconds));
    return id;
}

bool DesktopSession::PressKeys(const std::string& window, const std::vector<std::string>& keys) {
    std::vector<std::string> argv{"windowfocus", "--sync", window, "key", "--clearmodifiers"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    return Xdotool(argv) == 0;
}

}  // namespace pellago::test
