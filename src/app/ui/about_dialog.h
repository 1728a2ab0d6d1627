#pragma once
// The about box: the program's icon and name with its version, a link to
// the product's home page.
#include <QDialog>

class QLabel;

namespace pellago {

class LanguageTable;

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    static inline const QString kHomePage = QStringLiteral("https://pellago.org/");

    explicit CAboutDlg(const LanguageTable& texts, QWidget* parent = nullptr);
    QLabel* LinkLabel() const { return m_pLink; }

private:
    QLabel* m_pLink;
};

// "Pellago " and the program's version.
QString ProgramTitle();

}  // namespace pellago
