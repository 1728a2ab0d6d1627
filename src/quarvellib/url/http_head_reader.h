#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error_source.h"

namespace quarvel {

// Collects a message head from bytes as a socket delivers them, in any
// split. The head ends at "\r\n\r\n" or "\n\n" (some servers end lines with
// a bare LF); it may not reach 64 KiB without its end (servers send 8 KiB
// and more of cookies and policy headers).
class HttpHeadReader : public ErrorSource {
public:
    static constexpr size_t kMaxHead = 64 * 1024;

    // Takes bytes up to the end of the head and returns how many it took;
    // the rest of the input is the start of the body. Takes nothing once the
    // head is complete or the reader has failed (10001010 BUFFER_OVERFLOW).
    size_t Feed(std::string_view input);

    bool Done() const { return m_bDone; }
    bool Failed() const { return GetError() != 0; }
    // The head including its empty line.
    const std::string& Head() const { return m_strHead; }
    void Reset();

private:
    std::string m_strHead;
    bool m_bDone = false;
};

}  // namespace quarvel
