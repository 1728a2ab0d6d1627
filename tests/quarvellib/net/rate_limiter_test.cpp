#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/network_thread.h"
#include "net/network_settings.h"
#include "net/stream.h"
#include "support/scripted_server.h"

using namespace quarvel;
using namespace pellago::test;

namespace {

// Reads everything a stream offers and counts it.
class Drain : public StreamOwner {
public:
    void OnStreamConnected(Stream*) override {}
    void OnStreamWritable(Stream*) override {}
    void OnStreamError(Stream*, int32_t) override {}
    void OnStreamReadable(Stream* stream) override {
        char buffer[64 * 1024];
        for (;;) {
            size_t count = 0;
            if (stream->Read(buffer, sizeof buffer, count) != Stream::kOk || count == 0) return;
            m_nBytes += count;
        }
    }
    std::atomic<uint64_t> m_nBytes{0};
};

// Several connections under one limit, each of which would read all the
// allowance at once: each must get a fair part, not one of them everything.
TEST(RateLimiterTest, ConnectionsUnderOneLimitShareIt) {
    const int64_t limit = 64 * 1024;
    ScriptedServer server(
        [](ScriptedServer::Connection& c) {
            const std::string chunk(64 * 1024, 'x');
            while (!c.Stopping() && c.Send(chunk)) {
            }
        },
        true);
    NetworkThread thread;
    ASSERT_TRUE(thread.Start());
    ClosureTarget control(&thread);
    NetworkSettings::Instance().SetDownloadLimit(limit);
    std::vector<std::unique_ptr<Stream>> streams;
    std::vector<std::unique_ptr<Drain>> drains;
    control.RunSync([&] {
        for (int i = 0; i < 3; ++i) {
            drains.push_back(std::make_unique<Drain>());
            streams.push_back(
                NetworkSettings::Instance().CreateStream(&thread, Endpoint("127.0.0.1", server.Port()), false));
            streams.back()->SetOwner(drains.back().get());
            streams.back()->Connect();
        }
    });
    // Until six periods' worth arrived, however slow the machine.
    auto total = [&] {
        uint64_t sum = 0;
        for (auto& d : drains) sum += d->m_nBytes;
        return sum;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (total() < 6 * static_cast<uint64_t>(limit) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    control.RunSync([&] { streams.clear(); });
    thread.Stop();
    NetworkSettings::Instance().SetDownloadLimit(0);
    uint64_t sum = total();
    ASSERT_GE(sum, 6 * static_cast<uint64_t>(limit));
    for (auto& d : drains) EXPECT_GE(d->m_nBytes * 5, sum) << d->m_nBytes << " of " << sum;  // at least a fifth each
}

}  // namespace
