#pragma once
#include <string>

namespace pellago::test {

// A throwaway system account with a random password, for daemons that
// check logins against the system's users; removed at the end. Needs
// root: Ok() is false otherwise, and Why() says so.
class SystemUser {
public:
    SystemUser();
    ~SystemUser();
    SystemUser(const SystemUser&) = delete;
    SystemUser& operator=(const SystemUser&) = delete;
    bool Ok() const { return m_bOk; }
    const std::string& Why() const { return m_strWhy; }
    const std::string& Name() const { return m_strName; }
    const std::string& Password() const { return m_strPassword; }

private:
    std::string m_strName;
    std::string m_strPassword;
    std::string m_strWhy;
    bool m_bOk = false;
};

}  // namespace pellago::test
