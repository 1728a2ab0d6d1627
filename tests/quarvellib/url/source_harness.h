/*
 * Owns one source connection of type C: it runs the connection on a private NetworkThread, builds
 * and starts it there through the ClosureTarget, and blocks the caller until the connection
 * reports it finished or the time-out passes. The owner callbacks store what the connection
 * reports in public fields that the test reads afterwards, and they always accept data.
 */
#pragma once
#include <memory>
#include <string>

#include "core/network_thread.h"
#include "url/source_connection.h"

namespace pellago::test {

// Runs one source connection of type C on its own engine thread and records
// what it tells its owner.
template <typename C>
class SourceHarness : public quarvel::SourceConnectionOwner {
public:
    // The comma operator starts m_thread before m_control receives its address; this works only
    // because m_thread is declared first and so is built first.
    SourceHarness() : m_control((m_thread.Start(), &m_thread)) {}
    ~SourceHarness() override {
        // The connection is destroyed on its own engine thread, and this happens before that
        // thread stops.
        m_control.RunSync([this] { m_pConnection.reset(); });
        m_thread.Stop();
    }

    // Returns the code the connection finished with, or -1 on time-out.
    int32_t Run(const quarvel::UrlDataSource& data, int64_t position = 0, int timeoutMs = 20000) {
        m_source.m_original = m_source.m_current = data;
        m_source.m_nProtocol = quarvel::UrlSource::ProtocolOf(data.m_strUrl);
        m_control.RunSync([&] {
            m_pConnection = std::make_unique<C>(&m_thread, &m_source, this);
            m_pConnection->Start(position);
        });
        // On time-out this returns -1 directly; otherwise it returns the code stored by
        // OnConnectionFinished.
        if (!m_done.WaitFor(timeoutMs)) return -1;
        return m_nFinished;
    }
    int32_t Run(const std::string& url, int64_t position = 0) {
        quarvel::UrlDataSource data;
        data.m_strUrl = url;
        return Run(data, position);
    }

    void OnConnectionResponse(quarvel::SourceConnection*, int64_t length) override { m_nLength = length; }
    size_t OnConnectionData(quarvel::SourceConnection*, int64_t offset, const char* data, size_t length) override {
        if (m_nFirstOffset < 0) m_nFirstOffset = offset;
        // A chunk that does not begin right after the bytes gathered so far sets m_bGap; a first
        // chunk of 50 bytes at 100 means the next one must come at 150.
        if (offset != m_nFirstOffset + static_cast<int64_t>(m_strBody.size())) m_bGap = true;
        m_strBody.append(data, length);
        return length;
    }
    void OnConnectionRangeDone(quarvel::SourceConnection*) override {}
    void OnConnectionNameSuggested(quarvel::SourceConnection*, const std::u16string& name) override {
        m_strName = name;
    }
    void OnConnectionFinished(quarvel::SourceConnection*, int32_t error) override {
        m_nFinished = error;
        m_done.Set();
    }
    bool CanAcceptData() override { return true; }
    int64_t KnownFileSize() override { return m_nKnownSize; }

    quarvel::NetworkThread m_thread;
    quarvel::ClosureTarget m_control;
    quarvel::UrlSource m_source;
    std::unique_ptr<C> m_pConnection;
    quarvel::Win32Event m_done;
    int32_t m_nFinished = -1;
    // This stays -2 until OnConnectionResponse stores a length.
    int64_t m_nLength = -2;
    int64_t m_nFirstOffset = -1;
    int64_t m_nKnownSize = -1;
    bool m_bGap = false;  // data arrived at an offset other than the next expected one
    std::string m_strBody;
    std::u16string m_strName;
};

}  // namespace pellago::test
