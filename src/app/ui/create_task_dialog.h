#pragma once
// The dialog that creates a URL download: the link, an optional new name,
// the folder, the referrer, the connection count, the checksum the file
// must have and an optional login.
#include <QDialog>

#include "model/url_task.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QPushButton;
class QDialogButtonBox;

namespace pellago {

class LanguageTable;
class SaveFolderEdit;

class CCreateTaskDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMinConnections = 1;
    static constexpr int kMaxConnections = 20;

    // `request` carries the URL and the fields a browser passes (cookie,
    // post data, method), which the dialog does not show.
    CCreateTaskDlg(const LanguageTable& texts, const UrlTaskCreateParameter& request, const QString& saveFolder,
                   QWidget* parent = nullptr);

    // The task to create, valid after the dialog was accepted.
    UrlTaskCreateParameter Parameter() const;
    QString SaveFolder() const;

    // Properties mode: an existing task's parameters, nothing editable.
    void SetReadOnly(const UrlTaskCreateParameter& parameter);

    QLineEdit* UrlEdit() const { return m_pUrl; }
    QSpinBox* ConnectionsEdit() const { return m_pConnections; }
    QLineEdit* ChecksumEdit() const { return m_pChecksum; }

public slots:
    void accept() override;

private:
    void ApplyTexts();

    const LanguageTable& m_texts;
    UrlTaskCreateParameter m_request;
    QLineEdit* m_pUrl;
    QLineEdit* m_pRename;
    SaveFolderEdit* m_pSaveTo;
    QLineEdit* m_pReferer;
    QSpinBox* m_pConnections;
    QLineEdit* m_pChecksum;  // "sha-256=HEX"; empty: none
    QCheckBox* m_pLogin;
    QLineEdit* m_pUserName;
    QLineEdit* m_pPassword;
    QDialogButtonBox* m_pButtons;
    QLabel* m_labels[7];
};

}  // namespace pellago
