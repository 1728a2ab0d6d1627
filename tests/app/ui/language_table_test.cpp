// The language files, the system language and the English fallback.
#include <QTemporaryDir>
#include <QTest>

#include "ui/language_table.h"
#include "ui/system_language.h"

using namespace pellago;

// Each slot builds its own LanguageTable, so no loaded file, selected language or key carries over
// from one test to the next.
class LanguageTableTest : public QObject {
    Q_OBJECT
private slots:
    void LinesKeysAndCommas() {
        LanguageTable table;
        // Traced: the value is everything after the first comma, so "ID_A,again,too" gives
        // "again,too", and that later line replaces the earlier "ID_A" value. The line "lonely"
        // has no comma and yields no key.
        table.LoadFile(u"Test"_qs, QByteArray("ID_A, a , b \r\nID_B,x\r\nlonely\r\nID_C,é\nID_A,again,too\r\n"));
        // The byte after "caf" is not valid UTF-8, yet the check below expects "café" back. The
        // table must therefore read such a file some other way rather than reject it or drop the
        // byte.
        table.LoadFile(u"Latin"_qs, QByteArray("ID_A,caf\xe9\r\n"));  // not UTF-8
        table.SelectLanguage(u"Test"_qs);
        QCOMPARE(table.GetText(u"ID_A"_qs), u"again,too"_qs);  // a later line replaces the key
        QCOMPARE(table.GetText(u"ID_B"_qs), u"x"_qs);
        QCOMPARE(table.GetText(u"ID_C"_qs), u"é"_qs);  // a bare "\n" ends a line too
        QVERIFY(!table.KeysOf(u"Test"_qs).contains(u"lonely"_qs));
        table.SelectLanguage(u"Latin"_qs);
        QCOMPARE(table.GetText(u"ID_A"_qs), u"café"_qs);

        LanguageTable joined;
        // Text with no line ending at all still makes a key, and only the first comma splits it
        // from its value.
        joined.LoadFile(u"T"_qs, QByteArray("K,a,b"));
        joined.SelectLanguage(u"T"_qs);
        QCOMPARE(joined.GetText(u"K"_qs), u"a,b"_qs);
    }

    void MissingKeyAndMissingFolderShowEnglish() {
        LanguageTable table;
        table.LoadFile(u"Deutsch"_qs, QByteArray("ID_TASK_NAME,Name\r\n"));
        table.SelectLanguage(u"Deutsch"_qs);
        // A key that the selected language lacks falls back to the built-in English text rather
        // than to an empty string or to the key itself.
        QCOMPARE(table.GetText(u"ID_TASK_SIZE"_qs), u"Size"_qs);  // not in the German file

        LanguageTable none;
        // With no folder, no language is listed, yet English still answers from built-in texts. An
        // unknown key gives an empty QString.
        none.LoadFolder(QDir(u"/nonexistent/language"_qs));
        none.SelectLanguage(LanguageTable::kEnglish);
        QVERIFY(none.GetLanguageNames().isEmpty());
        QCOMPARE(none.GetText(u"ID_TASKS"_qs), u"All Tasks"_qs);
        QCOMPARE(none.GetText(u"ID_NO_SUCH_KEY"_qs), QString());
    }

    void SameNameDifferentExtensionsIsOneLanguage() {
        QTemporaryDir dir;
        auto write = [&](const char* name, const QByteArray& text) {
            QFile file(dir.filePath(QLatin1String(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(text);
        };
        // Two files with the same base name merge into one language. ID_B exists only in the .txt
        // file. ID_A is in both, and either value is accepted, so the reading order is not pinned
        // down.
        write("Dutch.txt", "ID_A,een\r\nID_B,twee\r\n");
        write("Dutch.lng", "ID_A,EEN\r\n");
        // This file is not listed as a language. Its line maps a language to numbers: the quoted
        // "1043" and "+12" are both read as ids, while "abc" and "-" add nothing the test can
        // find. Id 0 matches no language.
        write("language_id.txt", "Dutch,\"1043\",2067,abc,-,+12\r\n");
        // A subfolder in the language folder adds no language.
        QVERIFY(QDir(dir.path()).mkdir(u"sub"_qs));
        LanguageTable table;
        table.LoadFolder(QDir(dir.path()));
        QCOMPARE(table.GetLanguageNames(), QStringList{u"Dutch"_qs});
        table.SelectLanguage(u"Dutch"_qs);
        QCOMPARE(table.GetText(u"ID_B"_qs), u"twee"_qs);
        QVERIFY(table.GetText(u"ID_A"_qs) == u"een"_qs || table.GetText(u"ID_A"_qs) == u"EEN"_qs);
        QCOMPARE(table.GetLanguageForId(1043), u"Dutch"_qs);
        QCOMPARE(table.GetLanguageForId(12), u"Dutch"_qs);
        QCOMPARE(table.GetLanguageForId(0), QString());
    }

    void SystemLanguage_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QStringList>("loaded");
        QTest::addColumn<QString>("chosen");
        const QStringList both{u"Português"_qs, u"Español"_qs, u"Deutsch"_qs};
        QTest::newRow("Brazil picks Portuguese") << u"pt_BR.UTF-8"_qs << both << u"Português"_qs;
        QTest::newRow("Mexico picks Spanish") << u"es_MX.UTF-8"_qs << both << u"Español"_qs;
        QTest::newRow("Argentina picks Spanish") << u"es_AR"_qs << both << u"Español"_qs;
        QTest::newRow("German") << u"de_DE.UTF-8@euro"_qs << both << u"Deutsch"_qs;
        QTest::newRow("French not loaded") << u"fr_FR.UTF-8"_qs << both << u"English"_qs;
        QTest::newRow("C locale") << u"C"_qs << both << u"English"_qs;
        // Only Deutsch is loaded here, and the row expects de_AT to reach it through the
        // language_id line that the test body loads.
        QTest::newRow("Austria through language_id") << u"de_AT.UTF-8"_qs << QStringList{u"Deutsch"_qs}
                                                    << u"Deutsch"_qs;
    }
    void SystemLanguage() {
        QFETCH(QString, locale);
        QFETCH(QStringList, loaded);
        QFETCH(QString, chosen);
        LanguageTable table;
        // Every loaded language gets the same single key, so only the language names decide the
        // choice. Then "language_id" is loaded with LoadFile as if it were a language file.
        for (const QString& name : loaded) table.LoadFile(name, QByteArray("ID_X,x\r\n"));
        table.LoadFile(u"language_id"_qs, QByteArray("Deutsch,1031,3079\r\n"));
        // The locale string becomes a Windows language id first, and that id is then mapped to a
        // loaded language name, or to "English" when nothing matches.
        QCOMPARE(LanguageForSystemId(table, WindowsLanguageIdForLocale(locale)), chosen);
    }
};

QTEST_GUILESS_MAIN(LanguageTableTest)
#include "language_table_test.moc"
