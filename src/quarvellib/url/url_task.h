#pragma once
#include <memory>
#include <string>
#include <vector>

#include "core/network_thread.h"
#include "core/task.h"
#include "core/url_data_source.h"

namespace quarvel {

// A download of one file from one or more URL sources.
class UrlTask : public Task {
public:
    UrlTask(NetworkThread* thread, const UrlDataSource& primary);
    ~UrlTask() override;

    bool IsIdle() const override;
    int32_t AddDataSource(const UrlDataSource& source) override;
    void SetMaxConnections(int32_t count) override;
    void SetFileName(const std::u16string& name) override;
    void SetSaveDirectory(const std::u16string& directory) override;
    void AdjustSource(const UrlDataSource& source, int32_t value) override;

protected:
    int32_t HandleControl(uint32_t message, void* param, int64_t value) override;

private:
    void OnStart();
    void OnStop();
    void Release();
    int32_t OnAddSource(const UrlDataSource& source);
    void RefreshPolledValues();

    UrlDataSource m_primary;
    std::u16string m_strSaveDirectory;
    std::u16string m_strFileName;
    int32_t m_nMaxConnections = 1;
    bool m_bReleased = false;
    std::vector<UrlDataSource> m_sources;
    std::unique_ptr<Timer> m_pStatisticsTimer;
};

}  // namespace quarvel
