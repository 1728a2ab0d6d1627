#include "task_property_view.h"

#include <QFormLayout>
#include <QVBoxLayout>

#include "language_table.h"
#include "qt_text.h"
#include "model/bittorrent_task.h"
#include "model/url_task.h"

namespace pellago {

namespace {

QLineEdit* ReadOnlyField(QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setReadOnly(true);
    field->setFrame(false);
    field->setStyleSheet(u"QLineEdit { background: transparent; }"_qs);
    return field;
}

}  // namespace

TaskGeneralInfoTab::TaskGeneralInfoTab(QWidget* parent)
    : QWidget(parent),
      m_pSourceLabel(new QLabel(this)),
      m_pSource(ReadOnlyField(this)),
      m_pSavePathLabel(new QLabel(this)),
      m_pSavePath(ReadOnlyField(this)),
      m_pPieceMap(new PieceMapView(this)) {
    auto* form = new QFormLayout;
    form->addRow(m_pSourceLabel, m_pSource);
    form->addRow(m_pSavePathLabel, m_pSavePath);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(m_pPieceMap, 1);
}

void TaskGeneralInfoTab::SetTask(CTask* task, const LanguageTable& texts) {
    m_pTask = task;
    m_pPieceMap->Clear();
    m_pSource->clear();
    m_pSavePath->clear();
    ApplyTexts(texts);
    if (task == nullptr) return;
    if (task->m_nType == kTaskTypeBittorrent)
        m_pSource->setText(ToQString(static_cast<CBittorrentTask*>(task)->m_createParameter.m_strSource));
    else
        m_pSource->setText(ToQString(static_cast<CUrlTask*>(task)->m_createParameter.m_strUrl));
    m_pSource->setCursorPosition(0);
    Refresh();
}

void TaskGeneralInfoTab::Refresh() {
    if (m_pTask == nullptr) return;
    QString savePath = ToQString(m_pTask->GetSavePath());
    if (m_pSavePath->text() != savePath) {
        m_pSavePath->setText(savePath);
        m_pSavePath->setCursorPosition(0);
    }
    std::string bitfield = m_pTask->GetBitfield();
    m_pPieceMap->SetMap(m_pTask->GetTotalSize(), m_pTask->GetBlockSize(),
                        QByteArray(bitfield.data(), static_cast<qsizetype>(bitfield.size())));
}

void TaskGeneralInfoTab::ApplyTexts(const LanguageTable& texts) {
    bool torrent = m_pTask != nullptr && m_pTask->m_nType == kTaskTypeBittorrent;
    m_pSourceLabel->setText(texts.GetText(torrent ? u"ID_DLG_SOURCE_TORRENT"_qs : u"ID_DLG_SOURCE_URL"_qs));
    m_pSavePathLabel->setText(texts.GetText(u"ID_DLG_SAVE_TO"_qs));
}

CTaskPropertyTabView::CTaskPropertyTabView(const LanguageTable& texts, QWidget* parent)
    : QTabWidget(parent), m_texts(texts), m_pGeneral(new TaskGeneralInfoTab(this)) {
    addTab(m_pGeneral, QString());
    setDocumentMode(true);
    ApplyTexts();
}

void CTaskPropertyTabView::ShowTask(CTask* task) {
    if (task == m_pTask) return;
    m_pTask = task;
    m_pGeneral->SetTask(task, m_texts);
}

void CTaskPropertyTabView::Refresh() { m_pGeneral->Refresh(); }

void CTaskPropertyTabView::ApplyTexts() {
    setTabText(indexOf(m_pGeneral), m_texts.GetText(u"ID_TASK_TAB"_qs));
    m_pGeneral->ApplyTexts(m_texts);
}

}  // namespace pellago
