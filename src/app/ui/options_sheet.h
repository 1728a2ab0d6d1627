#pragma once
// The settings: four pages over a copy of the options record. A page with
// a field that holds no acceptable value cannot be left, and the sheet
// cannot be confirmed, until the field is mended.
#include <QDialog>
#include <vector>

#include "model/application_option.h"

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLineEdit;
class QPlainTextEdit;
class QTabWidget;

namespace pellago {

class LanguageTable;

class COptionPage : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual void Load(const ApplicationOption& option) = 0;
    // The first field whose value is refused, or null.
    virtual QWidget* FirstInvalid() const = 0;
    // Only the page's own fields are written.
    virtual void Store(ApplicationOption& option) const = 0;
};

class CGeneralOptionPage : public COptionPage {
    Q_OBJECT
public:
    explicit CGeneralOptionPage(const LanguageTable& texts, QWidget* parent = nullptr);
    void Load(const ApplicationOption& option) override;
    QWidget* FirstInvalid() const override;
    void Store(ApplicationOption& option) const override;

    QCheckBox* m_pAutoStart;
    QLineEdit* m_pMaxDownload;  // KB/s
    QLineEdit* m_pMaxUpload;  // KB/s
    QLineEdit* m_pBufferSize;  // MiB
    QLineEdit* m_pRetryTimes;
    QLineEdit* m_pRetryInterval;  // seconds
    // The download queue's maxima; a new figure takes effect at once.
    QLineEdit* m_pMaxActiveDownloads;
    QLineEdit* m_pMaxActiveSeeds;
};

class CNetworkOptionPage : public COptionPage {
    Q_OBJECT
public:
    explicit CNetworkOptionPage(const LanguageTable& texts, QWidget* parent = nullptr);
    void Load(const ApplicationOption& option) override;
    QWidget* FirstInvalid() const override;
    void Store(ApplicationOption& option) const override;

    QComboBox* m_pProxyType;  // item n is proxy type n
    QLineEdit* m_pProxyServer;
    QLineEdit* m_pProxyPort;
    QLineEdit* m_pProxyUser;
    QLineEdit* m_pProxyPassword;
};

class CBittorrentOptionPage : public COptionPage {
    Q_OBJECT
public:
    explicit CBittorrentOptionPage(const LanguageTable& texts, QWidget* parent = nullptr);
    void Load(const ApplicationOption& option) override;
    QWidget* FirstInvalid() const override;
    void Store(ApplicationOption& option) const override;

    QLineEdit* m_pListenPort;
    QCheckBox* m_pEnableDht;
    QLineEdit* m_pDhtPort;
    QLineEdit* m_pDhtNodes;
    // Not part of the options record: the main window shows whether this
    // program opens "magnet:" links and makes it so when checked. Hidden
    // until then.
    QCheckBox* m_pMagnetHandler;
};

class CMonitorOptionPage : public COptionPage {
    Q_OBJECT
public:
    explicit CMonitorOptionPage(const LanguageTable& texts, QWidget* parent = nullptr);
    void Load(const ApplicationOption& option) override;
    QWidget* FirstInvalid() const override { return nullptr; }
    void Store(ApplicationOption& option) const override;

    QPlainTextEdit* m_pFileTypes;
};

class COptionsSheet : public QDialog {
    Q_OBJECT
public:
    COptionsSheet(const LanguageTable& texts, const ApplicationOption& option, QWidget* parent = nullptr);

    // After the sheet was accepted: every page's values into the record.
    void StoreInto(ApplicationOption& option) const;

    QTabWidget* Tabs() const { return m_pTabs; }
    CGeneralOptionPage& General() const { return *m_pGeneral; }
    CNetworkOptionPage& Network() const { return *m_pNetwork; }
    CBittorrentOptionPage& Bittorrent() const { return *m_pBittorrent; }
    CMonitorOptionPage& Monitor() const { return *m_pMonitor; }

public slots:
    void accept() override;

private:
    // Beeps, shows the page and focuses the refused field when there is one.
    bool ValidatePage(int index);
    void OnPageChanged(int index);

    QTabWidget* m_pTabs;
    CGeneralOptionPage* m_pGeneral;
    CNetworkOptionPage* m_pNetwork;
    CBittorrentOptionPage* m_pBittorrent;
    CMonitorOptionPage* m_pMonitor;
    std::vector<COptionPage*> m_vecPages;
    QDialogButtonBox* m_pButtons;
    int m_nCurrentPage = 0;
    bool m_bReverting = false;
};

}  // namespace pellago
