// The list's number formats, edge cases in one table.
#include <QTest>

#include "ui/task_formats.h"

using namespace pellago;

// Each helper is called while the table is built, so the test function only compares the prepared
// strings.
class TaskFormatsTest : public QObject {
    Q_OBJECT
private slots:
    void Formats_data() {
        QTest::addColumn<QString>("got");
        QTest::addColumn<QString>("expected");
        // size
        QTest::newRow("unknown size") << FormatSize(-1) << u"-1 B"_qs;
        // Below 1024 a size is printed as plain bytes with no decimals.
        QTest::newRow("512 bytes") << FormatSize(512) << u"512 B"_qs;
        QTest::newRow("1023 bytes") << FormatSize(1023) << u"1023 B"_qs;
        QTest::newRow("1 K") << FormatSize(1024) << u"1.00 K"_qs;
        // 1048575 bytes is 1023.999 K, which rounds to 1024.00 K at two decimals rather than
        // moving up to M.
        QTest::newRow("just below 1 M") << FormatSize(1048575) << u"1024.00 K"_qs;
        QTest::newRow("1.5 M") << FormatSize(1572864) << u"1.50 M"_qs;
        QTest::newRow("1 G") << FormatSize(1073741824) << u"1.00 G"_qs;
        // G is the largest unit, so 5 T reads as 5120.00 G.
        QTest::newRow("5 T in G") << FormatSize(5497558138880) << u"5120.00 G"_qs;
        // rate
        QTest::newRow("rate 0") << FormatRate(0) << u"0B/S"_qs;
        // Rates have no space before the unit and stop at K, so 1.5 M/s reads 1536.00K/S.
        QTest::newRow("rate 1023") << FormatRate(1023) << u"1023B/S"_qs;
        QTest::newRow("rate 1024") << FormatRate(1024) << u"1.00K/S"_qs;
        QTest::newRow("rate 1.5 M") << FormatRate(1572864) << u"1536.00K/S"_qs;
        // remaining time
        QTest::newRow("100 bytes at 1 B/s") << FormatRemaining(true, 1, 1100, 1000) << u"00:01:40"_qs;
        QTest::newRow("hours past two digits") << FormatRemaining(true, 1, 360000, 0) << u"100:00:00"_qs;
        // The division truncates: 10/3 gives 3 seconds, not 3.33.
        QTest::newRow("integer division") << FormatRemaining(true, 3, 10, 0) << u"00:00:03"_qs;
        QTest::newRow("not running") << FormatRemaining(false, 1, 1100, 1000) << QString();
        QTest::newRow("no rate") << FormatRemaining(true, 0, 1100, 1000) << QString();
        QTest::newRow("unknown size") << FormatRemaining(true, 10, -1, 1000) << QString();
        // When more is done than the size, the time is clamped to zero instead of going negative.
        QTest::newRow("more than the size") << FormatRemaining(true, 10, 100, 200) << u"00:00:00"_qs;
        // progress, as the bar's text
        auto bar = [](double value) { return value < 0 ? u"none"_qs : QString::asprintf("%.2f%%", value); };
        // The arguments are size, done and completed. The percentage is done over size, capped at
        // 100; it is negative when the size is unknown or zero, and the bar lambda shows that as
        // none.
        QTest::newRow("half") << bar(ProgressPercent(200, 100, false)) << u"50.00%"_qs;
        QTest::newRow("fraction") << bar(ProgressPercent(3, 1, false)) << u"33.33%"_qs;
        QTest::newRow("capped") << bar(ProgressPercent(100, 150, false)) << u"100.00%"_qs;
        QTest::newRow("unknown size, 512 done") << bar(ProgressPercent(-1, 512, false)) << u"none"_qs;
        QTest::newRow("zero size") << bar(ProgressPercent(0, 0, false)) << u"none"_qs;
        // A completed URL task shows a full bar even though its size was never known.
        QTest::newRow("completed URL, unknown size") << bar(ProgressPercent(-1, 512, true)) << u"100.00%"_qs;
    }
    void Formats() {
        QFETCH(QString, got);
        QFETCH(QString, expected);
        QCOMPARE(got, expected);
    }
};

QTEST_GUILESS_MAIN(TaskFormatsTest)
#include "task_formats_test.moc"
