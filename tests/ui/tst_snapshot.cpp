// The snapshot: the shown frame as a JPEG file at the film's decoded size.
#include "Films.h"
#include "FormHarness.h"

#include "FormLogic.h"
#include "SampleGrabber.h"

#include <QTemporaryDir>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

using fixtures::Film;
using fixtures::filmPath;

namespace {

struct JpegHeader {
    bool baseline = false;
    bool progressive = false;
    bool jfif = false;
    int width = 0;
    int height = 0;
    QList<int> sampling;  // h << 4 | v per component
    QList<int> lumaTable; // the first quantisation table, in zigzag order
};

// Reads the markers up to the first scan.
JpegHeader readHeader(const QByteArray& data) {
    JpegHeader header;
    const auto byte = [&](qsizetype i) {
        return static_cast<unsigned char>(data.at(i));
    };
    qsizetype i = 2;
    while (i + 4 <= data.size() && byte(i) == 0xFF) {
        const int marker = byte(i + 1);
        const int length = byte(i + 2) << 8 | byte(i + 3);
        const qsizetype body = i + 4;
        if (marker == 0xE0 && data.mid(body, 5) == QByteArray("JFIF\0", 5))
            header.jfif = true;
        if (marker == 0xDB && header.lumaTable.isEmpty() && (byte(body) & 0xF0) == 0) {
            for (int k = 0; k < 64; ++k)
                header.lumaTable << byte(body + 1 + k);
        }
        if (marker == 0xC0 || marker == 0xC2) {
            header.baseline = marker == 0xC0;
            header.progressive = marker == 0xC2;
            header.height = byte(body + 1) << 8 | byte(body + 2);
            header.width = byte(body + 3) << 8 | byte(body + 4);
            for (int c = 0; c < byte(body + 5); ++c)
                header.sampling << byte(body + 6 + 3 * c + 1);
        }
        if (marker == 0xDA)
            break;
        i = body + length - 2;
    }
    return header;
}

// libjpeg's standard luminance table scaled for quality 90, in zigzag order.
QList<int> lumaTableAtQuality90() {
    static const int natural[64] = {16,  11,  10,  16,  24, 40, 51,  61,  12,  12,  14,  19,  26,
                                    58,  60,  55,  14,  13, 16, 24,  40,  57,  69,  56,  14,  17,
                                    22,  29,  51,  87,  80, 62, 18,  22,  37,  56,  68,  109, 103,
                                    77,  24,  35,  55,  64, 81, 104, 113, 92,  49,  64,  78,  87,
                                    103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};
    static const int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    QList<int> table;
    for (int k = 0; k < 64; ++k)
        table << std::clamp((natural[zigzag[k]] * 20 + 50) / 100, 1, 255);
    return table;
}

double meanAbsoluteError(const QImage& a, const QImage& b) {
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    if (x.size() != y.size())
        return 255.0;
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col)
            sum += std::abs(qRed(p[col]) - qRed(q[col])) +
                   std::abs(qGreen(p[col]) - qGreen(q[col])) +
                   std::abs(qBlue(p[col]) - qBlue(q[col]));
    }
    return sum / (3.0 * x.width() * x.height());
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestSnapshot : public QObject {
    Q_OBJECT
private slots:
    void init() {
        tmpDir.emplace();
        QVERIFY(tmpDir->isValid());
        h.start();
    }
    void cleanup() {
        h.stop();
        tmpDir.reset();
    }

    void proposalAndDialogSettings();
    void savesBaselineJpegAtDecodedSize();
    void coloursAreNotSwapped_data();
    void coloursAreNotSwapped();
    void savesExactlyTheSteppedFrame();
    void cancelWritesNothingAndStaysPaused();
    void replacesExistingAndAddsExtension();
    void failedWriteKeepsOldFile();
    void unwritableTargetShowsNothing_data();
    void unwritableTargetShowsNothing();
    void noVideoWritesNothing();

private:
    QString snap(const QString& target);
    FormHarness h;
    // A fresh folder per test, so each sees only the files it wrote.
    std::optional<QTemporaryDir> tmpDir;
};

QString TestSnapshot::snap(const QString& target) {
    h.dialogAnswers.push_back(target);
    h.form->btnSave->click();
    return target;
}

void TestSnapshot::proposalAndDialogSettings() {
    const QString film = filmPath(Film::Red);
    h.open(film);
    std::optional<kit::TSaveDialog> seen;
    kit::TFileDialog::SetHook([&](const kit::TFileDialog& dialog) -> std::optional<QString> {
        seen.emplace(static_cast<const kit::TSaveDialog&>(dialog));
        return std::nullopt;
    });
    h.form->btnSave->click();
    QVERIFY(seen.has_value());
    QCOMPARE(seen->FileName, SnapshotProposal(film));
    QVERIFY(seen->FileName.endsWith(QStringLiteral(".jpg")));
    QCOMPARE(seen->DefaultExt, QStringLiteral("jpg"));
    QCOMPARE(seen->Filter, QStringLiteral("JPEG-Dateien|*.jpg;*.jpeg"));
    QCOMPARE(seen->FilterIndex, 1);
    QCOMPARE(seen->InitialDir, h.form->OpenDialog->InitialDir);
}

void TestSnapshot::savesBaselineJpegAtDecodedSize() {
    h.open(filmPath(Film::Odd321x241));
    h.form->SetZoom2Execute(nullptr);
    h.form->resize(900, 300);
    const QString target = snap(tmpDir->filePath("odd.jpg"));
    const JpegHeader header = readHeader(readAll(target));
    QVERIFY(header.baseline);
    QVERIFY(!header.progressive);
    QVERIFY(header.jfif);
    QCOMPARE(header.width, 321);
    QCOMPARE(header.height, 241);
    QCOMPARE(header.sampling, (QList<int>{0x22, 0x11, 0x11}));
    QCOMPARE(header.lumaTable, lumaTableAtQuality90());
    QVERIFY(h.errorBoxes.isEmpty());
}

void TestSnapshot::coloursAreNotSwapped_data() {
    QTest::addColumn<int>("film");
    QTest::addColumn<QColor>("colour");
    QTest::addRow("red") << int(Film::Red) << QColor(Qt::red);
    QTest::addRow("blue") << int(Film::Blue) << QColor(Qt::blue);
}

void TestSnapshot::coloursAreNotSwapped() {
    QFETCH(int, film);
    QFETCH(QColor, colour);
    h.open(filmPath(Film(film)));
    QVERIFY(h.waitForFrame());
    const QImage saved(snap(tmpDir->filePath("colour.jpg")));
    QVERIFY(!saved.isNull());
    const QColor centre = saved.pixelColor(saved.rect().center());
    QVERIFY2(qAbs(centre.red() - colour.red()) < 40 && qAbs(centre.blue() - colour.blue()) < 40 &&
                 centre.green() < 40,
             qPrintable(centre.name()));
}

void TestSnapshot::savesExactlyTheSteppedFrame() {
    h.open(filmPath(Film::FrameIndex));
    h.form->PauseExecute(nullptr);
    h.form->FilterGraph->setCurrentPosition(3.0);
    h.form->goForwardExecute(nullptr);
    QTRY_COMPARE(fixtures::frameIndexOf(h.form->VideoWindow->pictureWindow()->frame()), 77);
    QImage grabbed;
    QVERIFY(h.form->SampleGrabber->CopyCurrentFrame(grabbed));
    const QImage saved(snap(tmpDir->filePath("frame.jpg")));
    QCOMPARE(fixtures::frameIndexOf(saved.convertToFormat(QImage::Format_RGB32)), 77);
    QVERIFY(meanAbsoluteError(saved, grabbed) < 3.0);
    // The frame shown and the frame saved are the same.
    QCOMPARE(fixtures::frameIndexOf(grabbed), 77);
}

void TestSnapshot::cancelWritesNothingAndStaysPaused() {
    h.open(filmPath(Film::Red));
    h.dialogAnswers.push_back(QString());
    h.form->btnSave->click();
    QCOMPARE(h.dialogsShown.last(), kit::TFileDialog::Kind::Save);
    QCOMPARE(h.panel(0), QStringLiteral("Pause"));
    QCOMPARE(h.form->FilterGraph->state(), media::Paused);
    QVERIFY(QDir(tmpDir->path()).entryList(QDir::Files).isEmpty());
    QVERIFY(!QFile::exists(SnapshotProposal(filmPath(Film::Red))));
}

void TestSnapshot::replacesExistingAndAddsExtension() {
    h.open(filmPath(Film::Red));
    const QString existing = tmpDir->filePath("shot.jpg");
    {
        QFile old(existing);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old contents");
    }
    snap(tmpDir->filePath("shot")); // typed without an extension
    QVERIFY(!QFile::exists(tmpDir->filePath("shot")));
    const QByteArray written = readAll(existing);
    QVERIFY(written.startsWith("\xFF\xD8"));
    QVERIFY(written.endsWith("\xFF\xD9"));
    QCOMPARE(QDir(tmpDir->path()).entryList(QDir::Files), QStringList{QStringLiteral("shot.jpg")});
}

void TestSnapshot::failedWriteKeepsOldFile() {
    h.open(filmPath(Film::Odd321x241));
    const QString existing = tmpDir->filePath("keep.jpg");
    {
        QFile old(existing);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("precious");
    }
    // Writes past 100 bytes fail as on a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 100;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    snap(existing);
    setrlimit(RLIMIT_FSIZE, &old);
    QCOMPARE(readAll(existing), QByteArray("precious"));
    QCOMPARE(QDir(tmpDir->path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("keep.jpg")});
    QVERIFY(h.errorBoxes.isEmpty());
    QCOMPARE(h.panel(0), QStringLiteral("Pause"));
}

void TestSnapshot::unwritableTargetShowsNothing_data() {
    QTest::addColumn<QString>("kind");
    QTest::addRow("missing folder") << "missing";
    QTest::addRow("folder is a file") << "file";
    QTest::addRow("read-only folder") << "readonly";
}

void TestSnapshot::unwritableTargetShowsNothing() {
    QFETCH(QString, kind);
    QString target;
    if (kind == QLatin1String("missing")) {
        target = tmpDir->filePath("no/such/folder/x.jpg");
    } else if (kind == QLatin1String("file")) {
        QFile plain(tmpDir->filePath("plain"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        target = tmpDir->filePath("plain/x.jpg");
    } else {
        if (geteuid() == 0)
            QSKIP("root writes into read-only folders");
        QDir(tmpDir->path()).mkdir(QStringLiteral("ro"));
        QFile::setPermissions(tmpDir->filePath("ro"), QFile::ReadOwner | QFile::ExeOwner);
        target = tmpDir->filePath("ro/x.jpg");
    }
    h.open(filmPath(Film::Red));
    snap(target);
    QVERIFY(!QFile::exists(target));
    QVERIFY(h.errorBoxes.isEmpty());
    QCOMPARE(h.panel(0), QStringLiteral("Pause"));
}

void TestSnapshot::noVideoWritesNothing() {
    // A film with video enables the button; a film without video then leaves it enabled.
    h.open(filmPath(Film::Red));
    h.open(filmPath(Film::AudioOnly));
    QCOMPARE(h.errorBoxes.size(), 1);
    QVERIFY(h.form->btnSave->isEnabled());
    const QString existing = tmpDir->filePath("keep.jpg");
    {
        QFile old(existing);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("precious");
    }
    snap(existing);
    QCOMPARE(readAll(existing), QByteArray("precious"));
    QCOMPARE(h.errorBoxes.size(), 1);
}

QTEST_MAIN(TestSnapshot)
#include "tst_snapshot.moc"
