/*
 * Checks NetworkThread, a single engine thread that delivers messages posted or sent from other
 * threads to MessageTarget objects bound to it. It also fires Timers and reports socket readiness
 * to registered SocketEventHandler callbacks. ClosureTarget runs closures on that thread, and an
 * empty RunSync serves as a barrier, because everything queued before it has been delivered when
 * it returns. State written by engine-thread callbacks is read or destroyed only inside RunSync,
 * and Stop is called when the test ends.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/network_thread.h"

using namespace quarvel;
using namespace std::chrono_literals;

namespace {

// Records every message it gets: (producer, sequence) packed in the integer.
class CountingTarget : public MessageTarget {
public:
    using MessageTarget::MessageTarget;
    // The value packs the producer in its high 32 bits and a per-producer sequence in its low 32
    // bits: producer 2, message 5 gives (2 << 32) | 5. The handler returns the message id so that
    // Send can check the reply.
    int32_t HandleMessage(uint32_t message, void*, int64_t value, bool& handled) override {
        handled = true;
        int producer = static_cast<int>(value >> 32);
        int64_t sequence = value & 0xffffffff;
        // Any gap or reordering within one producer's messages, posts and sends mixed together,
        // sets the flag.
        if (sequence != m_next[producer]) m_bOutOfOrder = true;
        m_next[producer] = sequence + 1;
        ++m_nReceived;
        return static_cast<int32_t>(message);
    }
    // There are slots for producer indices 0 to 7; the counter is atomic because the test thread
    // reads it, while the flag is read only after a barrier.
    std::vector<int64_t> m_next = std::vector<int64_t>(8, 0);
    std::atomic<int64_t> m_nReceived{0};
    bool m_bOutOfOrder = false;
};

TEST(NetworkThread, PostsAndSendsFromManyThreadsArriveOnceAndInOrder) {
    NetworkThread thread;
    ASSERT_TRUE(thread.Start());
    auto target = std::make_unique<CountingTarget>(&thread);
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 20000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                // i stays far below 2^32, so it fits in the low half without touching the producer
                // bits.
                int64_t value = (int64_t{p} << 32) | i;
                // Every 100th message is a synchronous send mixed into the posts.
                if (i % 100 == 0)
                    EXPECT_EQ(target->Send(1030, nullptr, value), 1030);
                else
                    target->Post(1030, nullptr, value);
            }
        });
    }
    // Producers are joined first so every message is queued before the barrier is queued.
    for (auto& t : producers) t.join();
    ClosureTarget barrier(&thread);
    barrier.RunSync([] {});  // everything queued before this has been delivered
    EXPECT_EQ(target->m_nReceived.load(), kProducers * kPerProducer);
    EXPECT_FALSE(target->m_bOutOfOrder);
    // The target is destroyed on the engine thread, the thread that handles its messages.
    barrier.RunSync([&] { target.reset(); });
    thread.Stop();
}

TEST(NetworkThread, SendFromHandlerToSameThreadIsDirect) {
    NetworkThread thread;
    ASSERT_TRUE(thread.Start());
    ClosureTarget outer(&thread);
    ClosureTarget inner(&thread);
    bool innerRan = false;
    // Would deadlock if the nested send were queued behind the running handler.
    outer.RunSync([&] { inner.RunSync([&] { innerRan = true; }); });
    EXPECT_TRUE(innerRan);
}

TEST(NetworkThread, MessagesToADeadTargetAreDroppedAndSendersWake) {
    NetworkThread thread;
    ASSERT_TRUE(thread.Start());
    ClosureTarget control(&thread);
    // The target is allocated raw because the closure deletes it on the engine thread while
    // messages for it are still queued.
    auto* victim = new CountingTarget(&thread);

    // Hold the engine thread while a post and a send for the victim queue up,
    // then destroy the victim there before they are delivered.
    control.RunAsync([&] {
        while (victim->PendingMessages() < 2) std::this_thread::sleep_for(1ms);
        delete victim;
    });
    static int dropped = 0;
    dropped = 0;
    // The fourth argument is called with the message's pointer; the test expects exactly one call
    // for the post that was discarded.
    victim->Post(1031, &dropped, 0, [](void* p) { ++*static_cast<int*>(p); });
    // A send to the deleted target must return 0 and wake its sender; joining the sender proves it
    // did not block forever.
    std::thread sender([&] { EXPECT_EQ(victim->Send(1032), 0); });
    sender.join();
    // The barrier ensures the discard callback has run before dropped is checked.
    control.RunSync([] {});
    EXPECT_EQ(dropped, 1);
}

TEST(NetworkThread, StopAnswersQueuedSends) {
    auto thread = std::make_unique<NetworkThread>();
    ASSERT_TRUE(thread->Start());
    ClosureTarget control(thread.get());
    CountingTarget target(thread.get());
    std::atomic<bool> stopRequested{false};
    // The engine thread ends its loop while a send is still queued.
    control.RunAsync([&] {
        while (!stopRequested) std::this_thread::sleep_for(1ms);
    });
    // After 20 ms the stopper releases the busy closure and calls Stop, while the main thread's
    // Send may still be queued behind that closure.
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stopRequested = true;
        thread->Stop();
    });
    // This call blocks until the message is delivered or Stop answers it.
    int32_t result = target.Send(1030, nullptr, 0);
    stopper.join();
    // Either delivered before the loop ended, or answered with 0 at exit.
    EXPECT_TRUE(result == 0 || result == 1030);
}

// ---- timers ----

TEST(Timer, RearmsBeforeTheCallbackSoASlowCallbackDoesNotDrift) {
    NetworkThread thread;
    ASSERT_TRUE(thread.Start());
    ClosureTarget control(&thread);
    std::vector<int64_t> fired;
    std::unique_ptr<Timer> timer;
    Win32Event done;
    control.RunSync([&] {
        // The timer fires every 200 ms, and each callback spends 80 ms sleeping.
        timer = std::make_unique<Timer>(&thread, 200, [&] {
            fired.push_back(TickCount());
            std::this_thread::sleep_for(80ms);
            // After the sixth firing, the callback stops its own timer and signals the waiting
            // test thread.
            if (fired.size() == 6) {
                timer->Stop();
                done.Set();
            }
        });
        timer->Start();
    });
    done.Wait();
    // The timer is destroyed on the engine thread, where its callback runs.
    control.RunSync([&] { timer.reset(); });
    ASSERT_EQ(fired.size(), 6u);
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < fired.size(); ++i) gaps.push_back(fired[i] - fired[i - 1]);
    // After sorting, front() is the smallest gap and the middle element is the median. The minimum
    // of at least 195 shows the timer never fires early.
    std::sort(gaps.begin(), gaps.end());
    EXPECT_GE(gaps.front(), 195);
    // Re-armed after the callback, every gap would be 280 ms or more.
    EXPECT_LT(gaps[gaps.size() / 2], 250);
}

TEST(Timer, CallbackMayStopOrDeleteTimers) {
    NetworkThread thread;
    ASSERT_TRUE(thread.Start());
    ClosureTarget control(&thread);
    int selfRuns = 0, otherRuns = 0;
    std::unique_ptr<Timer> self, other;
    control.RunSync([&] {
        self = std::make_unique<Timer>(&thread, 20, [&] {
            ++selfRuns;
            other.reset();  // deletes a timer due at the same moment
            self.reset();   // and itself, as the callback's last act
        });
        // Both timers are due 20 ms after starting. The expectations require self to fire first
        // and its reset of other to cancel other's pending run.
        other = std::make_unique<Timer>(&thread, 20, [&] { ++otherRuns; });
        self->Start();
        other->Start();
    });
    // The wait is long past the 20 ms interval, so any further firing would have happened by now.
    std::this_thread::sleep_for(150ms);
    control.RunSync([] {});
    EXPECT_EQ(selfRuns, 1);
    EXPECT_EQ(otherRuns, 0);
}

// ---- sockets ----

class RecordingHandler : public SocketEventHandler {
public:
    // Each callback appends one letter: C connected, R readable, 0 end of stream, W writable, E
    // error.
    void OnConnected() override { m_events.push_back('C'); }
    void OnReadable() override {
        m_events.push_back('R');
        char buffer[4096];
        // The socket is non-blocking, so recv returns -1 once the data is drained.
        ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        if (n == 0) m_events.push_back('0');
        // Read again until the socket says would-block: a close may be queued behind the data.
        if (n > 0 && m_pThread) m_pThread->MarkReadable(m_fd);
        if (n > 0) m_nBytes += n;
    }
    void OnWritable() override { m_events.push_back('W'); }
    void OnError(int32_t code) override {
        m_events.push_back('E');
        m_nError = code;
    }
    // When m_pThread is null, readability is not re-marked, so each readiness event gets only one
    // recv.
    int m_fd = -1;
    NetworkThread* m_pThread = nullptr;
    std::string m_events;
    int64_t m_nBytes = 0;
    int32_t m_nError = 0;
};

// Holds a non-blocking Unix stream socket pair and closes both ends on destruction; setting an end
// to -1 skips closing it.
struct SocketPair {
    int a = -1, b = -1;
    SocketPair() {
        int fds[2];
        // EXPECT is used rather than ASSERT because a constructor cannot return from the test
        // body.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~SocketPair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

TEST(NetworkThread, IdleSocketIsQuietDataAndCloseArriveAsReadable) {
    NetworkThread thread;
    ASSERT_TRUE(thread.Start());
    ClosureTarget control(&thread);
    SocketPair pair;
    RecordingHandler handler;
    handler.m_fd = pair.a;
    handler.m_pThread = &thread;
    // Registration happens on the engine thread, for every event except connect.
    control.RunSync([&] { thread.Register(pair.a, &handler, kSocketAll & ~kSocketConnect); });
    std::this_thread::sleep_for(100ms);
    std::string idle;
    // The event string is written by engine-thread callbacks, so it is read only inside RunSync.
    control.RunSync([&] { idle = handler.m_events; });
    EXPECT_EQ(idle, "W");  // writable once, as after a connect, then nothing

    // More than one read's worth: the handler is called again until drained.
    std::string payload(10000, 'x');
    // 10000 bytes need at least three reads of 4096, so the handler has to be called more than
    // once.
    ASSERT_EQ(write(pair.b, payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
    close(pair.b);
    // Setting b to -1 stops the destructor from closing the end that was already closed.
    pair.b = -1;
    std::this_thread::sleep_for(100ms);
    control.RunSync([&] { thread.Unregister(pair.a); });
    EXPECT_EQ(handler.m_nBytes, 10000);
    // Closing the peer shows up as a readable event whose recv returns 0, not as an error.
    EXPECT_NE(handler.m_events.find('0'), std::string::npos) << handler.m_events;
    EXPECT_EQ(handler.m_events.find('E'), std::string::npos) << handler.m_events;
}

TEST(NetworkThread, WritableAgainOnlyAfterAWriteWouldBlock) {
    NetworkThread thread;
    ASSERT_TRUE(thread.Start());
    ClosureTarget control(&thread);
    SocketPair pair;
    RecordingHandler handler;
    handler.m_fd = pair.a;
    control.RunSync([&] { thread.Register(pair.a, &handler, kSocketAll & ~kSocketConnect); });
    std::this_thread::sleep_for(50ms);
    // The send buffer is filled on the engine thread until EAGAIN, and only then does WantWrite
    // ask for a writable event.
    control.RunSync([&] {
        handler.m_events.clear();
        std::string chunk(65536, 'y');
        while (send(pair.a, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
        ASSERT_EQ(errno, EAGAIN);
        thread.WantWrite(pair.a);
    });
    std::this_thread::sleep_for(50ms);
    std::string beforeDrain;
    control.RunSync([&] { beforeDrain = handler.m_events; });
    // While the buffer stays full, no writable event is reported.
    EXPECT_EQ(beforeDrain, "");
    char sink[65536];
    // The pair is non-blocking, so read returns -1 once drained, which ends this loop.
    while (read(pair.b, sink, sizeof sink) > 0) {
    }
    std::this_thread::sleep_for(100ms);
    control.RunSync([&] { thread.Unregister(pair.a); });
    // The initial W was cleared earlier, so this single W is the one reported after the reader
    // drained the buffer.
    EXPECT_EQ(handler.m_events, "W");
}

TEST(NetworkThread, RefusedConnectReportsOnlyTheError) {
    // A port nobody listens on: bind one, note it, close it.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 takes a free port; getsockname reads it back, and closing the socket
    // leaves no listener on it.
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t length = sizeof addr;
    getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &length);
    close(probe);

    NetworkThread thread;
    ASSERT_TRUE(thread.Start());
    ClosureTarget control(&thread);
    RecordingHandler handler;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    control.RunSync([&] {
        thread.Register(fd, &handler, kSocketAll);
        // The socket is registered before the non-blocking connect, so the connect's outcome
        // reaches the handler.
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    });
    std::this_thread::sleep_for(100ms);
    control.RunSync([&] { thread.Unregister(fd); });
    close(fd);
    // A refused connect reports only E, with no C and no W event.
    EXPECT_EQ(handler.m_events, "E");
    EXPECT_EQ(handler.m_nError, ECONNREFUSED);
}

TEST(NetworkThread, LoopDoesNotSpinWithManyIdleConnectedSockets) {
    NetworkThread thread;
    ASSERT_TRUE(thread.Start());
    ClosureTarget control(&thread);
    std::vector<std::unique_ptr<SocketPair>> pairs;
    std::vector<std::unique_ptr<RecordingHandler>> handlers;
    for (int i = 0; i < 200; ++i) {
        pairs.push_back(std::make_unique<SocketPair>());
        handlers.push_back(std::make_unique<RecordingHandler>());
        handlers.back()->m_fd = pairs.back()->a;
    }
    control.RunSync([&] {
        for (size_t i = 0; i < pairs.size(); ++i)
            thread.Register(pairs[i]->a, handlers[i].get(), kSocketAll & ~kSocketConnect);
    });
    std::this_thread::sleep_for(100ms);
    // Iterations counts passes of the engine loop; it is sampled after the initial W events have
    // settled.
    uint64_t before = thread.Iterations();
    std::this_thread::sleep_for(1000ms);
    uint64_t iterations = thread.Iterations() - before;
    control.RunSync([&] {
        for (auto& pair : pairs) thread.Unregister(pair->a);
    });
    // One wake per 10 ms wait is about 100; a spinning loop makes millions.
    EXPECT_LT(iterations, 150u);
    // Each idle socket reported only its initial writable event.
    for (auto& handler : handlers) EXPECT_EQ(handler->m_events, "W");
}

}  // namespace
