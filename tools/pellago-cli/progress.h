#pragma once
#include <chrono>
#include <cstdint>

#include "quarvel.h"

namespace pellago::cli {

// One live line on a terminal; plain lines every few seconds otherwise.
class Progress {
public:
    explicit Progress(bool quiet);
    void Update(QuarvelTask task, bool final);
    void Finish();

private:
    bool m_bQuiet;
    bool m_bTerminal;
    bool m_bLineOpen = false;
    std::chrono::steady_clock::time_point m_lastPlain;
};

}  // namespace pellago::cli
