// The main window's pure rules: captions, proposals and texts.
#include "FormLogic.h"

#include <QtTest>

#include <cmath>
#include <limits>

// Qt Test pairs a slot with its table by name: x_data() fills the rows and x() runs once for each.
// Rename both together, or QFETCH finds no data.
class TestFormLogic : public QObject {
    Q_OBJECT
private slots:
    void fileCaption_data();
    void fileCaption();
    void snapshotProposal_data();
    void snapshotProposal();
    void quickStillName_data();
    void quickStillName();
    void elapsedText_data();
    void elapsedText();
    void mediaInfo_data();
    void mediaInfo();
    void volumeText_data();
    void volumeText();
};

void TestFormLogic::fileCaption_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("caption");
    QTest::addRow("plain") << "/home/u/urlaub.avi"
                           << "Framelux (urlaub.avi)";
    // The caption takes what follows the last slash, extension included. Dots in folders play no
    // part, and a path ending in a slash leaves the brackets empty.
    QTest::addRow("dotted folder") << "/tmp/a.b/film"
                                   << "Framelux (film)";
    QTest::addRow("no separator") << "film.mp4"
                                  << "Framelux (film.mp4)";
    QTest::addRow("trailing separator") << "/tmp/dir/"
                                        << "Framelux ()";
}

void TestFormLogic::fileCaption() {
    QFETCH(QString, path);
    QFETCH(QString, caption);
    QCOMPARE(FileCaption(path), caption);
}

void TestFormLogic::snapshotProposal_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("proposal");
    QTest::addRow("extension") << "/v/urlaub.mpg"
                               << "/v/urlaub.jpg";
    // Only the part after the last dot of the file name is replaced, so "clip.final.avi" keeps
    // "final". A dot in a folder name does not count as the start of an extension.
    QTest::addRow("two dots") << "/v/clip.final.avi"
                              << "/v/clip.final.jpg";
    QTest::addRow("no dot") << "/v/clip"
                            << "/v/clip.jpg";
    QTest::addRow("dot only in folder") << "/home/u/my.films/clip"
                                        << "/home/u/my.films/clip.jpg";
    const QString longExtension = QString(300, QLatin1Char('x'));
    QTest::addRow("extension longer than 255") << "/v/clip." + longExtension << "/v/clip.jpg";
    // Swapping the extension would propose the film's own path here, so " (still)" is put before
    // it. The comparison ignores case: "Clip.JPG" would become "Clip.jpg" and is marked too, while
    // "clip.jpeg" gives a different name and needs no mark.
    QTest::addRow("film named like its still") << "/v/clip.jpg"
                                               << "/v/clip (still).jpg";
    QTest::addRow("film named like its still, other case") << "/v/Clip.JPG"
                                                           << "/v/Clip (still).jpg";
    QTest::addRow("film named like its still, no folder") << "clip.jpg"
                                                          << "clip (still).jpg";
    QTest::addRow("jpeg film") << "/v/clip.jpeg"
                               << "/v/clip.jpg";
}

void TestFormLogic::snapshotProposal() {
    QFETCH(QString, path);
    QFETCH(QString, proposal);
    QCOMPARE(SnapshotProposal(path), proposal);
}

void TestFormLogic::quickStillName_data() {
    QTest::addColumn<QString>("film");
    // The table checks the exact type of each value at run time, which is why the rows wrap their
    // numbers in qint64; a bare int would not match this column.
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<int>("attempt");
    QTest::addColumn<QString>("name");
    QTest::addRow("first") << "/films/clip.mp4" << qint64(83'440) << 1
                           << "/stills/clip 0-01-23.440.jpg";
    // 83'440 ms is 1 minute, 23 seconds and 440 ms, hence "0-01-23.440". The first attempt carries
    // no number; from the second on, the attempt follows in brackets.
    QTest::addRow("taken once") << "/films/clip.mp4" << qint64(83'440) << 2
                                << "/stills/clip 0-01-23.440 (2).jpg";
    // 3'723'004 ms splits into 1 h, 2 min, 3 s and 4 ms. Minutes and seconds are padded to two
    // digits and milliseconds to three, but hours are not padded.
    QTest::addRow("hours, dots in the name") << "/films/my.holiday.mkv" << qint64(3'723'004) << 1
                                             << "/stills/my.holiday 1-02-03.004.jpg";
    QTest::addRow("no extension") << "/films/raw" << qint64(0) << 1
                                  << "/stills/raw 0-00-00.000.jpg";
}

void TestFormLogic::quickStillName() {
    QFETCH(QString, film);
    QFETCH(qint64, ms);
    QFETCH(int, attempt);
    QFETCH(QString, name);
    QCOMPARE(QuickStillName(QStringLiteral("/stills"), film, ms, attempt), name);
}

void TestFormLogic::elapsedText_data() {
    QTest::addColumn<qint64>("ticks");
    QTest::addColumn<QString>("text");
    QTest::addRow("zero") << qint64(0) << "0:00:00";
    // There are 10'000'000 ticks to a second, so this is 59.9 s, and the fraction is dropped, not
    // rounded up to a minute.
    QTest::addRow("59.9 s truncates") << qint64(599'000'000) << "0:00:59";
    // The cast comes before the multiplication because the product, 37'250'000'000, does not fit
    // in a 32-bit int.
    QTest::addRow("3725 s") << qint64(3725) * 10'000'000 << "1:02:05";
    QTest::addRow("10 hours") << qint64(36000) * 10'000'000 << "10:00:00";
    // Hours grow past two digits and do not wrap into days.
    QTest::addRow("100 hours") << qint64(360000) * 10'000'000 << "100:00:00";
}

void TestFormLogic::elapsedText() {
    QFETCH(qint64, ticks);
    QFETCH(QString, text);
    QCOMPARE(ElapsedText(ticks), text);
}

void TestFormLogic::mediaInfo_data() {
    QTest::addColumn<double>("frameTime");
    QTest::addColumn<QChar>("separator");
    QTest::addColumn<QString>("text");
    QTest::addRow("25 fps") << 0.04 << QChar('.') << "720x576 0 25.00 fps";
    QTest::addRow("25 fps, comma") << 0.04 << QChar(',') << "720x576 0 25,00 fps";
    QTest::addRow("zero frame time") << 0.0 << QChar('.') << "720x576 0 0.00 fps";
    QTest::addRow("NaN frame time")
        << std::numeric_limits<double>::quiet_NaN() << QChar('.') << "720x576 0 0.00 fps";
    // One divided by the smallest positive double overflows to infinity. Like zero and NaN, it has
    // to end as 0.00 and not reach the text.
    QTest::addRow("overflowing rate")
        << std::numeric_limits<double>::denorm_min() << QChar('.') << "720x576 0 0.00 fps";
    // 30000 / 1001 is 29.97003, shown with two decimals.
    QTest::addRow("NTSC") << 1001.0 / 30000.0 << QChar('.') << "720x576 0 29.97 fps";
}

void TestFormLogic::mediaInfo() {
    QFETCH(double, frameTime);
    QFETCH(QChar, separator);
    QFETCH(QString, text);
    QCOMPARE(MediaInfoText(720, 576, 0, FrameRate(frameTime), separator), text);
}

void TestFormLogic::volumeText_data() {
    QTest::addColumn<int>("volume");
    QTest::addColumn<int>("reference");
    QTest::addColumn<QString>("text");
    QTest::addRow("zero") << 0 << 10000 << "Lautstärke: 0%";
    QTest::addRow("full") << 10000 << 10000 << "Lautstärke: 100%";
    QTest::addRow("tenth") << 1000 << 10000 << "Lautstärke: 10%";
    // 5 of 995 is 0.5025 percent, just above the tie, so it rounds to 1. An exact tie goes to the
    // even neighbour instead: 2.5 gives 2 and 3.5 gives 4.
    QTest::addRow("5 of 995 just over a half") << 5 << 995 << "Lautstärke: 1%";
    QTest::addRow("1089 of 995") << 1089 << 995 << "Lautstärke: 109%";
    QTest::addRow("half goes down to even") << 1 << 40 << "Lautstärke: 2%"; // 2.5
    QTest::addRow("half goes up to even") << 7 << 200 << "Lautstärke: 4%";  // 3.5
    // -94 of 995 is -9.45 percent and rounds to -9: values below zero are not clamped, and neither
    // are those above 100.
    QTest::addRow("negative") << -94 << 995 << "Lautstärke: -9%";
    // A reference of 0 would mean dividing by zero, so a dash replaces the number and the percent
    // sign.
    QTest::addRow("no reference") << 500 << 0 << "Lautstärke: -";
}

void TestFormLogic::volumeText() {
    QFETCH(int, volume);
    QFETCH(int, reference);
    QFETCH(QString, text);
    QCOMPARE(VolumeText(volume, reference), text);
}

// The functions under test work on strings and numbers, so a QCoreApplication is enough and no
// display is needed.
QTEST_GUILESS_MAIN(TestFormLogic)
#include "tst_formlogic.moc"
