/*
 * Loads language files of comma-separated lines into one map per language and answers text lookups
 * with fallbacks. LoadFile splits the bytes into lines and fields; the file named "language_id"
 * fills the id-to-name map instead. GetText tries the selected language, then loaded English, then
 * a copy built once from the English resource file by a LanguageTable of its own.
 */
#include "language_table.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

#include "app_icons.h"

namespace pellago {

namespace {

QString DecodeField(const QByteArray& bytes) {
    // Stateless, so each field is judged alone and a Latin-1 field falls back without affecting
    // its neighbours. Splitting at ',' bytes cannot cut a UTF-8 character, because every byte of a
    // multi-byte character is 0x80 or above.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (utf8.hasError()) text = QString::fromLatin1(bytes);
    return text.trimmed();
}

// The program's own English texts: what a missing key or a missing
// language folder falls back to.
const std::map<QString, QString>& BuiltInEnglish() {
    static const std::map<QString, QString> texts = [] {
        EnsureUiResources();
        LanguageTable table;
        QFile file(u":/language/English.txt"_qs);
        if (file.open(QIODevice::ReadOnly)) table.LoadFile(LanguageTable::kEnglish, file.readAll());
        std::map<QString, QString> out;
        table.SelectLanguage(LanguageTable::kEnglish);
        for (const QString& key : table.KeysOf(LanguageTable::kEnglish)) out[key] = table.GetText(key);
        return out;
    }();
    return texts;
}

}  // namespace

QStringList LanguageLineFields(const QByteArray& line) {
    QStringList fields;
    for (const QByteArray& field : line.split(',')) fields.push_back(DecodeField(field));
    return fields;
}

void LanguageTable::LoadFolder(const QDir& folder) {
    const QFileInfoList files = folder.entryInfoList(QDir::Files | QDir::Hidden, QDir::NoSort);
    for (const QFileInfo& info : files) {
        QFile file(info.filePath());
        // A file named ".txt" has an empty complete base name and is skipped; "English.txt" loads
        // as "English".
        if (info.completeBaseName().isEmpty() || !file.open(QIODevice::ReadOnly)) continue;
        LoadFile(info.completeBaseName(), file.readAll());
    }
}

void LanguageTable::LoadFile(const QString& name, const QByteArray& bytes) {
    static const QRegularExpression kId(u"^[+-]?[0-9]+$"_qs);
    const bool isIdMap = name == u"language_id"_qs;
    // Indexing creates the language even when no line is read, so an empty file still shows in
    // GetLanguageNames.
    TextMap* texts = isIdMap ? nullptr : &m_mapTexts[name];
    // Lines end at "\r" in the files this format comes from; "\n" is also
    // taken as an end, so a file saved with Linux line ends is not one line.
    for (const QByteArray& line : bytes.split('\r')) {
        for (const QByteArray& piece : line.split('\n')) {
            QStringList fields = LanguageLineFields(piece);
            // A line without a comma, including a blank line, is skipped. In text files the fields
            // after the key are joined again, so "KEY,a, b" becomes "a,b": the commas survive, but
            // the spaces beside them do not.
            if (fields.size() < 2) continue;
            if (isIdMap) {
                // Field 0 is the language name and each later field is an id; quotes are removed,
                // so the line Name,"12",7 maps both 12 and 7 to Name.
                for (qsizetype i = 1; i < fields.size(); ++i) {
                    QString id = fields[i];
                    id.remove(u'"');
                    bool ok = false;
                    int value = id.toInt(&ok);
                    if (kId.match(id).hasMatch() && ok) m_mapSystemLanguages[value] = fields[0];
                }
            } else {
                (*texts)[fields[0]] = fields.mid(1).join(u',');
            }
        }
    }
}

QString LanguageTable::GetText(const QString& key) const {
    for (const QString& language : {m_strCurrent, kEnglish}) {
        auto found = m_mapTexts.find(language);
        if (found == m_mapTexts.end()) continue;
        auto text = found->second.find(key);
        // An empty text counts as missing, so the lookup falls through to English.
        if (text != found->second.end() && !text->second.isEmpty()) return text->second;
    }
    const auto& english = BuiltInEnglish();
    auto text = english.find(key);
    // A key known nowhere gives an empty string.
    return text != english.end() ? text->second : QString();
}

QStringList LanguageTable::GetLanguageNames() const {
    QStringList names;
    for (const auto& [name, texts] : m_mapTexts) names.push_back(name);
    return names;  // the map keeps them ascending by code unit
}

QString LanguageTable::GetLanguageForId(int id) const {
    auto found = m_mapSystemLanguages.find(id);
    return found != m_mapSystemLanguages.end() ? found->second : QString();
}

QStringList LanguageTable::KeysOf(const QString& name) const {
    QStringList keys;
    auto found = m_mapTexts.find(name);
    if (found != m_mapTexts.end())
        for (const auto& [key, text] : found->second) keys.push_back(key);
    return keys;
}

}  // namespace pellago
