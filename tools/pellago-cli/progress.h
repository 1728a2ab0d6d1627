#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include "quarvel.h"

namespace pellago::cli {

// "512 B", "1.5 MiB".
std::string Bytes(int64_t value);

// One live line on a terminal; plain lines every few seconds otherwise.
class Progress {
public:
    explicit Progress(bool quiet);
    // `extra` follows the figures (peers and upload for a torrent).
    void Update(QuarvelTask task, bool final, const std::string& extra = "");
    void Finish();

private:
    bool m_bQuiet;
    bool m_bTerminal;
    bool m_bLineOpen = false;
    std::chrono::steady_clock::time_point m_lastPlain;
};

}  // namespace pellago::cli
