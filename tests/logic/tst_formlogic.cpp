// The main window's pure rules: captions, proposals, texts and the fit arithmetic.
#include "FormLogic.h"

#include <QtTest>

#include <cmath>
#include <limits>

class TestFormLogic : public QObject {
    Q_OBJECT
private slots:
    void fileCaption_data();
    void fileCaption();
    void snapshotProposal_data();
    void snapshotProposal();
    void elapsedText_data();
    void elapsedText();
    void mediaInfo_data();
    void mediaInfo();
    void volumeText_data();
    void volumeText();
    void mulDiv_data();
    void mulDiv();
    void fitVideoRect_data();
    void fitVideoRect();
};

void TestFormLogic::fileCaption_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("caption");
    QTest::addRow("plain") << "/home/u/urlaub.avi"
                           << "Framelux (urlaub.avi)";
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
    QTest::addRow("two dots") << "/v/clip.final.avi"
                              << "/v/clip.final.jpg";
    QTest::addRow("no dot") << "/v/clip"
                            << "/v/clip.jpg";
    QTest::addRow("dot only in folder") << "/home/u/my.films/clip"
                                        << "/home/u/my.films/clip.jpg";
    const QString longExtension = QString(300, QLatin1Char('x'));
    QTest::addRow("extension longer than 255") << "/v/clip." + longExtension << "/v/clip.jpg";
}

void TestFormLogic::snapshotProposal() {
    QFETCH(QString, path);
    QFETCH(QString, proposal);
    QCOMPARE(SnapshotProposal(path), proposal);
}

void TestFormLogic::elapsedText_data() {
    QTest::addColumn<qint64>("ticks");
    QTest::addColumn<QString>("text");
    QTest::addRow("zero") << qint64(0) << "0:00:00";
    QTest::addRow("59.9 s truncates") << qint64(599'000'000) << "0:00:59";
    QTest::addRow("3725 s") << qint64(3725) * 10'000'000 << "1:02:05";
    QTest::addRow("10 hours") << qint64(36000) * 10'000'000 << "10:00:00";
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
    QTest::addRow("overflowing rate")
        << std::numeric_limits<double>::denorm_min() << QChar('.') << "720x576 0 0.00 fps";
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
    QTest::addRow("5 of 995 just over a half") << 5 << 995 << "Lautstärke: 1%";
    QTest::addRow("1089 of 995") << 1089 << 995 << "Lautstärke: 109%";
    QTest::addRow("half goes down to even") << 1 << 40 << "Lautstärke: 2%"; // 2.5
    QTest::addRow("half goes up to even") << 7 << 200 << "Lautstärke: 4%";  // 3.5
    QTest::addRow("negative") << -94 << 995 << "Lautstärke: -9%";
    QTest::addRow("no reference") << 500 << 0 << "Lautstärke: -";
}

void TestFormLogic::volumeText() {
    QFETCH(int, volume);
    QFETCH(int, reference);
    QFETCH(QString, text);
    QCOMPARE(VolumeText(volume, reference), text);
}

void TestFormLogic::mulDiv_data() {
    QTest::addColumn<int>("a");
    QTest::addColumn<int>("b");
    QTest::addColumn<int>("c");
    QTest::addColumn<int>("result");
    QTest::addRow("exact") << 100 << 320 << 240 << 133;
    QTest::addRow("half rounds away from zero") << 1 << 5 << 2 << 3;
    QTest::addRow("negative half") << -1 << 5 << 2 << -3;
    QTest::addRow("64-bit intermediate") << 100000 << 100000 << 100000 << 100000;
    QTest::addRow("divisor zero") << 5 << 5 << 0 << -1;
    QTest::addRow("overflow") << std::numeric_limits<int>::max() << 2 << 1 << -1;
}

void TestFormLogic::mulDiv() {
    QFETCH(int, a);
    QFETCH(int, b);
    QFETCH(int, c);
    QFETCH(int, result);
    QCOMPARE(MulDiv(a, b, c), result);
}

void TestFormLogic::fitVideoRect_data() {
    QTest::addColumn<QRect>("container");
    QTest::addColumn<QRect>("content");
    QTest::addColumn<QRect>("fit");
    QTest::addRow("narrower content: pillarbox")
        << QRect(0, 0, 400, 240) << QRect(0, 0, 320, 240) << QRect(40, 0, 320, 240);
    QTest::addRow("wider content: letterbox")
        << QRect(0, 0, 320, 320) << QRect(0, 0, 320, 240) << QRect(0, 40, 320, 240);
    QTest::addRow("same proportions")
        << QRect(0, 0, 640, 480) << QRect(0, 0, 320, 240) << QRect(0, 0, 640, 480);
    QTest::addRow("offset container")
        << QRect(10, 20, 400, 240) << QRect(0, 0, 320, 240) << QRect(50, 20, 320, 240);
    // Both divisions by zero give -1: the first case, a width of -1.
    QTest::addRow("empty content")
        << QRect(0, 0, 368, 260) << QRect(0, 0, 0, 0) << QRect(184, 0, -1, 260);
}

void TestFormLogic::fitVideoRect() {
    QFETCH(QRect, container);
    QFETCH(QRect, content);
    QFETCH(QRect, fit);
    QCOMPARE(FitVideoRect(container, content), fit);
}

QTEST_GUILESS_MAIN(TestFormLogic)
#include "tst_formlogic.moc"
