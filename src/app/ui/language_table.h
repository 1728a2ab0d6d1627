#pragma once
// Every visible text by key ("ID_TASK_NAME"), from the files of the
// "language" folder beside the executable: one file per language, named
// after it, lines of "KEY,text", and the file "language_id" that maps
// Windows language ids to language names.
#include <QDir>
#include <QString>
#include <QStringList>
#include <map>

namespace pellago {

class LanguageTable {
public:
    static inline const QString kEnglish = QStringLiteral("English");

    // Reads every regular file of the folder (subfolders ignored). A file
    // read later replaces equal keys of one read earlier.
    void LoadFolder(const QDir& folder);
    // One file's bytes into the language `name` (or the id map).
    void LoadFile(const QString& name, const QByteArray& bytes);

    // The current language's text. A key missing there falls back to the
    // English text (the program's own copy when no English file was
    // loaded), so no label is left empty by a short translation.
    QString GetText(const QString& key) const;
    bool HasLanguage(const QString& name) const { return m_mapTexts.count(name) != 0; }
    void SelectLanguage(const QString& name) { m_strCurrent = name; }
    const QString& CurrentLanguage() const { return m_strCurrent; }
    // Ascending; the Language menu lists them in this order.
    QStringList GetLanguageNames() const;
    // The name mapped to a Windows language id by "language_id", or empty.
    QString GetLanguageForId(int id) const;
    // The keys of one language (tests check that English has them all).
    QStringList KeysOf(const QString& name) const;

private:
    using TextMap = std::map<QString, QString>;
    std::map<QString, TextMap> m_mapTexts;
    std::map<int, QString> m_mapSystemLanguages;
    QString m_strCurrent;
};

// Fields of one line: split at ",", each trimmed, UTF-8 when valid, else
// Latin-1 (the stand-in for the Windows ANSI code page).
QStringList LanguageLineFields(const QByteArray& line);

}  // namespace pellago
