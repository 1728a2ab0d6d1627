#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/network_thread.h"
#include "core/task.h"
#include "core/url_data_source.h"
#include "net/rate_limiter.h"
#include "url/url_download.h"

namespace quarvel {

// A download of one file from one or more URL sources: the lifecycle and
// the values the application polls; the transfer itself is a UrlDownload.
class UrlTask : public Task, private UrlDownloadListener {
public:
    // How often the values the application polls are refreshed.
    static constexpr int64_t kPolledValuesMs = 1000;
    UrlTask(NetworkThread* thread, const UrlDataSource& primary);
    ~UrlTask() override;

    bool IsIdle() const override;
    int32_t AddDataSource(const UrlDataSource& source) override;
    void SetMaxConnections(int32_t count) override;
    void SetFileName(const std::u16string& name) override;
    void SetSaveDirectory(const std::u16string& directory) override;
    // Takes only a record for this task's URL and folder (ResumeRecord::BelongsTo,
    // against the folder set so far; the start checks again).
    int32_t SetResumeData(const std::string& data) override;
    // The digest the file must have ("sha-256=HEX"; empty: none), from the
    // next start on. 0, or kErrorInvalidChecksum (nothing is changed).
    int32_t SetChecksum(const std::string& text);
    // What a download description says of the file: its size and its
    // pieces' digests, from the next start on (see UrlDownloadSetup).
    void SetDescription(int64_t declaredSize, std::shared_ptr<const PieceDigests> pieces);
    // Sources besides the primary, best first, used from every start on.
    void SetMirrors(std::vector<UrlDataSource> mirrors);
    // Per mille of the finished file hashed so far; -1 when no check runs.
    int32_t GetCheckPermille() const { return m_nCheckPermille.load(); }
    // What the last error is about beyond its code (empty: nothing).
    std::string GetErrorDetail();

protected:
    int32_t HandleControl(uint32_t message, void* param, int64_t value) override;
    void OnRateLimitsChanged() override;

private:
    void OnStart();
    void OnStop();
    void Release();
    void RefreshPolledValues();

    void OnDownloadFinishing() override;
    void OnDownloadEnded(int32_t error) override;
    void OnDownloadStopped() override;
    void OnDownloadMending() override;

    UrlDataSource m_primary;
    std::u16string m_strSaveDirectory;  // guarded by m_lock until start
    std::u16string m_strFileName;
    int32_t m_nMaxConnections = 1;
    ExpectedChecksum m_checksum;  // guarded by m_lock until start
    int64_t m_nDeclaredSize = -1;  // guarded by m_lock until start
    std::vector<UrlDataSource> m_vecMirrors;  // guarded by m_lock
    std::shared_ptr<const PieceDigests> m_pPieceDigests;  // guarded by m_lock until start
    std::string m_strErrorDetail;  // guarded by m_lock
    std::atomic<int32_t> m_nCheckPermille{-1};
    // Every connection of every start takes from these too.
    const std::shared_ptr<TaskRateLimits> m_pLimits = std::make_shared<TaskRateLimits>();
    std::unique_ptr<UrlDownload> m_pDownload;  // null once released
    std::unique_ptr<Timer> m_pStatisticsTimer;
};

}  // namespace quarvel
