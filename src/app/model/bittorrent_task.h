#pragma once
#include <cstdint>
#include <deque>
#include <set>
#include <string>

#include "model/task.h"

namespace pellago {

// Fields in stored order.
struct BTTaskCreateParameter {
    std::u16string m_strSource;  // the task's .torrent file
    std::u16string m_strSaveFolder;
    std::u16string m_strName;  // the single file or the top folder under the save folder
    std::deque<std::u16string> m_deqExtraTrackers;
    std::set<int> m_setSelectedFiles;  // zero-based file indexes
    std::deque<int64_t> m_deqFileSizes;  // torrent order
    // The task's own limits; stored from class version 1 on.
    TaskSpeedLimits m_limits;

    bool operator==(const BTTaskCreateParameter&) const = default;
};

// Fields in stored order.
struct BTTaskDownloadInfo {
    int m_nErrorCode = 0;
    int64_t m_nReserved1 = -1;  // unused; kept for the file format
    int64_t m_nReserved2 = 0;
    int64_t m_nReserved3 = 0;
    std::u16string m_strTorrentName;
    std::string m_strResumeData;
    std::deque<int64_t> m_deqFileDownloaded;  // torrent order

    bool operator==(const BTTaskDownloadInfo&) const = default;
};

class CBittorrentTask final : public CTask {
public:
    // Seeding ends this long after completion was first observed in this run.
    static constexpr int64_t kSeedingSeconds = 1800;

    CBittorrentTask() { m_nType = kTaskTypeBittorrent; }
    explicit CBittorrentTask(const BTTaskCreateParameter& parameter);
    // Unregisters from the streaming manager and deletes the torrent info.
    ~CBittorrentTask() override;

    bool Start(int nFlag) override;
    void Stop(bool bReleaseNow) override;
    int SetStreamingMode(int nOn) override;
    std::u16string GetFullPath() override;
    std::u16string GetSavePath() override;
    std::u16string GetName() override;
    int64_t GetTotalSize() override;
    int64_t GetDownloadedBytes() override;
    void DeleteFiles() override;
    std::u16string GetInfoHashText() override;
    bool IsRunning() override;
    bool IsCompleted() override;
    TaskState GetState() override;
    int GetErrorCode() override;
    std::string GetPeersJson() override;
    int GetCheckPermille() const override { return m_hEngineTask != nullptr ? m_nCheckPermille : -1; }
    void OnTimer() override;
    const TaskSpeedLimits& GetSpeedLimits() const override { return m_createParameter.m_limits; }
    std::unique_ptr<CTask> CloneStored() const override;
    bool StoredEquals(const CTask& stored) const override;

    // True when the selection changed; the caller then saves the list.
    bool SetSelectedFiles(const std::set<int>& setFiles);
    bool AllSelectedFilesComplete() const;
    // Copies the engine's torrent name (once per engine task) and resume record.
    void RefreshDownloadInfo();

    TaskState m_nState = kTaskNew;
    QuarvelTorrentInfo m_hTorrentInfo = nullptr;
    BTTaskCreateParameter m_createParameter;
    BTTaskDownloadInfo m_downloadInfo;
    int64_t m_tCompletedAt = 0;  // seconds since 1970, 0 = not set; not persisted
    bool m_bStreamRegistered = false;  // not persisted
    int m_nCheckPermille = -1;  // polled from the live engine task; not persisted
    QuarvelTask m_hNamedBy = nullptr;  // the engine task the name was read from; not persisted

protected:
    TaskSpeedLimits& StoredSpeedLimits() override { return m_createParameter.m_limits; }

private:
    bool IsFileIndex(int index) const {
        return index >= 0 && static_cast<size_t>(index) < m_createParameter.m_deqFileSizes.size();
    }
};

}  // namespace pellago
