/*
 * Shows a modal form with a magnet link field and a save folder field, and turns the trimmed link
 * and the folder into a UrlTaskCreateParameter. The constructor builds every widget and labels it
 * from the language table. SetReadOnly switches an existing dialog into a properties view. accept
 * keeps the dialog open while an editable link is empty.
 */
#include "create_magnet_task_dialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "language_table.h"
#include "qt_text.h"
#include "save_folder_edit.h"

namespace pellago {

CCreateMagnetTaskDlg::CCreateMagnetTaskDlg(const LanguageTable& texts, const QString& link, const QString& saveFolder,
                                           QWidget* parent)
    : QDialog(parent),
      m_texts(texts),
      m_pLink(new QLineEdit(link, this)),
      m_pSaveTo(new SaveFolderEdit(texts, saveFolder, this)),
      m_pButtons(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this)) {
    setObjectName(u"createMagnetTaskDialog"_qs);
    // Both labels exist before the form uses them; their texts are set at the end of the
    // constructor.
    for (QLabel*& label : m_labels) label = new QLabel(this);
    m_pLink->setObjectName(u"magnetLink"_qs);
    m_pLink->setMinimumWidth(520);
    // Shows the start of a long link rather than its end.
    m_pLink->setCursorPosition(0);
    connect(m_pButtons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_pButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* form = new QFormLayout;
    form->addRow(m_labels[0], m_pLink);
    form->addRow(m_labels[1], m_pSaveTo);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addStretch(1);
    layout->addWidget(m_pButtons);

    setWindowTitle(texts.GetText(u"ID_DLG_CREATE_MAGNET_TASK"_qs));
    m_labels[0]->setText(texts.GetText(u"ID_DLG_MAGNET_LINK"_qs));
    m_labels[1]->setText(texts.GetText(u"ID_DLG_SAVE_TO"_qs));
    m_pButtons->button(QDialogButtonBox::Ok)->setText(texts.GetText(u"ID_DLG_OK"_qs));
    m_pButtons->button(QDialogButtonBox::Cancel)->setText(texts.GetText(u"ID_DLG_CANCEL"_qs));
}

void CCreateMagnetTaskDlg::SetReadOnly() {
    setWindowTitle(m_texts.GetText(u"ID_CONTEXT_MENU_TASK_PROPERTIES"_qs));
    m_pLink->setReadOnly(true);
    m_pSaveTo->SetReadOnly();
}

void CCreateMagnetTaskDlg::accept() {
    // Read-only mode skips this check, so OK always closes a properties view; in edit mode a link
    // of only spaces counts as empty.
    if (!m_pLink->isReadOnly() && m_pLink->text().trimmed().isEmpty()) {
        QApplication::beep();
        m_pLink->setFocus();
        return;
    }
    QDialog::accept();
}

UrlTaskCreateParameter CCreateMagnetTaskDlg::Parameter() const {
    UrlTaskCreateParameter parameter;
    parameter.m_strUrl = ToU16String(m_pLink->text().trimmed());
    parameter.m_strSaveFolder = ToU16String(SaveFolder());
    return parameter;
}

QString CCreateMagnetTaskDlg::SaveFolder() const { return m_pSaveTo->Folder(); }

}  // namespace pellago
