// The creation dialogs: the URL dialog's checks, the numbered series, the
// torrent dialog's name and file list, the magnet and links dialogs and
// properties mode, confirmed through the main window as a person would.
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimer>
#include <QTreeWidget>

#include "model/file_util.h"
#include "model/torrent_contents.h"
#include "ui/create_batch_task_dialog.h"
#include "ui/create_bt_task_dialog.h"
#include "ui/create_magnet_task_dialog.h"
#include "ui/create_task_dialog.h"
#include "ui/create_url_batch_task_dialog.h"
#include "ui/save_folder_edit.h"
#include "ui/task_formats.h"
#include "ui/torrent_file_list.h"
#include "ui_test_support.h"

using namespace pellago;
using namespace pellago::testing;

namespace {

// Converts a QString to the std::u16string form that the parameters, the engine fake and the path
// helpers use.
std::u16string U16(const QString& text) { return ToU16String(text); }

// A .torrent on disk (its bytes only matter to the copy) that the
// scriptable engine answers for with the given files.
QString AddTorrent(UiFixture& f, const std::string& fileName, const std::u16string& name,
                   std::vector<std::pair<std::u16string, int64_t>> files) {
    // The file is written into the fixture's temporary folder, so each test gets its own copy and
    // no test sees another's.
    const std::filesystem::path path = f.m_temp.Path() / fileName;
    // This is a tiny bencoded dictionary whose name field is the file name. The length prefix is
    // the file name's byte count: for "t.torrent" it is 9, which gives
    // "d4:infod4:name9:t.torrentee".
    WriteWholeFile(path, "d4:infod4:name" + std::to_string(fileName.size()) + ":" + fileName + "ee",
                   FileAccess::kShared);
    // The torrent is registered under the UTF-16 form of the same path that the returned QString
    // converts back to, so a dialog opened with that string finds these files. Calling this again
    // with the same file name replaces the earlier entry.
    f.m_engine.m_mapTorrents[PathToUtf16(path)] = FakeEngine::Torrent{name, std::move(files)};
    return ToQString(PathToUtf16(path));
}

// An empty text gives an empty list. Splitting an empty QString would instead give one empty
// element, which would never equal an empty expected list.
QStringList Lines(const QString& text) { return text.isEmpty() ? QStringList() : text.split(u'\n'); }

}  // namespace

// Qt Test runs each private slot as a test. init runs before every test, and each slot ending in
// _data supplies one row per run of the slot of the same name.
class CreateDialogsTest : public QObject {
    Q_OBJECT
private slots:
    // Sets the locale to US English and clears the two variables that would override LANG.
    // Anything that reads the locale then sees the same value on every machine.
    void init() {
        qputenv("LANG", "en_US.UTF-8");
        qunsetenv("LC_ALL");
        qunsetenv("LC_MESSAGES");
    }

    // --- URL dialog ---

    void UrlDialogStaysOpenOnEmptyUrlOrConnectionsOutOfRange_data() {
        // Valid connection counts run from 1 to 20 inclusive, so 0 and 21 are the refused edges.
        // The focus column names the field that must hold the focus after a refusal. An empty
        // focus means no focus check.
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("connections");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("focus");
        // Three blanks count as an empty URL, so the check trims before it tests for emptiness.
        QTest::newRow("empty URL") << QString() << 5 << false << u"url"_qs;
        QTest::newRow("only blanks") << u"   "_qs << 5 << false << u"url"_qs;
        QTest::newRow("0 connections") << u"http://127.0.0.1/a.iso"_qs << 0 << false << u"connections"_qs;
        QTest::newRow("21 connections") << u"http://127.0.0.1/a.iso"_qs << 21 << false << u"connections"_qs;
        QTest::newRow("1 connection") << u"http://127.0.0.1/a.iso"_qs << 1 << true << QString();
        QTest::newRow("20 connections") << u"http://127.0.0.1/a.iso"_qs << 20 << true << QString();
    }
    void UrlDialogStaysOpenOnEmptyUrlOrConnectionsOutOfRange() {
        QFETCH(QString, url);
        QFETCH(int, connections);
        QFETCH(bool, accepted);
        QFETCH(QString, focus);
        UiFixture f;
        f.m_frame.Create(true);
        // The dialog is built directly with default parameters and "/tmp" as the save folder,
        // rather than opened through the main window.
        CCreateTaskDlg dialog(f.m_texts, UrlTaskCreateParameter{}, u"/tmp"_qs);
        dialog.show();
        dialog.UrlEdit()->setText(url);
        dialog.ConnectionsEdit()->setValue(connections);
        // When accept() refuses the input, the dialog stays visible and its result is not
        // Accepted. The test checks both, so a dialog that hid without accepting would fail.
        dialog.accept();
        QCOMPARE(dialog.isVisible(), !accepted);
        QCOMPARE(dialog.result() == QDialog::Accepted, accepted);
        // After a refusal, the focus must be on the field that caused it.
        if (focus == u"url"_qs) QCOMPARE(dialog.focusWidget(), dialog.UrlEdit());
        if (focus == u"connections"_qs) QCOMPARE(dialog.focusWidget(), dialog.ConnectionsEdit());
    }

    // The checksum field: what the user typed goes, trimmed, into the task's
    // parameters, to the engine when the task starts, and into the task file.
    // Only its shape is judged here (the engine knows the types).
    void UrlDialogChecksumReachesTheTask_data() {
        // The stored column is what must come back from the task's parameters, from the engine and
        // from the reloaded task file. It is empty for refused rows and for the row with no
        // checksum.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("stored");
        const QString hex = u"9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"_qs;
        // Blanks before and after are dropped, so the stored value is exactly "sha-256=" followed
        // by the digits.
        QTest::newRow("sha-256, blanks around") << u"  sha-256="_qs + hex + u" "_qs << true << u"sha-256="_qs + hex;
        QTest::newRow("md5") << u"md5=d41d8cd98f00b204e9800998ecf8427e"_qs << true
                             << u"md5=d41d8cd98f00b204e9800998ecf8427e"_qs;
        QTest::newRow("none") << QString() << true << QString();
        // Hex digits with no "type=" in front are refused.
        QTest::newRow("no type") << hex << false << QString();
        QTest::newRow("not hex") << u"sha-256=xyz"_qs << false << QString();
        // "abc" has three digits. An odd count is refused even though each character is a hex
        // digit.
        QTest::newRow("odd digit count") << u"md5=abc"_qs << false << QString();
        // A blank after "=" is refused: only the outer blanks are trimmed, not the inner ones.
        QTest::newRow("blank inside") << u"sha-256= "_qs + hex << false << QString();
    }
    void UrlDialogChecksumReachesTheTask() {
        QFETCH(QString, typed);
        QFETCH(bool, accepted);
        QFETCH(QString, stored);
        UiFixture f;
        f.m_frame.Create(true);
        // This stays false unless the dialog was still open after accept() with the checksum field
        // focused.
        bool refused = false;
        // ShowUrlDialog blocks in the dialog's modal loop. This zero-delay timer fires inside that
        // loop, when the dialog is the active modal widget, and drives it there.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<CCreateTaskDlg*>(QApplication::activeModalWidget());
            QVERIFY(dialog != nullptr);
            dialog->UrlEdit()->setText(u"http://127.0.0.1/a.iso"_qs);
            dialog->ChecksumEdit()->setText(typed);
            dialog->accept();
            if (dialog->isVisible()) {
                // Still open: the field has the focus for the user to fix it.
                refused = dialog->focusWidget() == dialog->ChecksumEdit();
                // Rejecting closes the dialog, so ShowUrlDialog returns false instead of waiting
                // for input.
                dialog->reject();
            }
        });
        // Returns whether the dialog was confirmed and a task was created.
        bool created = f.m_frame.ShowUrlDialog(UrlTaskCreateParameter{});
        QCOMPARE(created, accepted);
        if (!accepted) {
            QVERIFY(refused);
            // A refused checksum must leave no task behind.
            QVERIFY(f.m_tasks.GetAllTasks().empty());
            return;
        }
        QCOMPARE(f.m_tasks.GetAllTasks().size(), size_t{1});
        auto* task = static_cast<CUrlTask*>(f.m_tasks.GetAllTasks().front());
        QCOMPARE(QString::fromStdString(task->m_createParameter.m_strChecksum), stored);
        // Checks the engine's record of the task, which shows the value was handed on when the
        // task started.
        QCOMPARE(QString::fromStdString(f.EngineTaskOf(task).m_strChecksum), stored);
        // Writes any pending save to disk so that the second manager reads the current task file.
        f.m_tasks.FileWriter().Flush();
        // A fresh TasksManager over the same folders and engine reads the task back, which proves
        // the checksum survives a reload.
        TasksManager reloaded{f.m_folders, f.m_engine};
        QVERIFY(reloaded.Load());
        QCOMPARE(reloaded.GetAllTasks().size(), size_t{1});
        QCOMPARE(QString::fromStdString(static_cast<CUrlTask*>(reloaded.GetAllTasks().front())->m_createParameter.m_strChecksum),
                 stored);
    }

    // The request carries a cookie and a method, but no credentials.
    void UrlDialogTakesTheLoginOnlyWhenChecked() {
        UiFixture f;
        f.m_frame.Create(true);
        UrlTaskCreateParameter request;
        request.m_strUrl = u"http://127.0.0.1/a.iso";
        request.m_strCookie = u"c=1";
        request.m_nMethod = 1;
        CCreateTaskDlg dialog(f.m_texts, request, u"/tmp/x"_qs);
        // The test takes the first QCheckBox as the login box.
        auto* login = dialog.findChild<QCheckBox*>();
        QList<QLineEdit*> edits = dialog.findChildren<QLineEdit*>();
        // The user and password edits are taken as the last two line edits in child order. Adding
        // a line edit after them in the dialog would break this lookup.
        QLineEdit* user = edits[edits.size() - 2];
        QLineEdit* password = edits.last();
        QVERIFY(!user->isEnabled());
        user->setText(u"me"_qs);
        password->setText(u"secret"_qs);
        // While the login box is unchecked, Parameter() leaves the user name empty even though
        // text was typed.
        QCOMPARE(ToQString(dialog.Parameter().m_strUserName), QString());
        login->setChecked(true);
        QVERIFY(user->isEnabled());
        UrlTaskCreateParameter parameter = dialog.Parameter();
        QCOMPARE(ToQString(parameter.m_strUserName), u"me"_qs);
        QCOMPARE(ToQString(parameter.m_strPassword), u"secret"_qs);
        QCOMPARE(ToQString(parameter.m_strCookie), u"c=1"_qs);  // the browser's, passed through
        // The request's method passes through the dialog unchanged.
        QCOMPARE(parameter.m_nMethod, 1);
        // The save folder comes from the constructor's folder argument.
        QCOMPARE(ToQString(parameter.m_strSaveFolder), u"/tmp/x"_qs);
    }

    // --- numbered series ---

    void BatchSeries_data() {
        // Each row calls BatchUrls with a pattern and a range. In letter mode, From and To are
        // single letters. In number mode, they are decimal text, and width is the zero-padded
        // digit count, with 0 meaning no padding.
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("letters");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<int>("width");
        QTest::addColumn<QStringList>("urls");
        QTest::addColumn<bool>("tooMany");
        const QString p = u"http://h/pic(*)-big.jpg"_qs;
        auto at = [&](const QString& value) { return QString(p).replace(u"(*)"_qs, value); };
        // Width 2 pads 8 and 9 to "08" and "09". 10 already has two digits and stays as it is.
        QTest::newRow("8 to 10, two digits") << p << false << u"8"_qs << u"10"_qs << 2
                                             << QStringList{at(u"08"_qs), at(u"09"_qs), at(u"10"_qs)} << false;
        QTest::newRow("no padding") << p << false << u"9"_qs << u"10"_qs << 0 << QStringList{at(u"9"_qs), at(u"10"_qs)}
                                    << false;
        // From past To gives an empty list. It is not flagged as too many.
        QTest::newRow("From past To") << p << false << u"3"_qs << u"2"_qs << 1 << QStringList() << false;
        // A From that is not a number gives an empty list.
        QTest::newRow("From not a number") << p << false << QString() << u"2"_qs << 1 << QStringList() << false;
        // A pattern with no "(*)" gives an empty list rather than repeating the URL.
        QTest::newRow("no placeholder") << u"http://h/pic.jpg"_qs << false << u"1"_qs << u"3"_qs << 1 << QStringList()
                                        << false;
        // Only the first "(*)" is replaced. The second stays in each URL as it was typed.
        QTest::newRow("first placeholder only") << u"http://h/(*)/(*)"_qs << false << u"1"_qs << u"2"_qs << 1
                                                << QStringList{u"http://h/1/(*)"_qs, u"http://h/2/(*)"_qs} << false;
        QTest::newRow("letters a to c") << p << true << u"a"_qs << u"c"_qs << 0
                                        << QStringList{at(u"a"_qs), at(u"b"_qs), at(u"c"_qs)} << false;
        QTest::newRow("letters X to Z") << p << true << u"X"_qs << u"Z"_qs << 0
                                        << QStringList{at(u"X"_qs), at(u"Y"_qs), at(u"Z"_qs)} << false;
        // Mixing a lower-case From with an upper-case To is refused.
        QTest::newRow("lower to upper") << p << true << u"a"_qs << u"C"_qs << 0 << QStringList() << false;
        QTest::newRow("not letters") << p << true << u"1"_qs << u"3"_qs << 0 << QStringList() << false;
        // A From of more than one character is refused in letter mode.
        QTest::newRow("two characters") << p << true << u"ab"_qs << u"c"_qs << 0 << QStringList() << false;
        // 1 to 10000 is exactly 10000 URLs, the most allowed. The list is too long for the table,
        // so the test body checks its size and last entry instead.
        QTest::newRow("10000 is allowed") << p << false << u"1"_qs << u"10000"_qs << 0 << QStringList() << false;
        // 0 to 10000 is 10001 URLs. That is one past the limit, so the result is flagged and the
        // list is left empty.
        QTest::newRow("10001 is refused") << p << false << u"0"_qs << u"10000"_qs << 0 << QStringList() << true;
        // 0 to 999999999 is a billion URLs, which is refused the same way as the row above.
        QTest::newRow("the whole int range") << p << false << u"0"_qs << u"999999999"_qs << 9 << QStringList() << true;
    }
    void BatchSeries() {
        QFETCH(QString, pattern);
        QFETCH(bool, letters);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(int, width);
        QFETCH(QStringList, urls);
        QFETCH(bool, tooMany);
        // BatchUrls is tested on its own here, without the dialog that shows its preview.
        BatchPreview preview = BatchUrls(pattern, BatchRange{letters, from, to, width});
        QCOMPARE(preview.m_bTooMany, tooMany);
        // This row's list is empty in the table, so it is checked by count and last entry instead.
        if (QByteArray(QTest::currentDataTag()) == "10000 is allowed") {
            QCOMPARE(preview.m_listUrls.size(), 10000);
            QCOMPARE(preview.m_listUrls.last(), u"http://h/pic10000-big.jpg"_qs);
        } else {
            QCOMPARE(preview.m_listUrls, urls);
        }
    }

    void BatchDialogPreviewsRefusesTooManyAndCreatesTheSeries() {
        UiFixture f;
        f.m_frame.Create(true);
        const QString folder = ToQString(PathToUtf16(f.m_temp.Path() / "series"));
        bool checked = false;
        WhenModal<CCreateBatchTaskDlg>([&](CCreateBatchTaskDlg* dialog) {
            // Opens in number mode, the letters disabled.
            QVERIFY(dialog->NumberMode()->isChecked());
            QVERIFY(!dialog->LetterFrom()->isEnabled() && !dialog->LetterTo()->isEnabled());
            dialog->PatternEdit()->setText(u"http://127.0.0.1/img(*).png"_qs);
            dialog->NumberFrom()->setText(u"1"_qs);
            // 1 to 20000 is over the limit. The dialog shows the message, clears the preview and
            // refuses accept().
            dialog->NumberTo()->setText(u"20000"_qs);
            QVERIFY(dialog->IsTooManyShown());
            QVERIFY(dialog->PreviewText().isEmpty());
            dialog->accept();
            QVERIFY(dialog->isVisible());  // refused, with the message
            // Switching to letter mode enables the letter fields and disables the number fields.
            // The preview is then computed from x to z alone.
            dialog->LetterMode()->setChecked(true);
            QVERIFY(dialog->LetterFrom()->isEnabled() && !dialog->NumberFrom()->isEnabled());
            dialog->LetterFrom()->setText(u"x"_qs);
            dialog->LetterTo()->setText(u"z"_qs);
            QVERIFY(!dialog->IsTooManyShown());
            QCOMPARE(Lines(dialog->PreviewText()),
                     (QStringList{u"http://127.0.0.1/imgx.png"_qs, u"http://127.0.0.1/imgy.png"_qs,
                                  u"http://127.0.0.1/imgz.png"_qs}));
            // The folder does not exist yet. Confirming the dialog must create it.
            dialog->findChild<SaveFolderEdit*>()->Edit()->setText(folder);
            checked = true;
            dialog->accept();
        });
        // Returns true only after the series has been created.
        QVERIFY(f.m_frame.ShowBatchDialog());
        QVERIFY(checked);
        std::list<CTask*> tasks = f.m_tasks.GetAllTasks();
        // x, y and z give three tasks.
        QCOMPARE(tasks.size(), size_t{3});
        for (CTask* task : tasks) {
            auto* url = static_cast<CUrlTask*>(task);
            QCOMPARE(ToQString(url->m_createParameter.m_strSaveFolder), folder);
            // Each task gets 5 connections, though this dialog never sets a count.
            QCOMPARE(url->m_createParameter.m_nConnections, 5);
            QVERIFY(task->IsRunning());
        }
        // The tasks are kept in series order, so the last one is z.
        QCOMPARE(ToQString(static_cast<CUrlTask*>(tasks.back())->m_createParameter.m_strUrl),
                 u"http://127.0.0.1/imgz.png"_qs);
        QVERIFY(QDir(folder).exists());
        // The chosen folder becomes the default save folder in the options.
        QCOMPARE(ToQString(f.m_option.m_strDefaultSaveFolder), folder);
    }

    // --- torrent dialog ---

    void TorrentDialogProposesTheNameWithoutExtensionForOneFile_data() {
        // The files column picks the file list. 1 is one file, 2 is two files, and -1 is one file
        // plus a padding entry.
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("files");
        QTest::addColumn<QString>("proposed");
        QTest::newRow("one file") << u"movie.2024.mkv"_qs << 1 << u"movie.2024"_qs;
        // With a padding entry beside the file, the extension is kept.
        QTest::newRow("a file and padding keep it") << u"movie.mkv"_qs << -1 << u"movie.mkv"_qs;
        QTest::newRow("two files keep it") << u"album.v2"_qs << 2 << u"album.v2"_qs;
        // A name that is all extension is kept whole rather than cut down to nothing.
        QTest::newRow("all extension") << u".hidden"_qs << 1 << u".hidden"_qs;
        // The extension is dropped first, then each "/" becomes "_": "../../etc/x.conf" gives
        // "../../etc/x", which gives ".._.._etc_x".
        QTest::newRow("a path from the file") << u"../../etc/x.conf"_qs << 1 << u".._.._etc_x"_qs;
        // With two files there is no extension to drop, and ".." becomes "_".
        QTest::newRow("dot dot") << u".."_qs << 2 << u"_"_qs;
    }
    void TorrentDialogProposesTheNameWithoutExtensionForOneFile() {
        QFETCH(QString, name);
        QFETCH(int, files);
        QFETCH(QString, proposed);
        UiFixture f;
        // Every row starts from a single 10-byte file named "a".
        std::vector<std::pair<std::u16string, int64_t>> list{{u"a", 10}};
        if (files == 2) list.push_back({u"b", 20});
        if (files == -1) list.push_back({u".pad/_____padding_file_0_", 6});  // two entries, one real file
        QString path = AddTorrent(f, "t.torrent", U16(name), list);
        // The dialog is built directly from the fixture's engine, with no main window. The name is
        // read straight after construction.
        CCreateBTTaskDlg dialog(f.m_texts, f.m_engine, path, u"/tmp"_qs);
        QCOMPARE(dialog.Name(), proposed);
    }

    void TorrentDialogHidesPaddingFilesAndKeepsIndexes() {
        UiFixture f;
        f.m_frame.Create(true);
        // Five entries, of which the entries at indexes 1 and 3 are padding.
        QString path = AddTorrent(f, "album.torrent", u"album",
                                  {{u"album/01.flac", 3000000},
                                   {u"album/.pad/_____padding_file_0_", 1000},
                                   {u"album/02.flac", 2000000},
                                   {u"album/.pad/_____padding_file_1_", 500},
                                   {u"album/cover.jpg", 100}});
        const QString folder = ToQString(PathToUtf16(f.m_temp.Path() / "music"));
        bool checked = false;
        WhenModal<CCreateBTTaskDlg>([&](CCreateBTTaskDlg* dialog) {
            TorrentFileList& list = dialog->FileList();
            // The two padding entries are hidden, which leaves three rows.
            QCOMPARE(list.topLevelItemCount(), 3);
            // IndexOfRow maps a row to its torrent index. Rows 0, 1 and 2 give 0, 2 and 4,
            // skipping the padding at 1 and 3.
            QCOMPARE(list.IndexOfRow(0), 0);
            QCOMPARE(list.IndexOfRow(1), 2);
            QCOMPARE(list.IndexOfRow(2), 4);
            QCOMPARE(list.topLevelItem(1)->text(0), u"album/02.flac"_qs);
            QCOMPARE(list.topLevelItem(1)->text(1), FormatSize(2000000));
            // Nothing is downloaded yet, so the progress column reads 0.00%.
            QCOMPARE(list.topLevelItem(1)->text(2), u"0.00%"_qs);
            // Selection() reports torrent indexes, not row numbers.
            QCOMPARE(dialog->Selection(), (std::set<int>{0, 2, 4}));  // every listed file starts checked
            QCOMPARE(dialog->Name(), u"album"_qs);
            // The size includes the padding: 3000000 + 1000 + 2000000 + 500 + 100 = 5001600.
            QCOMPARE(dialog->SizeText(), FormatSize(5001600));
            QVERIFY(!dialog->FreeSpaceText().isEmpty());
            // Select none and select all act only on the listed files, so all gives back {0, 2,
            // 4}.
            dialog->SelectNoneButton()->click();
            QVERIFY(dialog->Selection().empty());
            dialog->SelectAllButton()->click();
            QCOMPARE(dialog->Selection(), (std::set<int>{0, 2, 4}));
            // Row 2 is index 4, the cover. Unchecking it leaves {0, 2}.
            list.topLevelItem(2)->setCheckState(0, Qt::Unchecked);
            // The folder is still to be made: its drive's free space shows all the same.
            dialog->FolderEdit().Edit()->setText(folder);
            // The test emits folderChanged itself after setting the text, so the free-space label
            // is computed again for the new folder.
            emit dialog->FolderEdit().folderChanged(folder);
            QVERIFY(!dialog->FreeSpaceText().isEmpty());
            checked = true;
            dialog->accept();
        });
        QVERIFY(f.m_frame.ShowTorrentDialog(path));
        QVERIFY(checked);
        QCOMPARE(f.m_tasks.GetAllTasks().size(), size_t{1});
        auto* task = static_cast<CBittorrentTask*>(f.m_tasks.GetAllTasks().front());
        const BTTaskCreateParameter& p = task->m_createParameter;
        // The unchecked cover at index 4 is left out of the task's selection.
        QCOMPARE(p.m_setSelectedFiles, (std::set<int>{0, 2}));
        QCOMPARE(p.m_deqFileSizes, (std::deque<int64_t>{3000000, 1000, 2000000, 500, 100}));  // padding too
        QCOMPARE(ToQString(p.m_strName), u"album"_qs);
        QCOMPARE(ToQString(p.m_strSaveFolder), folder);
        // No extra trackers are set.
        QVERIFY(p.m_deqExtraTrackers.empty());
        QVERIFY(task->m_hTorrentInfo != nullptr);  // the dialog's handle, now the task's
        // The task uses its own copy in the torrent folder.
        const std::filesystem::path copy = f.m_folders.TorrentFolder() / "album.torrent";
        // The copy in the torrent folder keeps the chosen file's name, and the task's source
        // points at that copy.
        QCOMPARE(ToQString(p.m_strSource), ToQString(PathToUtf16(copy)));
        QCOMPARE(ReadWholeFile(copy), ReadWholeFile(Utf16ToPath(U16(path))));
        // Started, with the selection handed to the engine.
        QVERIFY(task->IsRunning());
        // The selection reaches the engine when the task starts.
        QCOMPARE(f.EngineTaskOf(task).m_setSelected, (std::set<int>{0, 2}));
        QCOMPARE(ToQString(f.m_option.m_strDefaultSaveFolder), folder);
        // The folder is created when the task is confirmed.
        QVERIFY(QDir(folder).exists());
    }

    void TorrentCopyReplacesAnOldOneAndFallsBackToTheChosenFile() {
        UiFixture f;
        f.m_frame.Create(true);
        // The torrent holds a single 1-byte file named x.iso.
        QString path = AddTorrent(f, "x.torrent", u"x.iso", {{u"x.iso", 1}});
        const std::filesystem::path copy = f.m_folders.TorrentFolder() / "x.torrent";
        // A different file of the same name already sits in the torrent folder. Creating the task
        // must overwrite it.
        WriteWholeFile(copy, "an older torrent of the same name", FileAccess::kShared);
        // Each call arranges for one coming torrent dialog to be confirmed. It must run before the
        // modal call that opens the dialog.
        auto confirm = [] { WhenModal<CCreateBTTaskDlg>([](CCreateBTTaskDlg* d) { d->accept(); }); };
        confirm();
        QVERIFY(f.m_frame.ShowTorrentDialog(path));
        QCOMPARE(ReadWholeFile(copy), ReadWholeFile(Utf16ToPath(U16(path))));
        // Chosen from the torrent folder itself: the file is its own copy
        // and must survive.
        const std::optional<std::string> before = ReadWholeFile(copy);
        // The engine fake finds torrents by path, so the copy's path needs the same entry before
        // it can be opened.
        f.m_engine.m_mapTorrents[PathToUtf16(copy)] = f.m_engine.m_mapTorrents[U16(path)];
        confirm();
        QVERIFY(f.m_frame.ShowTorrentDialog(ToQString(PathToUtf16(copy))));
        // Opening the copy itself leaves its bytes as they were, so it was neither emptied nor
        // removed by copying onto itself.
        QCOMPARE(ReadWholeFile(copy), before);
        QCOMPARE(static_cast<CBittorrentTask*>(f.m_tasks.GetAllTasks().back())->m_createParameter.m_strSource,
                 PathToUtf16(copy));
        // No torrent folder to copy into: the chosen path is used.
        std::filesystem::remove_all(f.m_folders.TorrentFolder());
        // A plain file where the folder was means nothing can be copied into it.
        WriteWholeFile(f.m_folders.TorrentFolder(), "a file where the folder was", FileAccess::kShared);
        confirm();
        QVERIFY(f.m_frame.ShowTorrentDialog(path));
        // With no copy possible, the task's source is the path the user chose.
        QCOMPARE(static_cast<CBittorrentTask*>(f.m_tasks.GetAllTasks().back())->m_createParameter.m_strSource,
                 U16(path));
    }

    void TorrentDialogRefusesANameThatLeavesTheFolder() {
        UiFixture f;
        // Two files mean the name is used as a folder, so a name that climbs out of the save
        // folder matters.
        QString path = AddTorrent(f, "t.torrent", u"t", {{u"t/a", 1}, {u"t/b", 2}});
        CCreateBTTaskDlg dialog(f.m_texts, f.m_engine, path, u"/tmp"_qs);
        dialog.show();
        // "../up", ".." and an empty name are each refused, and each puts the focus back on the
        // name field.
        for (const QString& name : {u"../up"_qs, u".."_qs, QString()}) {
            dialog.NameEdit()->setText(name);
            dialog.accept();
            QVERIFY2(dialog.isVisible(), qPrintable(name));
            QCOMPARE(dialog.focusWidget(), dialog.NameEdit());
        }
        // A blank inside the name is allowed.
        dialog.NameEdit()->setText(u"my files"_qs);
        dialog.accept();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    // The engine's own loader: while it answers nothing for a file (today
    // for every file, later for a damaged one) the dialog shows no files
    // and no size, and may still be confirmed.
    void TorrentDialogOverTheEngineShowsNothingForAFileItCannotRead() {
        UiFixture f;
        const std::filesystem::path path = f.m_temp.Path() / "damaged.torrent";
        // The file holds the start of a bencoded dictionary with nothing after it.
        WriteWholeFile(path, "d8:announce", FileAccess::kShared);
        // DefaultEngine is used instead of the fixture's fake, so no m_mapTorrents entry applies.
        CCreateBTTaskDlg dialog(f.m_texts, DefaultEngine(), ToQString(PathToUtf16(path)), u"/tmp"_qs);
        // Nothing was loaded, so the list, size, name, selection and file sizes below are all
        // empty.
        QVERIFY(!dialog.Contents().IsLoaded());
        QCOMPARE(dialog.FileList().topLevelItemCount(), 0);
        QCOMPARE(dialog.SizeText(), QString());
        QCOMPARE(dialog.Name(), QString());
        QVERIFY(dialog.Selection().empty());
        QVERIFY(dialog.Contents().FileSizes().empty());
        dialog.show();
        // The dialog can still be confirmed with nothing to show.
        dialog.accept();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    // --- magnet and links ---

    void MagnetDialogSetsOnlyTheLinkAndFolder() {
        UiFixture f;
        f.m_frame.Create(true);
        // The link's hash is a made-up run of hex digits. Only its magnet form matters.
        const QString link = u"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=x"_qs;
        const QString folder = ToQString(PathToUtf16(f.m_temp.Path() / "magnets"));
        WhenModal<CCreateMagnetTaskDlg>([&](CCreateMagnetTaskDlg* dialog) {
            // The dialog is filled in with the offer's URL.
            QCOMPARE(dialog->LinkEdit()->text(), link);
            dialog->FolderEdit().Edit()->setText(folder);
            dialog->accept();
        });
        UrlTaskCreateParameter offer;
        offer.m_strUrl = U16(link);
        offer.m_strReferer = u"http://page/";
        offer.m_strCookie = u"k=v";
        QVERIFY(f.m_frame.OnLinkOffer(offer));  // a magnet link opens the magnet dialog
        auto* task = static_cast<CUrlTask*>(f.m_tasks.GetAllTasks().front());
        UrlTaskCreateParameter expected;
        expected.m_strUrl = U16(link);
        expected.m_strSaveFolder = U16(folder);
        const UrlTaskCreateParameter& got = task->m_createParameter;
        QCOMPARE(got.m_strUrl, expected.m_strUrl);
        QCOMPARE(got.m_strSaveFolder, expected.m_strSaveFolder);
        // The offer's referer and cookie are dropped, and no file name is set.
        QVERIFY(got.m_strReferer.empty() && got.m_strCookie.empty() && got.m_strFileName.empty());
        // The magnet task gets the same 5 connections as the batch tasks.
        QCOMPARE(got.m_nConnections, 5);
        QVERIFY(task->IsRunning());

        // A magnet dialog with an empty link refuses accept() and stays open.
        CCreateMagnetTaskDlg empty(f.m_texts, QString(), u"/tmp"_qs);
        empty.show();
        empty.accept();
        QVERIFY(empty.isVisible());
    }

    void SeveralLinksOpenTheLinksDialog() {
        UiFixture f;
        f.m_frame.Create(true);
        const QString magnet = u"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"_qs;
        const QString folder = ToQString(PathToUtf16(f.m_temp.Path() / "links"));
        // The dialog holds two lists side by side, one of links and one of names, with one row per
        // link in each.
        WhenModal<CCreateURLBatchTaskDlg>([&](CCreateURLBatchTaskDlg* dialog) {
            QTreeWidget* links = dialog->LinkList();
            QTreeWidget* names = dialog->NameList();
            // The offer splits into seven lines on "\r\n" and "\n". The mailto line and the blank
            // line are dropped, which leaves five.
            QCOMPARE(links->topLevelItemCount(), 5);
            QCOMPARE(links->headerItem()->text(0), u"URL"_qs);
            // The URL column is 500 wide.
            QCOMPARE(links->columnWidth(0), 500);
            QStringList shown;
            for (int i = 0; i < names->topLevelItemCount(); ++i) shown << names->topLevelItem(i)->text(0);
            QCOMPARE(shown, (QStringList{u"a.zip"_qs, u"unknown"_qs, magnet.mid(magnet.lastIndexOf(u'/') + 1),
                                         u"x.zip"_qs, u"c.iso"_qs}));
            // One link, two rows: unchecking its name unchecks the link.
            names->topLevelItem(4)->setCheckState(0, Qt::Unchecked);
            QCOMPARE(links->topLevelItem(4)->checkState(0), Qt::Unchecked);
            dialog->findChild<SaveFolderEdit*>()->Edit()->setText(folder);
            dialog->accept();
        });
        UrlTaskCreateParameter offer;
        offer.m_strUrl = U16(u"http://h/a.zip\r\nmailto:x@y\r\n\r\n  http://h/dir/  \n"_qs + magnet +
                             u"\nhttp://other/x.zip\nhttp://h/c.iso"_qs);
        offer.m_strReferer = u"http://h/page.html";
        offer.m_strCookie = u"k=v";
        offer.m_strPostData = "q=1";
        offer.m_nMethod = 1;
        QVERIFY(f.m_frame.OnLinkOffer(offer));
        std::vector<CUrlTask*> tasks;
        for (CTask* task : f.m_tasks.GetAllTasks()) tasks.push_back(static_cast<CUrlTask*>(task));
        // Four tasks, in offer order: a.zip, dir/, the magnet link and x.zip.
        QCOMPARE(tasks.size(), size_t{4});
        QCOMPARE(ToQString(tasks[0]->m_createParameter.m_strUrl), u"http://h/a.zip"_qs);
        QCOMPARE(ToQString(tasks[1]->m_createParameter.m_strUrl), u"http://h/dir/"_qs);
        QCOMPARE(ToQString(tasks[3]->m_createParameter.m_strUrl), u"http://other/x.zip"_qs);
        // Index 2 is the magnet link, which is checked on its own below.
        for (CUrlTask* task : {tasks[0], tasks[1], tasks[3]}) {
            QCOMPARE(ToQString(task->m_createParameter.m_strReferer), u"http://h/page.html"_qs);
            QCOMPARE(task->m_createParameter.m_strPostData, std::string("q=1"));
            QCOMPARE(task->m_createParameter.m_nMethod, 1);
            QCOMPARE(ToQString(task->m_createParameter.m_strSaveFolder), folder);
        }
        // The page's cookies go only to the page's own server.
        QCOMPARE(ToQString(tasks[0]->m_createParameter.m_strCookie), u"k=v"_qs);
        // dir/ is on the same host h as the page, so it keeps the cookie.
        QCOMPARE(ToQString(tasks[1]->m_createParameter.m_strCookie), u"k=v"_qs);
        // other is a different host, so it gets no cookie.
        QVERIFY(tasks[3]->m_createParameter.m_strCookie.empty());
        // The magnet link goes without the page's request.
        const UrlTaskCreateParameter& m = tasks[2]->m_createParameter;
        QCOMPARE(ToQString(m.m_strUrl), magnet);
        QVERIFY(m.m_strReferer.empty() && m.m_strCookie.empty() && m.m_strPostData.empty());
        // Method 0 rather than the offer's 1.
        QCOMPARE(m.m_nMethod, 0);
    }

    // --- properties mode ---

    void PropertiesShowUrlAndMagnetTasksReadOnly() {
        UiFixture f;
        f.m_frame.Create(true);
        CUrlTask* url = f.AddRunning(u"a.iso");
        // With a user name set, the properties dialog is expected to show the login box checked,
        // though disabled.
        url->m_createParameter.m_strFileName = u"renamed.iso";
        url->m_createParameter.m_strUserName = u"me";
        // An upper-case "MAGNET:" still opens the magnet dialog for properties, as the second
        // handler shows.
        CUrlTask* magnet = f.m_tasks.AddUrlTask(UrlParameter(u"MAGNET:?xt=urn:btih:00"));
        int shown = 0;
        WhenModal<CCreateTaskDlg>([&](CCreateTaskDlg* dialog) {
            QCOMPARE(dialog->windowTitle(), u"Properties"_qs);
            // Every line edit must be read-only.
            for (QLineEdit* edit : dialog->findChildren<QLineEdit*>()) QVERIFY(edit->isReadOnly());
            QVERIFY(dialog->ConnectionsEdit()->isReadOnly());
            QVERIFY(!dialog->findChild<QCheckBox*>()->isEnabled());
            QVERIFY(dialog->findChild<QCheckBox*>()->isChecked());
            bool browseDisabled = false;
            for (QPushButton* button : dialog->findChildren<QPushButton*>())
                if (button->text() == u"..."_qs) browseDisabled = !button->isEnabled();
            QVERIFY(browseDisabled);
            QCOMPARE(dialog->UrlEdit()->text(), u"http://127.0.0.1/a.iso"_qs);
            ++shown;
            dialog->reject();
        });
        f.Select({url});
        f.m_frame.ShowSelectedProperties();
        WhenModal<CCreateMagnetTaskDlg>([&](CCreateMagnetTaskDlg* dialog) {
            QCOMPARE(dialog->windowTitle(), u"Properties"_qs);
            QVERIFY(dialog->LinkEdit()->isReadOnly());
            QVERIFY(dialog->FolderEdit().Edit()->isReadOnly());
            QVERIFY(!dialog->FolderEdit().BrowseButton()->isEnabled());
            ++shown;
            // Accepting in properties mode must not create a task.
            dialog->accept();
        });
        f.Select({magnet});
        f.m_frame.ShowSelectedProperties();
        QCOMPARE(shown, 2);
        QCOMPARE(f.m_tasks.GetAllTasks().size(), size_t{2});  // nothing was created
    }

    void PropertiesOfATorrentTaskChangeOnlyItsSelection() {
        UiFixture f;
        f.m_frame.Create(true);
        QString path = AddTorrent(f, "t.torrent", u"t",
                                  {{u"t/a", 1000}, {u"t/_____padding_file_", 24}, {u"t/b", 2000}, {u"t/c", 0}});
        BTTaskCreateParameter parameter;
        parameter.m_strSource = U16(path);
        parameter.m_strSaveFolder = PathToUtf16(f.m_temp.Path() / "dl");
        parameter.m_strName = u"t";
        parameter.m_setSelectedFiles = {0, 2};
        parameter.m_deqFileSizes = {1000, 24, 2000, 0};
        // The task is added with no torrent handle. The file list comes from the engine fake
        // through the source path.
        CBittorrentTask* task = f.m_tasks.AddBittorrentTask(parameter, nullptr);
        // 250 of 1000 bytes is 25.00%, and 2000 of 2000 is 100.00%.
        task->m_downloadInfo.m_deqFileDownloaded = {250, 0, 2000, 0};

        // Arranges the handler first, then selects the task and opens its properties, which blocks
        // until the handler closes the dialog.
        auto open = [&](std::function<void(CCreateBTTaskDlg*)> act) {
            WhenModal<CCreateBTTaskDlg>(act);
            f.Select({task});
            f.m_frame.ShowSelectedProperties();
        };
        open([&](CCreateBTTaskDlg* dialog) {
            QCOMPARE(dialog->windowTitle(), u"Properties"_qs);
            QVERIFY(dialog->NameEdit()->isReadOnly());
            QCOMPARE(dialog->Name(), u"t"_qs);
            QVERIFY(dialog->FolderEdit().Edit()->isReadOnly());
            QVERIFY(!dialog->FolderEdit().BrowseButton()->isEnabled());
            TorrentFileList& list = dialog->FileList();
            QCOMPARE(dialog->Selection(), (std::set<int>{0, 2}));
            // Rows skip padding index 1, so rows 0, 1 and 2 are indexes 0, 2 and 3.
            QCOMPARE(list.topLevelItem(0)->text(2), u"25.00%"_qs);
            QCOMPARE(list.topLevelItem(1)->text(2), u"100.00%"_qs);
            QCOMPARE(list.topLevelItem(2)->text(2), u"100.00%"_qs);  // a file of no bytes
            // Unchecking every file and accepting must leave the selection as it was.
            list.SetAllChecked(false);
            dialog->accept();  // nothing chosen: nothing changes
        });
        QCOMPARE(task->m_createParameter.m_setSelectedFiles, (std::set<int>{0, 2}));
        // Saves and flushes, then deletes the task file. Its return then proves the change below
        // was saved.
        f.m_tasks.Save();
        f.m_tasks.FileWriter().Flush();
        std::filesystem::remove(f.m_folders.TaskFile());
        open([&](CCreateBTTaskDlg* dialog) {
            // Row 0 (index 0) is unchecked and row 2 (index 3) is checked. Row 1 (index 2) stays
            // checked, which gives {2, 3}.
            dialog->FileList().topLevelItem(0)->setCheckState(0, Qt::Unchecked);
            dialog->FileList().topLevelItem(2)->setCheckState(0, Qt::Checked);
            dialog->accept();
        });
        QCOMPARE(task->m_createParameter.m_setSelectedFiles, (std::set<int>{2, 3}));
        // Only the selection changes; the name stays "t".
        QCOMPARE(task->m_createParameter.m_strName, std::u16string(u"t"));
        f.m_tasks.FileWriter().Flush();
        QVERIFY(std::filesystem::exists(f.m_folders.TaskFile()));  // saved after the change
        QCOMPARE(f.m_tasks.GetAllTasks().size(), size_t{1});
    }

    // --- texts ---

    void EveryDialogTextComesFromTheLanguageInUse() {
        UiFixture f;
        f.m_frame.Create(true);
        QString torrent = AddTorrent(f, "t.torrent", u"t", {{u"t/a", 1}, {u"t/b", 2}});
        // Index i in this list is what SelectLanguage takes.
        const QStringList languages = f.m_texts.GetLanguageNames();
        // The English keys are the full set that each language is checked against.
        const QStringList english = f.m_texts.KeysOf(u"English"_qs);
        for (int i = 0; i < languages.size(); ++i) {
            // Every shipped translation is complete.
            for (const QString& key : english)
                QVERIFY2(f.m_texts.KeysOf(languages[i]).contains(key), qPrintable(languages[i] + u' ' + key));
            // The dialogs are built after the switch, so each one takes its texts from language i.
            f.m_frame.SelectLanguage(i);
            std::vector<std::unique_ptr<QDialog>> dialogs;
            dialogs.emplace_back(new CCreateTaskDlg(f.m_texts, UrlTaskCreateParameter{}, u"/tmp"_qs));
            dialogs.emplace_back(new CCreateBTTaskDlg(f.m_texts, f.m_engine, torrent, u"/tmp"_qs));
            dialogs.emplace_back(new CCreateMagnetTaskDlg(f.m_texts, QString(), u"/tmp"_qs));
            dialogs.emplace_back(new CCreateBatchTaskDlg(f.m_texts, u"/tmp"_qs));
            // The links dialog gets a single URL.
            dialogs.emplace_back(new CCreateURLBatchTaskDlg(f.m_texts, {u"http://h/a"_qs}, u"/tmp"_qs));
            for (const auto& dialog : dialogs) {
                // Each dialog must yield more than three texts, none empty and none containing
                // "ID_".
                const QStringList texts = WindowTexts(dialog.get());
                QVERIFY(texts.size() > 3);
                for (const QString& text : texts) {
                    QVERIFY2(!text.isEmpty(), qPrintable(languages[i] + u' ' + dialog->objectName()));
                    QVERIFY2(!text.contains(u"ID_"_qs), qPrintable(text));
                }
            }
        }
    }
};

// QTEST_MAIN creates the QApplication and runs every private slot. The moc include is needed
// because the Q_OBJECT class lives in this .cpp.
QTEST_MAIN(CreateDialogsTest)
#include "create_dialogs_test.moc"
