#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/temp_dir.h"

namespace pellago::test {

// Two hosts, A and B, each a network namespace of its own, joined by a link
// with a one-way delay, random loss, a rate cap and a drop-tail queue
// (tests/support/link_emulator.py: the kernel has no netem, so the link is a
// user-space bridge in a third namespace). A is 10.99.1.1, B 10.99.1.2; that
// network exists only inside the namespaces, so nothing started on a side can
// reach the machine's own network or beyond. The namespaces are made by the
// script under names of its own (prefix "pl_le", its pid and a random part),
// and deleted with everything still running in them when the link stops:
// at Stop(), at the end of this object, or when the test process dies.
class LinkEmulator {
public:
    struct Options {
        double m_dDelayMs = 25;  // each way: 25 ms is a 50 ms round trip
        double m_dLossPercent = 0;  // each direction
        double m_dRateMbit = 20;  // each direction; 0 for no cap
        double m_dQueueMs = 200;  // the queue before the cap, in ms at the rate
        int m_nSeed = 1;  // for the losses
    };
    enum Side { kA = 0, kB = 1 };
    // Frames one side sent towards the other.
    struct Counters {
        int64_t m_nReceived = 0;  // taken from the sending side
        int64_t m_nForwarded = 0;  // delivered to the other
        int64_t m_nLost = 0;  // dropped at random
        int64_t m_nQueueDropped = 0;  // dropped because the queue was full
        double m_dMaxQueueMs = 0;  // the longest wait in the queue
    };

    // Whether links can be made here: root, `ip`, `ethtool` and Debian's
    // python3. The reason when not, for GTEST_SKIP().
    static bool Available(std::string* why);

    explicit LinkEmulator(const Options& options);
    ~LinkEmulator();
    LinkEmulator(const LinkEmulator&) = delete;
    LinkEmulator& operator=(const LinkEmulator&) = delete;

    // Waits until the link carries frames; false on time-out or when the
    // set-up failed (Log() says why).
    bool WaitReady(int timeoutMs = 60000);
    const std::string& Namespace(Side side) const { return m_strNamespace[side]; }
    const std::string& Address(Side side) const { return m_strAddress[side]; }
    // `argv` to run on a side: "ip netns exec NS argv...".
    std::vector<std::string> Command(Side side, const std::vector<std::string>& argv) const;

    // Ends the link, whatever still runs on either side, and the namespaces.
    // True once the script has written its counters (read them with Sent).
    bool Stop();
    const Counters& Sent(Side side) const { return m_counters[side]; }
    std::string Log() const;

private:
    TempDir m_dir;
    std::string m_strLog;
    Process m_process;
    std::string m_strNamespace[2];
    std::string m_strAddress[2];
    Counters m_counters[2];
    bool m_bStopped = false;
};

}  // namespace pellago::test
