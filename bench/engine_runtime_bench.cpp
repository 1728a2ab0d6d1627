// Engine runtime figures:
//  1. CPU used by an idle started engine with a few hundred idle connected
//     TCP sockets registered, over 10 s (goal: under 1 % of one core);
//  2. messages per second through Post from two threads.
// Usage: engine_runtime_bench [sockets] [idle-seconds] [messages-per-thread]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "core/network_thread.h"
#include "quarvel.h"

using namespace quarvel;

namespace {

// Returns the process's user plus system CPU time in seconds across all threads, so the idle
// figure includes the engine thread as well as the sleeping main thread.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

// Counts readiness callbacks per socket, so the idle test can report how often the loop woke a
// handler; OnConnected is not counted.
class IdleHandler : public SocketEventHandler {
public:
    void OnConnected() override {}
    void OnReadable() override { ++m_nCalls; }
    void OnWritable() override { ++m_nCalls; }
    void OnError(int32_t) override { ++m_nCalls; }
    int m_nCalls = 0;
};

// A post target that only counts. The count is atomic because main polls it while the engine
// thread increments it.
class Counter : public MessageTarget {
public:
    using MessageTarget::MessageTarget;
    // Every message is marked handled whatever its id. Relaxed ordering is enough because only the
    // final total is read.
    int32_t HandleMessage(uint32_t, void*, int64_t, bool& handled) override {
        handled = true;
        m_nCount.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    std::atomic<int64_t> m_nCount{0};
};

}  // namespace

int main(int argc, char** argv) {
    // Defaults are 300 sockets, 10 idle seconds and 2,000,000 messages per producer thread.
    int sockets = argc > 1 ? atoi(argv[1]) : 300;
    int idleSeconds = argc > 2 ? atoi(argv[2]) : 10;
    int64_t perThread = argc > 3 ? atoll(argv[3]) : 2000000;

    // The engine thread is fetched under the engine lock. Everything done on it afterwards goes
    // through control.RunSync.
    if (EngineInitialize() != 0) return 1;
    NetworkThread* thread;
    {
        ScopedLock lock(Engine::Lock());
        thread = Engine::Get().EngineThread();
    }
    ClosureTarget control(thread);

    // Sets up a loopback listener: binding the zeroed port lets the kernel choose one, and
    // getsockname then fills addr with the port the clients connect to.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
    listen(listener, 1024);
    std::vector<int> clients, servers;
    // Sized once and never resized, so the handler addresses given to Register stay valid.
    std::vector<IdleHandler> handlers(sockets);
    for (int i = 0; i < sockets; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
        clients.push_back(fd);
        servers.push_back(accept(listener, nullptr, nullptr));
    }
    control.RunSync([&] {
        // Registers for every event except connect, because each client is already connected.
        for (int i = 0; i < sockets; ++i) thread->Register(clients[i], &handlers[i], kSocketAll & ~kSocketConnect);
    });
    // Gives each fresh socket's initial writable event time to arrive before the measured window
    // opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    double cpu0 = CpuSeconds();
    auto wall0 = std::chrono::steady_clock::now();
    // The change in loop iterations shows how often the engine thread woke while idle.
    uint64_t iterations0 = thread->Iterations();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    double cpu = CpuSeconds() - cpu0;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    uint64_t iterations = thread->Iterations() - iterations0;
    int calls = 0;
    // Reads the counts and unregisters on the engine thread, before the descriptors are closed
    // below.
    control.RunSync([&] {
        for (int i = 0; i < sockets; ++i) {
            calls += handlers[i].m_nCalls;
            thread->Unregister(clients[i]);
        }
    });
    // No data is ever sent on either side, so the expected figure is one writable call per socket.
    printf("idle: %d connected sockets, %.1f s: cpu %.3f s = %.2f %% of one core, %llu loop iterations, "
           "%d handler calls (%d expected: one writable each)\n",
           sockets, wall, cpu, 100.0 * cpu / wall, static_cast<unsigned long long>(iterations), calls, sockets);
    for (int fd : clients) close(fd);
    for (int fd : servers) close(fd);
    close(listener);

    // Allocated on the heap and deleted on the engine thread through RunSync once every message is
    // counted.
    auto* counter = new Counter(thread);
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> producers;
    for (int p = 0; p < 2; ++p)
        producers.emplace_back([&] {
            for (int64_t i = 0; i < perThread; ++i) counter->Post(1025);
        });
    for (auto& t : producers) t.join();
    while (counter->m_nCount.load() < 2 * perThread) std::this_thread::yield();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Time covers queuing and handling; for example, 4,000,000 messages in 2 s prints 2.00 million
    // messages/s.
    printf("post: 2 threads x %lld messages in %.3f s = %.2f million messages/s\n",
           static_cast<long long>(perThread), seconds, 2.0 * perThread / seconds / 1e6);
    control.RunSync([&] { delete counter; });
    EngineShutdown();
    return 0;
}
