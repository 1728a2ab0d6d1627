/*
 * Collects a URL download's settings in a form and checks them on OK. The constructor starts from
 * the caller's UrlTaskCreateParameter and shows only some of its fields, and ApplyTexts labels
 * everything from the language table. Parameter later copies that request and overwrites only the
 * shown fields, so fields the form never shows pass through unchanged. SetReadOnly fills the
 * remaining fields from an existing task and locks every control for a properties view.
 */
#include "create_task_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QVBoxLayout>

#include "language_table.h"
#include "qt_text.h"
#include "save_folder_edit.h"

namespace pellago {

CCreateTaskDlg::CCreateTaskDlg(const LanguageTable& texts, const UrlTaskCreateParameter& request,
                               const QString& saveFolder, QWidget* parent)
    : QDialog(parent),
      m_texts(texts),
      m_request(request),
      m_pUrl(new QLineEdit(ToQString(request.m_strUrl), this)),
      m_pRename(new QLineEdit(this)),
      m_pSaveTo(new SaveFolderEdit(texts, saveFolder, this)),
      m_pReferer(new QLineEdit(ToQString(request.m_strReferer), this)),
      m_pConnections(new QSpinBox(this)),
      m_pChecksum(new QLineEdit(this)),
      m_pLogin(new QCheckBox(this)),
      m_pUserName(new QLineEdit(this)),
      m_pPassword(new QLineEdit(this)),
      m_pButtons(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this)) {
    for (QLabel*& label : m_labels) label = new QLabel(this);
    m_pUrl->setMinimumWidth(420);
    // The spin box takes 0 and 21 too, so that the check on OK (with its
    // beep and focus) is what refuses them, as it does for a typed value.
    m_pConnections->setRange(0, 99);
    // The spin box clamps a requested count outside 0..99 to that range.
    m_pConnections->setValue(request.m_nConnections);
    m_pPassword->setEchoMode(QLineEdit::Password);
    // Name and password stay disabled until the login box is checked; the two toggled connections
    // below keep them in step with it.
    m_pUserName->setEnabled(false);
    m_pPassword->setEnabled(false);
    connect(m_pLogin, &QCheckBox::toggled, m_pUserName, &QWidget::setEnabled);
    connect(m_pLogin, &QCheckBox::toggled, m_pPassword, &QWidget::setEnabled);
    connect(m_pButtons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_pButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* form = new QFormLayout;
    form->addRow(m_labels[0], m_pUrl);
    form->addRow(m_labels[1], m_pRename);
    form->addRow(m_labels[2], m_pSaveTo);
    form->addRow(m_labels[3], m_pReferer);
    form->addRow(m_labels[4], m_pConnections);
    // The checksum row sits before the login rows, which is why it uses the seventh label and the
    // user name uses the sixth.
    form->addRow(m_labels[6], m_pChecksum);
    form->addRow(m_pLogin);
    form->addRow(m_labels[5], m_pUserName);
    // This label is no member; ApplyTexts finds it by this object name, so both names must stay
    // equal.
    auto* passwordLabel = new QLabel(this);
    passwordLabel->setObjectName(u"passwordLabel"_qs);
    form->addRow(passwordLabel, m_pPassword);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(m_pButtons);
    ApplyTexts();
}

void CCreateTaskDlg::ApplyTexts() {
    setWindowTitle(m_texts.GetText(u"ID_DLG_CREATE_URL_TASK"_qs));
    m_labels[0]->setText(m_texts.GetText(u"ID_DLG_URL"_qs));
    m_labels[1]->setText(m_texts.GetText(u"ID_DLG_RENAME"_qs));
    m_labels[2]->setText(m_texts.GetText(u"ID_DLG_SAVE_TO"_qs));
    m_labels[3]->setText(m_texts.GetText(u"ID_DLG_REFER"_qs));
    m_labels[4]->setText(m_texts.GetText(u"ID_DLG_CONNECTION_NUM"_qs));
    m_labels[5]->setText(m_texts.GetText(u"ID_DLG_USER_NAME"_qs));
    m_labels[6]->setText(m_texts.GetText(u"ID_DLG_CHECKSUM"_qs));
    findChild<QLabel*>(u"passwordLabel"_qs)->setText(m_texts.GetText(u"ID_DLG_PASSWORD"_qs));
    m_pLogin->setText(m_texts.GetText(u"ID_DLG_LONGIN_TO_SERVER"_qs));
    m_pButtons->button(QDialogButtonBox::Ok)->setText(m_texts.GetText(u"ID_DLG_OK"_qs));
    m_pButtons->button(QDialogButtonBox::Cancel)->setText(m_texts.GetText(u"ID_DLG_CANCEL"_qs));
}

void CCreateTaskDlg::SetReadOnly(const UrlTaskCreateParameter& parameter) {
    setWindowTitle(m_texts.GetText(u"ID_CONTEXT_MENU_TASK_PROPERTIES"_qs));
    // URL, referrer and connection count keep the constructor's values; only these fields come
    // from the given parameter. Checking the login box here fires toggled, which enables the name
    // and password fields so they show their text.
    m_pRename->setText(ToQString(parameter.m_strFileName));
    m_pUserName->setText(ToQString(parameter.m_strUserName));
    m_pPassword->setText(ToQString(parameter.m_strPassword));
    m_pLogin->setChecked(!parameter.m_strUserName.empty());
    m_pChecksum->setText(QString::fromStdString(parameter.m_strChecksum));
    for (QLineEdit* edit : {m_pUrl, m_pRename, m_pReferer, m_pChecksum, m_pUserName, m_pPassword}) edit->setReadOnly(true);
    m_pSaveTo->SetReadOnly();
    m_pConnections->setReadOnly(true);
    // It is disabled rather than read-only, so the login state shown cannot be changed.
    m_pLogin->setEnabled(false);
}

// Checks the URL, then the connection count, then the checksum; the first that fails beeps, takes
// the focus and leaves the dialog open.
void CCreateTaskDlg::accept() {
    if (m_pUrl->text().trimmed().isEmpty()) {
        QApplication::beep();
        m_pUrl->setFocus();
        return;
    }
    int connections = m_pConnections->value();
    if (connections < kMinConnections || connections > kMaxConnections) {
        QApplication::beep();
        m_pConnections->setFocus();
        return;
    }
    // Only the shape is checked here; the engine knows the types, and a
    // task it refuses the digest of fails with INVALID_CHECKSUM.
    static const QRegularExpression checksumShape(u"^[A-Za-z0-9-]+=([0-9A-Fa-f]{2})+$"_qs);
    // For example "sha-256=0aF3" passes, while "sha-256=abc" (odd digit count) and "=ab" (no name)
    // fail; an empty field means no checksum and is not checked.
    QString checksum = m_pChecksum->text().trimmed();
    if (!checksum.isEmpty() && !checksumShape.match(checksum).hasMatch()) {
        QApplication::beep();
        m_pChecksum->setFocus();
        return;
    }
    QDialog::accept();
}

UrlTaskCreateParameter CCreateTaskDlg::Parameter() const {
    UrlTaskCreateParameter parameter = m_request;  // cookie, post data and method as the caller gave them
    parameter.m_strUrl = ToU16String(m_pUrl->text().trimmed());
    parameter.m_strFileName = ToU16String(m_pRename->text().trimmed());
    parameter.m_strSaveFolder = ToU16String(SaveFolder());
    parameter.m_strReferer = ToU16String(m_pReferer->text().trimmed());
    parameter.m_nConnections = m_pConnections->value();
    parameter.m_strChecksum = m_pChecksum->text().trimmed().toStdString();
    // Name and password are taken untrimmed, and both are empty when the login box is unchecked,
    // whatever the fields hold.
    parameter.m_strUserName = m_pLogin->isChecked() ? ToU16String(m_pUserName->text()) : std::u16string();
    parameter.m_strPassword = m_pLogin->isChecked() ? ToU16String(m_pPassword->text()) : std::u16string();
    return parameter;
}

QString CCreateTaskDlg::SaveFolder() const { return m_pSaveTo->Folder(); }

}  // namespace pellago
