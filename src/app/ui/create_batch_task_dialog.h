#pragma once
// The dialog that creates a numbered series of URL downloads from one
// address with the placeholder "(*)": numbers From..To zero-padded to a
// width, or letters From..To.
#include <QDialog>
#include <QStringList>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QRadioButton;

namespace pellago {

class LanguageTable;
class SaveFolderEdit;

inline constexpr QStringView kBatchPlaceholder = u"(*)";
// A range past this is refused: the preview and the task list would hold
// millions of lines and the window would stop answering.
inline constexpr qint64 kMaxBatchUrls = 10000;

struct BatchRange {
    bool m_bLetters = false;
    QString m_strFrom;
    QString m_strTo;
    int m_nWidth = 0;  // digits, zero-padded; numbers only
};

struct BatchPreview {
    QStringList m_listUrls;
    bool m_bTooMany = false;  // the range holds more than kMaxBatchUrls
};

// The series in order. No placeholder, a range that does not parse, an
// empty range, or letters that are not both lower-case or both upper-case
// give no URLs.
BatchPreview BatchUrls(const QString& pattern, const BatchRange& range);

class CCreateBatchTaskDlg : public QDialog {
    Q_OBJECT
public:
    CCreateBatchTaskDlg(const LanguageTable& texts, const QString& saveFolder, QWidget* parent = nullptr);

    // The preview's lines, valid after the dialog was accepted.
    QStringList Urls() const { return m_preview.m_listUrls; }
    QString SaveFolder() const;

    QLineEdit* PatternEdit() const { return m_pPattern; }
    QRadioButton* NumberMode() const { return m_pNumbers; }
    QRadioButton* LetterMode() const { return m_pLetters; }
    QLineEdit* NumberFrom() const { return m_pNumberFrom; }
    QLineEdit* NumberTo() const { return m_pNumberTo; }
    QLineEdit* WidthEdit() const { return m_pWidth; }
    QLineEdit* LetterFrom() const { return m_pLetterFrom; }
    QLineEdit* LetterTo() const { return m_pLetterTo; }
    QString PreviewText() const;
    bool IsTooManyShown() const;

public slots:
    void accept() override;

private:
    void UpdateMode();
    void UpdatePreview();

    const LanguageTable& m_texts;
    BatchPreview m_preview;
    QLineEdit* m_pPattern;
    QRadioButton* m_pNumbers;
    QLineEdit* m_pNumberFrom;
    QLineEdit* m_pNumberTo;
    QLineEdit* m_pWidth;
    QRadioButton* m_pLetters;
    QLineEdit* m_pLetterFrom;
    QLineEdit* m_pLetterTo;
    QPlainTextEdit* m_pPreview;
    QLabel* m_pTooMany;
    SaveFolderEdit* m_pSaveTo;
    QDialogButtonBox* m_pButtons;
};

}  // namespace pellago
