#include "support/system_user.h"

#include <unistd.h>

#include <random>

#include "support/daemon.h"

namespace pellago::test {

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
    m_strName = "pellago" + std::to_string(getpid());
    m_strPassword = "pw" + std::to_string(random()) + std::to_string(random());
    std::string hash;
    if (RunCommand({"openssl", "passwd", "-6", m_strPassword}, &hash) != 0) {
        m_strWhy = "openssl passwd failed: " + hash;
        return;
    }
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    std::string output;
    RunCommand({"userdel", m_strName});  // left over from a killed run
    if (RunCommand({"useradd", "-M", "-s", "/usr/sbin/nologin", "-p", hash, m_strName}, &output) != 0) {
        m_strWhy = "useradd failed: " + output;
        return;
    }
    m_bOk = true;
}

SystemUser::~SystemUser() {
    if (m_bOk) RunCommand({"userdel", m_strName});
}

}  // namespace pellago::test
