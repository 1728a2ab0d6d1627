// The port mapper against a real router: Debian's miniupnpd in a network
// namespace, this test's thread on a host of its LAN (so the mapper's
// thread, and its SSDP search, are there too).
#include "nat/port_mapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "support/upnp_router.h"

namespace quarvel {
namespace {

using pellago::test::UpnpRouter;

// What the mapper reports, for waiting on: the latest state, and every new port.
class Reports {
public:
    PortMapper::PortSink Sink() {
        return [this](PortMapper::State state, uint16_t port) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_state = state;
            if (port != m_nPort) m_history.push_back(port);
            m_nPort = port;
            m_changed.notify_all();
        };
    }
    // Generous: ASan builds on a busy machine are slow, and a search alone takes 2 s.
    bool WaitFor(PortMapper::State state) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(120), [&] { return m_state == state; });
    }
    uint16_t Port() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nPort;
    }
    std::vector<uint16_t> History() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_history;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    PortMapper::State m_state = PortMapper::kOff;
    uint16_t m_nPort = 0;
    std::vector<uint16_t> m_history;
};

std::vector<UpnpRouter::Mapping> MappingsTo(const std::vector<UpnpRouter::Mapping>& all, const std::string& client,
                                           uint16_t internal) {
    std::vector<UpnpRouter::Mapping> found;
    for (const auto& mapping : all)
        if (mapping.m_strClient == client && mapping.m_nInternal == internal) found.push_back(mapping);
    return found;
}

class PortMapperTest : public ::testing::Test {
protected:
    void Build(bool answering) {
        std::string why;
        if (!m_router.Start(answering, &why)) GTEST_SKIP() << why;
        ASSERT_TRUE(m_router.EnterHost(&why)) << why;
    }

    UpnpRouter m_router;
};

// Mappings there before the mapper asks: held by the other host, or by
// this one (an earlier run of ours, or another program here).
struct Held {
    bool m_bOtherHost;
    int m_nExternalOffset;
    int m_nInternalOffset;  // from the listen port
    const char* m_pProtocol;
};

struct PortCase {
    const char* m_pName;
    std::vector<Held> m_held;
    int m_nExpectedOffset;  // of the external port the mapper gets
};

TEST_F(PortMapperTest, ForwardsTheListenPortOrTheFirstFreeOneAndLeavesOthersAlone) {
    Build(true);
    if (IsSkipped()) return;
    const std::vector<PortCase> cases = {
        {"nothing mapped", {}, 0},
        {"TCP held by another host", {{true, 0, 0, "TCP"}}, 1},
        {"UDP held by another host", {{true, 0, 0, "UDP"}}, 1},
        {"two ports held by another host", {{true, 0, 0, "TCP"}, {true, 1, 1, "UDP"}}, 2},
        {"ours from an earlier run", {{false, 0, 0, "TCP"}, {false, 0, 0, "UDP"}}, 0},
        {"another program on this host", {{false, 0, 7, "TCP"}}, 1},
    };
    uint16_t base = 21000;
    for (const PortCase& c : cases) {
        SCOPED_TRACE(c.m_pName);
        base = static_cast<uint16_t>(base + 1000);
        for (const Held& held : c.m_held) {
            uint16_t external = static_cast<uint16_t>(base + held.m_nExternalOffset);
            uint16_t internal = static_cast<uint16_t>(base + held.m_nInternalOffset);
            ASSERT_TRUE(held.m_bOtherHost ? m_router.AddFromOther(external, internal, held.m_pProtocol)
                                          : m_router.AddFromHost(external, internal, held.m_pProtocol));
        }
        Reports reports;
        {
            PortMapper mapper(PortMapperSettings{}, reports.Sink());
            mapper.SetPort(base);
            mapper.SetEnabled(true);
            ASSERT_TRUE(reports.WaitFor(PortMapper::kMapped)) << "state " << mapper.GetState();
            uint16_t expected = static_cast<uint16_t>(base + c.m_nExpectedOffset);
            EXPECT_EQ(reports.Port(), expected);
            EXPECT_EQ(mapper.MappedPort(), expected);

            auto ours = MappingsTo(m_router.List(), UpnpRouter::kHostAddress, base);
            ASSERT_EQ(ours.size(), 2u);
            for (const auto& mapping : ours) {
                EXPECT_EQ(mapping.m_nExternal, expected) << mapping.m_strProtocol;
                EXPECT_GT(mapping.m_nLease, 0) << "a lease, not a permanent mapping";
                EXPECT_LE(mapping.m_nLease, 3600);
            }
            // Taken over: the router's own (description and all) with our lease.
            if (c.m_nExpectedOffset == 0 && !c.m_held.empty()) {
                EXPECT_GT(ours[0].m_nLease, UpnpRouter::kOthersLease);
            }
            mapper.Stop();
            EXPECT_EQ(mapper.GetState(), PortMapper::kOff);
        }
        std::vector<UpnpRouter::Mapping> after = m_router.List();
        EXPECT_TRUE(MappingsTo(after, UpnpRouter::kHostAddress, base).empty()) << "removed at stop";
        for (const Held& held : c.m_held) {
            if (!held.m_bOtherHost && held.m_nInternalOffset == 0) continue;  // ours, taken over
            auto kept = MappingsTo(after, held.m_bOtherHost ? UpnpRouter::kOtherAddress : UpnpRouter::kHostAddress,
                                   static_cast<uint16_t>(base + held.m_nInternalOffset));
            ASSERT_EQ(kept.size(), 1u) << "a mapping not ours is left as it was";
            EXPECT_EQ(kept[0].m_nExternal, base + held.m_nExternalOffset);
            EXPECT_EQ(kept[0].m_strProtocol, held.m_pProtocol);
        }
    }
}

// Count of map requests for one external port and protocol the router logged.
int Requests(const std::string& log, uint16_t external, const char* protocol) {
    std::string needle = "ext port " + std::to_string(external) + " to ";
    int count = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
        size_t end = log.find('\n', at);
        if (log.substr(at, end - at).find(std::string("protocol ") + protocol) != std::string::npos) ++count;
    }
    return count;
}

TEST_F(PortMapperTest, RenewsItsLeasesUntilStopped) {
    Build(true);
    if (IsSkipped()) return;
    const uint16_t port = 23456;
    PortMapperSettings settings;
    settings.m_nLeaseSeconds = 6;  // renewed every 3 s
    Reports reports;
    PortMapper mapper(settings, reports.Sink());
    mapper.SetPort(port);
    mapper.SetEnabled(true);
    ASSERT_TRUE(reports.WaitFor(PortMapper::kMapped));
    // Renewals are requests to map the same port again; wait for two of each.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (Requests(m_router.Log(), port, "UDP") < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string log = m_router.Log();
    EXPECT_GE(Requests(log, port, "TCP"), 3) << log;
    ASSERT_GE(Requests(log, port, "UDP"), 3) << log;
    // Past two whole leases since the first request: still forwarded, still leased.
    auto ours = MappingsTo(m_router.List(), UpnpRouter::kHostAddress, port);
    ASSERT_EQ(ours.size(), 2u);
    for (const auto& mapping : ours) {
        EXPECT_EQ(mapping.m_nExternal, port);
        EXPECT_GT(mapping.m_nLease, 0);
        EXPECT_LE(mapping.m_nLease, 6);
    }
    EXPECT_EQ(reports.History(), std::vector<uint16_t>{port}) << "the port never changed on renewal";
    mapper.Stop();
    EXPECT_TRUE(MappingsTo(m_router.List(), UpnpRouter::kHostAddress, port).empty());
}

TEST_F(PortMapperTest, ARouterThatAnswersNothingLeavesNoPort) {
    Build(false);
    if (IsSkipped()) return;
    Reports reports;
    PortMapper mapper(PortMapperSettings{}, reports.Sink());
    mapper.SetPort(24000);
    mapper.SetEnabled(true);
    ASSERT_TRUE(reports.WaitFor(PortMapper::kNoRouter));
    EXPECT_EQ(mapper.MappedPort(), 0);
    EXPECT_TRUE(reports.History().empty()) << "no port was ever reported";
    mapper.Stop();
    EXPECT_EQ(mapper.GetState(), PortMapper::kOff);
}

// The router found, the port forwarded, then it stops answering: Stop must
// not wait for it beyond its budget (the removals cannot be answered).
TEST_F(PortMapperTest, StopReturnsWhenTheRouterWentSilent) {
    Build(true);
    if (IsSkipped()) return;
    Reports reports;
    PortMapperSettings settings;
    settings.m_nStopBudgetMs = 1000;
    auto mapper = std::make_unique<PortMapper>(settings, reports.Sink());
    mapper->SetPort(25000);
    mapper->SetEnabled(true);
    ASSERT_TRUE(reports.WaitFor(PortMapper::kMapped));
    m_router.Freeze();
    mapper->Stop();
    mapper.reset();  // the thread, if still waiting on the router, keeps what it needs
    m_router.Thaw();
}

}  // namespace
}  // namespace quarvel
