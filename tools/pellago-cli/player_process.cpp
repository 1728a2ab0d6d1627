/*
 * Runs the --player command as a child process and tracks when it ends. Start splits the command
 * at whitespace, appends the URL, spawns it with a PATH search and then opens a pidfd so a caller
 * can wait on it. Ended polls without blocking and records the exit code, or 128 plus the signal
 * number. Stop sends SIGTERM and reaps the child. The destructor calls Stop, so a player still
 * running is ended along with the object.
 */
#include "player_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

extern char** environ;

namespace pellago::cli {

PlayerProcess::~PlayerProcess() { Stop(); }

std::vector<std::string> PlayerProcess::Arguments(const std::string& command, const std::string& url) {
    std::vector<std::string> arguments;
    std::istringstream words(command);
    std::string word;
    while (words >> word) arguments.push_back(word);
    arguments.push_back(url);
    return arguments;
}

bool PlayerProcess::Start(const std::string& command, const std::string& url) {
    std::vector<std::string> arguments = Arguments(command, url);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int error = posix_spawnp(&m_nPid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
        fprintf(stderr, "pellago-cli: cannot run %s: %s\n", argv[0], std::strerror(error));
        m_nPid = -1;
        return false;
    }
    // A failed pidfd_open gives -1, which EndDescriptor reports as no descriptor.
    m_nPidFd = static_cast<int>(syscall(SYS_pidfd_open, m_nPid, 0));
    return true;
}

void PlayerProcess::CloseDescriptor() {
    if (m_nPidFd >= 0) close(m_nPidFd);
    m_nPidFd = -1;
}

bool PlayerProcess::Ended() {
    if (m_nPid <= 0) return true;
    int status = 0;
    pid_t done = waitpid(m_nPid, &status, WNOHANG);
    if (done == 0 || (done < 0 && errno == EINTR)) return false;
    // Example: a player killed by SIGTERM (signal 15) gets status 143.
    m_nStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    m_nPid = -1;
    CloseDescriptor();
    return true;
}

void PlayerProcess::Stop() {
    if (m_nPid <= 0) return;
    kill(m_nPid, SIGTERM);
    int status = 0;
    while (waitpid(m_nPid, &status, 0) < 0 && errno == EINTR) {
    }
    m_nPid = -1;
    CloseDescriptor();
}

}  // namespace pellago::cli
