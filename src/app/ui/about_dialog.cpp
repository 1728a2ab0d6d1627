/*
 * Builds the about box: a centred application icon, the program title as a rich-text link to
 * kHomePage that opens in the external browser, and one OK button, stacked vertically with texts
 * from the language table.
 */
#include "about_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app_icons.h"
#include "language_table.h"

namespace pellago {

// Joins the fixed prefix with the build-time PELLAGO_VERSION macro.
QString ProgramTitle() { return u"Pellago "_qs + QLatin1String(PELLAGO_VERSION); }

CAboutDlg::CAboutDlg(const LanguageTable& texts, QWidget* parent) : QDialog(parent), m_pLink(new QLabel(this)) {
    setObjectName(u"aboutDialog"_qs);
    setWindowTitle(texts.GetText(u"ID_ABOUT"_qs));
    auto* icon = new QLabel(this);
    icon->setPixmap(ApplicationIcon().pixmap(64, 64));
    icon->setAlignment(Qt::AlignCenter);
    m_pLink->setObjectName(u"link"_qs);
    m_pLink->setAlignment(Qt::AlignCenter);
    m_pLink->setTextFormat(Qt::RichText);
    // %1 takes kHomePage and %2 the escaped title, so characters such as < or & in the title show
    // as text and not as markup.
    m_pLink->setText(u"<a href=\"%1\">%2</a>"_qs.arg(kHomePage, ProgramTitle().toHtmlEscaped()));
    m_pLink->setOpenExternalLinks(true);
    // TextBrowserInteraction lets the link take focus and be activated by keyboard as well as by
    // mouse.
    m_pLink->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // OK and Escape (cancel) both close it.
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    buttons->button(QDialogButtonBox::Ok)->setText(texts.GetText(u"ID_DLG_OK"_qs));
    buttons->setCenterButtons(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(icon);
    layout->addSpacing(8);
    layout->addWidget(m_pLink);
    layout->addSpacing(8);
    layout->addWidget(buttons);
    setMinimumWidth(300);
}

}  // namespace pellago
