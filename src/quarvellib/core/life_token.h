#pragma once
#include <memory>

namespace quarvel {

// Lets a method notice that a callback it made destroyed its own object:
// take Watch() before the call, test Expired() after it.
class LifeToken {
public:
    std::weak_ptr<char> Watch() const { return m_token; }

private:
    std::shared_ptr<char> m_token = std::make_shared<char>();
};

}  // namespace quarvel
