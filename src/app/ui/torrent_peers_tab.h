#pragma once
// The peers tab of a torrent task: one row per connection from the task's
// peers report (JSON), refreshed in place every second.
#include <QTreeWidget>
#include <string>

namespace pellago {

class BitTorrentTaskPeerTab : public QTreeWidget {
    Q_OBJECT
public:
    enum Column { kAddress, kClient, kCompleted, kDownloadSpeed, kUploadSpeed, kDownloaded, kUploaded, kColumns };

    explicit BitTorrentTaskPeerTab(QWidget* parent = nullptr);
    // Reads a peers report. Empty text or text that is not JSON leaves the
    // rows as they are and answers -1; otherwise the peer count. A value of
    // the wrong type ends the reading, leaving the rows written so far.
    int Refresh(const std::string& json);
    void Clear();
};

// The client text of a report entry: Base64, shown decoded; text that is
// not Base64 is shown as it is.
QString ClientText(const std::string& encoded);

}  // namespace pellago
