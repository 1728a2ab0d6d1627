#pragma once
// The dialog for several links offered at once (a page's links from the
// browser): the links with check boxes, each link's file name, the folder.
#include <QDialog>
#include <QStringList>

class QDialogButtonBox;
class QLabel;
class QTreeWidget;
class QTreeWidgetItem;

namespace pellago {

class LanguageTable;
class SaveFolderEdit;

class CCreateURLBatchTaskDlg : public QDialog {
    Q_OBJECT
public:
    CCreateURLBatchTaskDlg(const LanguageTable& texts, const QStringList& links, const QString& saveFolder,
                           QWidget* parent = nullptr);

    // The checked links of the upper list, in their order.
    QStringList CheckedLinks() const;
    QString SaveFolder() const;

    QTreeWidget* LinkList() const { return m_pLinks; }
    QTreeWidget* NameList() const { return m_pNames; }

private:
    void OnItemChanged(QTreeWidget* from, QTreeWidgetItem* item);

    QTreeWidget* m_pLinks;
    QTreeWidget* m_pNames;
    SaveFolderEdit* m_pSaveTo;
    QDialogButtonBox* m_pButtons;
    bool m_bSyncing = false;
};

// The text after the link's last "/", or "unknown" when that is empty.
QString LinkFileName(const QString& link);

}  // namespace pellago
