#pragma once
// The report queue: report URLs are sent one after the other, in the order
// they were posted, by a thread of their own; answers are thrown away and
// failures never retried.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace pellago {

class Statistic {
public:
    using Sender = std::function<void(const std::string& url)>;

    // The default sender is one GET that reads no answer body.
    explicit Statistic(Sender fnSend = {});
    // Stops as Stop does.
    ~Statistic();
    Statistic(const Statistic&) = delete;
    Statistic& operator=(const Statistic&) = delete;

    // Starts the worker; once.
    void Start();
    // Queues the URL and returns; never waits for the network. An empty URL
    // is no report and is ignored.
    void PostReport(std::string url);
    // Returns once every report posted before it has been attempted and
    // the worker has ended.
    void Stop();

private:
    void Run();

    Sender m_fnSend;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    // The empty string is the stop request.
    std::deque<std::string> m_deqReports;
    std::thread m_worker;
};

}  // namespace pellago
