/*
 * Lists several links twice, as full links above and as file names below, each row with a check
 * box, plus a save folder field. Row i of both lists belongs to the same link. OnItemChanged
 * mirrors a check change to the other list's row at that index, and CheckedLinks reads the upper
 * list only.
 */
#include "create_url_batch_task_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "language_table.h"
#include "save_folder_edit.h"

namespace pellago {

namespace {

constexpr int kLinkColumnWidth = 500;

QTreeWidget* CheckList(QWidget* parent) {
    auto* list = new QTreeWidget(parent);
    list->setColumnCount(1);
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    return list;
}

// Every row starts checked; the tooltip shows the full text that a narrow column cuts.
QTreeWidgetItem* CheckedRow(const QString& text) {
    auto* row = new QTreeWidgetItem({text});
    row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    row->setCheckState(0, Qt::Checked);
    row->setToolTip(0, text);
    return row;
}

}  // namespace

QString LinkFileName(const QString& link) {
    QString name = link.mid(link.lastIndexOf(u'/') + 1);
    return name.isEmpty() ? u"unknown"_qs : name;
}

CCreateURLBatchTaskDlg::CCreateURLBatchTaskDlg(const LanguageTable& texts, const QStringList& links,
                                               const QString& saveFolder, QWidget* parent)
    : QDialog(parent),
      m_pLinks(CheckList(this)),
      m_pNames(CheckList(this)),
      m_pSaveTo(new SaveFolderEdit(texts, saveFolder, this)),
      m_pButtons(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this)) {
    setObjectName(u"createUrlBatchTaskDialog"_qs);
    m_pLinks->setObjectName(u"links"_qs);
    m_pNames->setObjectName(u"names"_qs);
    // The protocol's own word; it reads the same in every language.
    m_pLinks->setHeaderLabels({u"URL"_qs});
    // With no stretch and a fixed 500-pixel column, long links scroll sideways instead of being
    // squeezed.
    m_pLinks->header()->setStretchLastSection(false);
    m_pLinks->setColumnWidth(0, kLinkColumnWidth);
    m_pNames->setHeaderLabels({texts.GetText(u"ID_TASK_NAME"_qs)});
    for (const QString& link : links) {
        m_pLinks->addTopLevelItem(CheckedRow(link));
        m_pNames->addTopLevelItem(CheckedRow(LinkFileName(link)));
    }
    // One link, two rows: a check in either list is the link's.
    connect(m_pLinks, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item) { OnItemChanged(m_pLinks, item); });
    connect(m_pNames, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item) { OnItemChanged(m_pNames, item); });
    connect(m_pButtons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_pButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* form = new QFormLayout;
    form->addRow(new QLabel(texts.GetText(u"ID_DLG_SAVE_TO"_qs), this), m_pSaveTo);
    auto* layout = new QVBoxLayout(this);
    // The link list gets three parts of the spare height and the name list two.
    layout->addWidget(m_pLinks, 3);
    layout->addWidget(m_pNames, 2);
    layout->addLayout(form);
    layout->addWidget(m_pButtons);
    resize(640, 480);

    setWindowTitle(texts.GetText(u"ID_DLG_CREATE_URL_BATCH_TASK"_qs));
    m_pButtons->button(QDialogButtonBox::Ok)->setText(texts.GetText(u"ID_DLG_OK"_qs));
    m_pButtons->button(QDialogButtonBox::Cancel)->setText(texts.GetText(u"ID_DLG_CANCEL"_qs));
}

void CCreateURLBatchTaskDlg::OnItemChanged(QTreeWidget* from, QTreeWidgetItem* item) {
    // Setting the twin's state emits itemChanged for the twin, which calls back here; the flag
    // ends that echo.
    if (m_bSyncing) return;
    QTreeWidget* other = from == m_pLinks ? m_pNames : m_pLinks;
    QTreeWidgetItem* twin = other->topLevelItem(from->indexOfTopLevelItem(item));
    // itemChanged also fires for text edits, so an equal state needs no copy; twin is null when
    // the index has no row in the other list.
    if (twin == nullptr || twin->checkState(0) == item->checkState(0)) return;
    m_bSyncing = true;
    twin->setCheckState(0, item->checkState(0));
    m_bSyncing = false;
}

QStringList CCreateURLBatchTaskDlg::CheckedLinks() const {
    QStringList links;
    for (int row = 0; row < m_pLinks->topLevelItemCount(); ++row)
        if (m_pLinks->topLevelItem(row)->checkState(0) == Qt::Checked) links.push_back(m_pLinks->topLevelItem(row)->text(0));
    return links;
}

QString CCreateURLBatchTaskDlg::SaveFolder() const { return m_pSaveTo->Folder(); }

}  // namespace pellago
