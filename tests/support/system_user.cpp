/*
 * Creates a throwaway account with no home folder, a nologin shell and a password hashed by
 * openssl, and the destructor deletes it again. Each failing step leaves its reason in m_strWhy
 * and Ok() false.
 */
#include "support/system_user.h"

#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "support/daemon.h"

namespace pellago::test {

namespace {

// Tests run in parallel, and useradd gives up when another one holds the
// lock on the user database.
bool Retried(const std::vector<std::string>& argv, std::string* output) {
    // Up to 20 tries 100 ms apart, about 2 s in all. The output is cleared before each try, so
    // only the last failure's text remains.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (output) output->clear();
        if (RunCommand(argv, output) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace

SystemUser::SystemUser() {
    if (geteuid() != 0) {
        m_strWhy = "adding a system user needs root";
        return;
    }
    if (!HaveProgram("useradd") || !HaveProgram("openssl")) {
        m_strWhy = "useradd or openssl is missing";
        return;
    }
    std::random_device random;
    // The process id keeps parallel test processes from choosing the same name.
    m_strName = "pellago" + std::to_string(getpid());
    m_strPassword = "pw" + std::to_string(random()) + std::to_string(random());
    std::string hash;
    if (RunCommand({"openssl", "passwd", "-6", m_strPassword}, &hash) != 0) {
        m_strWhy = "openssl passwd failed: " + hash;
        return;
    }
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    RunCommand({"userdel", m_strName});  // left over from a killed run
    std::string output;
    m_bOk = Retried({"useradd", "-M", "-s", "/usr/sbin/nologin", "-p", hash, m_strName}, &output);
    if (!m_bOk) m_strWhy = "useradd failed: " + output;
}

SystemUser::~SystemUser() {
    // Only an account this object created is deleted.
    if (m_bOk) Retried({"userdel", m_strName}, nullptr);
}

}  // namespace pellago::test
