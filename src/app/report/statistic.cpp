/*
 * Sends queued report URLs in order on one worker thread. PostReport appends under the mutex and
 * wakes Run, and Stop appends the empty sentinel and joins. Reports posted while no worker runs
 * wait in the queue.
 */
#include "report/statistic.h"

#include "report/http_get.h"

namespace pellago {

Statistic::Statistic(Sender fnSend) : m_fnSend(std::move(fnSend)) {
    // The answer is thrown away: none of its body is read or held.
    if (!m_fnSend) m_fnSend = [](const std::string& url) { HttpGetBounded(url, 0); };
}

Statistic::~Statistic() { Stop(); }

void Statistic::Start() {
    std::lock_guard lock(m_mutex);
    if (!m_worker.joinable()) m_worker = std::thread([this] { Run(); });
}

void Statistic::PostReport(std::string url) {
    if (url.empty()) return;
    {
        std::lock_guard lock(m_mutex);
        m_deqReports.push_back(std::move(url));
    }
    m_wake.notify_one();
}

void Statistic::Stop() {
    std::thread worker;
    {
        std::lock_guard lock(m_mutex);
        if (!m_worker.joinable()) return;
        // The sentinel goes behind earlier reports, so they are sent before the worker sees it.
        // Taking m_worker out makes a second Stop return at once.
        m_deqReports.push_back(std::string());
        worker = std::move(m_worker);
    }
    m_wake.notify_one();
    worker.join();
}

void Statistic::Run() {
    for (;;) {
        std::string url;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return !m_deqReports.empty(); });
            url = std::move(m_deqReports.front());
            m_deqReports.pop_front();
        }
        if (url.empty()) return;
        // The send happens outside the lock, so PostReport never waits on a slow GET.
        m_fnSend(url);
    }
}

}  // namespace pellago
