// The snapshot: the shown frame as a JPEG file at the film's decoded size.
#include "ExactPictures.h"
#include "Films.h"
#include "FormHarness.h"
#include "JpegFiles.h"

#include "FormLogic.h"
#include "SampleGrabber.h"

#include <QClipboard>
#include <QTemporaryDir>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

using fixtures::Film;
using fixtures::filmPath;

Q_DECLARE_METATYPE(fixtures::Film)

namespace {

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

// The error box of a save that wrote nothing.
QString notSaved(const QString& path, const char* reason) {
    return QStringLiteral("The still could not be saved as \"%1\": %2.")
        .arg(path, QLatin1String(reason));
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// How far a 16-bit picture is from another: the largest difference of a component, and the
// mean of the differences' sizes, in 16-bit levels.
struct DeepDifference {
    int largest = 65535;
    double mean = 65535;
};

DeepDifference deepDifference(const QImage& picture, const QImage& reference) {
    const QImage a = picture.convertToFormat(QImage::Format_RGBX64);
    const QImage b = reference.convertToFormat(QImage::Format_RGBX64);
    DeepDifference difference;
    if (a.size() != b.size() || a.isNull()) {
        return difference;
    }
    difference.largest = 0;
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* p = reinterpret_cast<const QRgba64*>(a.constScanLine(y));
        const auto* q = reinterpret_cast<const QRgba64*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            for (const int d : {p[x].red() - q[x].red(), p[x].green() - q[x].green(),
                                p[x].blue() - q[x].blue()}) {
                difference.largest = std::max(difference.largest, std::abs(d));
                sum += std::abs(d);
            }
        }
    }
    difference.mean = sum / (3.0 * a.width() * a.height());
    return difference;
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
    void pngTypeSavesTheFrameLosslessly();
    void pngKeepsTheFilmsDepth_data();
    void pngKeepsTheFilmsDepth();
    void cancelWritesNothingAndStaysPaused();
    void replacesExistingAndAddsExtension();
    void failedWriteKeepsOldFile();
    void unwritableTargetSaysWhy_data();
    void unwritableTargetSaysWhy();
    void filmNamedLikeItsStillSurvives();
    void noVideoWritesNothing();
    void quickSaveNamesByPositionAndNeverReplaces();
    void copyPutsTheExactFrameOnTheClipboard();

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
    QCOMPARE(seen->Filter, QStringLiteral("JPEG-Dateien|*.jpg;*.jpeg|PNG-Dateien|*.png"));
    QCOMPARE(seen->FilterIndex, 1);
    QCOMPARE(seen->InitialDir, h.form->OpenDialog->InitialDir);
}

void TestSnapshot::savesBaselineJpegAtDecodedSize() {
    h.open(filmPath(Film::Odd321x241));
    h.form->SetZoom2Execute(nullptr);
    h.form->resize(900, 300);
    const QString target = snap(tmpDir->filePath("odd.jpg"));
    const fixtures::JpegHeader header = fixtures::readJpegHeader(readAll(target));
    QVERIFY(header.baseline);
    QVERIFY(!header.progressive);
    QVERIFY(header.jfif);
    QCOMPARE(header.width, 321);
    QCOMPARE(header.height, 241);
    QCOMPARE(header.sampling, (QList<int>{0x22, 0x11, 0x11}));
    QCOMPARE(header.lumaTable, fixtures::standardQuantTable(fixtures::QuantTable::Luma, 90));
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
    QTRY_COMPARE(fixtures::frameIndexOf(h.form->FilterGraph->currentFrame()), 77);
    QImage grabbed;
    QVERIFY(h.form->SampleGrabber->CopyCurrentFrame(grabbed));
    const QImage saved(snap(tmpDir->filePath("frame.jpg")));
    QCOMPARE(fixtures::frameIndexOf(saved.convertToFormat(QImage::Format_RGB32)), 77);
    QVERIFY(meanAbsoluteError(saved, grabbed) < 3.0);
    // The frame shown and the frame saved are the same.
    QCOMPARE(fixtures::frameIndexOf(grabbed), 77);
}

// The PNG type chosen in the dialog and a name typed without an extension: a PNG file whose
// pixels are the frame shown, every one of them.
void TestSnapshot::pngTypeSavesTheFrameLosslessly() {
    h.open(filmPath(Film::FrameIndex));
    h.form->PauseExecute(nullptr);
    h.form->FilterGraph->setCurrentPosition(3.0);
    h.form->goForwardExecute(nullptr);
    QTRY_COMPARE(fixtures::frameIndexOf(h.form->FilterGraph->currentFrame()), 77);
    QImage grabbed;
    QVERIFY(h.form->SampleGrabber->CopyCurrentFrame(grabbed));
    const QString typed = tmpDir->filePath("frame");
    kit::TFileDialog::SetHook([&](kit::TFileDialog& dialog) {
        dialog.FilterIndex = 2; // "PNG-Dateien"
        return std::optional(typed);
    });
    h.form->btnSave->click();
    QVERIFY(h.errorBoxes.isEmpty());
    const QByteArray png = readAll(typed + QStringLiteral(".png"));
    QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
    const QImage saved = QImage::fromData(png, "PNG").convertToFormat(QImage::Format_RGB32);
    QCOMPARE(saved.size(), QSize(320, 240));
    QCOMPARE(meanAbsoluteError(saved, grabbed), 0.0);
    QCOMPARE(fixtures::frameIndexOf(saved), 77);
}

void TestSnapshot::pngKeepsTheFilmsDepth_data() {
    QTest::addColumn<Film>("film");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("bits"); // a component, in the still
    QTest::addRow("10-bit H.264, PNG") << Film::ChartH264Ten420 << "still.png" << 16;
    QTest::addRow("10-bit ProRes 4:2:2, PNG") << Film::ChartProRes422 << "still.png" << 16;
    QTest::addRow("12-bit HEVC, PNG") << Film::ChartHevcTwelve420 << "still.png" << 16;
    QTest::addRow("HDR (PQ) HEVC, PNG") << Film::ChartHdrPq << "still.png" << 16;
    QTest::addRow("HDR (HLG) HEVC, PNG") << Film::ChartHdrHlg << "still.png" << 16;
    QTest::addRow("8-bit H.264, PNG") << Film::ChartH264Sd601Left << "still.png" << 8;
    QTest::addRow("10-bit H.264, JPEG") << Film::ChartH264Ten420 << "still.jpg" << 8;
}

// A film of more than 8 bits a sample saved as PNG gives a 16-bit PNG: the exact conversion of
// the decoder's planes rounded once to 16 bits, within 2 of its 65535 levels, and 0.05 on
// average (the 8-bit picture widened is off by up to 129 of them, by 55 on average); an HDR
// film's, ffmpeg's tone map of it rounded to 16 bits, within 2 levels on average. An 8-bit film
// gives an 8-bit PNG of the picture shown, a JPEG stays 8 bits.
void TestSnapshot::pngKeepsTheFilmsDepth() {
    QFETCH(Film, film);
    QFETCH(QString, name);
    QFETCH(int, bits);
    if (!fixtures::canMake(film)) {
        QSKIP("this film cannot be made here");
    }
    const QString path = filmPath(film);
    h.open(path);
    h.form->PauseExecute(nullptr);
    QTRY_COMPARE(h.form->FilterGraph->state(), media::Paused);
    // The window plays what it opens: on a slow build the pause lands a frame or two in.
    QVERIFY(h.form->FilterGraph->setCurrentPosition(0.0));
    QImage shown;
    QVERIFY(h.form->SampleGrabber->CopyCurrentFrame(shown));
    const QString still = snap(tmpDir->filePath(name));
    QVERIFY2(h.errorBoxes.isEmpty(), qPrintable(h.errorBoxes.join('\n')));
    const QByteArray bytes = readAll(still);
    const QImage saved = QImage::fromData(bytes);
    QCOMPARE(saved.size(), shown.size());
    if (!name.endsWith(QLatin1String(".png"))) {
        QVERIFY(bytes.startsWith("\xff\xd8\xff"));
        QCOMPARE(saved.depth(), 32);
        return;
    }
    QVERIFY(bytes.startsWith("\x89PNG\r\n\x1a\n"));
    QCOMPARE(int(bytes[24]), bits); // IHDR's bit depth
    QCOMPARE(int(bytes[25]), 2);    // RGB
    if (bits == 8) {
        QCOMPARE(meanAbsoluteError(saved, shown), 0.0);
        return;
    }
    const bool hdr = film == Film::ChartHdrPq || film == Film::ChartHdrHlg;
    const fixtures::ExactFrame exact =
        hdr ? fixtures::toneMappedByFfmpeg(path, 0, shown.size()) : fixtures::exactFrame(path, 0);
    QVERIFY2(!exact.deepPicture.isNull(), qPrintable(exact.problem));
    const DeepDifference difference = deepDifference(saved, exact.deepPicture);
    const QString figures = QStringLiteral("%1 levels off at most, %2 on average")
                                .arg(difference.largest)
                                .arg(difference.mean, 0, 'f', 3);
    qInfo().noquote() << figures;
    if (hdr) {
        // The tone map computed apart in floats here and in ffmpeg: a few pixels' brightest
        // colours land apart, the picture as a whole does not.
        QVERIFY2(difference.mean < 2, qPrintable(figures));
        return;
    }
    QVERIFY2(difference.largest <= 2 && difference.mean < 0.05, qPrintable(figures));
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
    QCOMPARE(h.errorBoxes, QStringList{notSaved(existing, "the file would be larger than the "
                                                          "system allows ($8004030A)")});
    QCOMPARE(h.errorCaptions, QStringList{QStringLiteral("Framelux")});
    QCOMPARE(h.panel(0), QStringLiteral("Pause"));
}

void TestSnapshot::unwritableTargetSaysWhy_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::addRow("missing folder") << "missing"
                                    << "its folder does not exist ($80040303)";
    QTest::addRow("folder is a file") << "file"
                                      << "its folder does not exist ($80040303)";
    QTest::addRow("read-only folder") << "readonly"
                                      << "you have no permission to write in its folder "
                                         "($8004030F)";
    QTest::addRow("write-protected file") << "protected"
                                          << "the file is write-protected ($8004030F)";
    QTest::addRow("name of a folder") << "folder"
                                      << "a folder has that name ($80040503)";
    QTest::addRow("the film itself") << "film"
                                     << "it is the film being played ($80040304)";
}

// A save that writes nothing says so in the error box, naming the file and why; what was
// there stays as it was.
void TestSnapshot::unwritableTargetSaysWhy() {
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QString target;
    QString film = filmPath(Film::Red);
    if (kind == QLatin1String("missing")) {
        target = tmpDir->filePath("no/such/folder/x.jpg");
    } else if (kind == QLatin1String("file")) {
        QFile plain(tmpDir->filePath("plain"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        target = tmpDir->filePath("plain/x.jpg");
    } else if (kind == QLatin1String("protected")) {
        target = tmpDir->filePath("protected.jpg");
        QFile old(target);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("precious");
        old.close();
        QVERIFY(old.setPermissions(QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    } else if (kind == QLatin1String("folder")) {
        target = tmpDir->filePath("folder.jpg");
        QVERIFY(QDir(tmpDir->path()).mkdir(QStringLiteral("folder.jpg")));
    } else if (kind == QLatin1String("film")) {
        target = film;
    } else {
        if (geteuid() == 0)
            QSKIP("root writes into read-only folders");
        QDir(tmpDir->path()).mkdir(QStringLiteral("ro"));
        QFile::setPermissions(tmpDir->filePath("ro"), QFile::ReadOwner | QFile::ExeOwner);
        target = tmpDir->filePath("ro/x.jpg");
    }
    const bool existed = QFile::exists(target);
    const QByteArray before = readAll(target);
    h.open(film);
    snap(target);
    QCOMPARE(QFile::exists(target), existed);
    QCOMPARE(readAll(target), before);
    QCOMPARE(h.errorBoxes, QStringList{notSaved(target, qPrintable(reason))});
    QCOMPARE(h.panel(0), QStringLiteral("Pause"));
}

// A Motion JPEG film named like a still: the dialog proposes another name, and the film
// survives a user who types its name all the same.
void TestSnapshot::filmNamedLikeItsStillSurvives() {
    const QString film = tmpDir->filePath("clip.jpg");
    QVERIFY(QFile::copy(filmPath(Film::BarsJpegRange), film));
    const QByteArray filmBytes = readAll(film);
    h.open(film);
    QVERIFY(h.errorBoxes.isEmpty());
    std::optional<QString> proposed;
    kit::TFileDialog::SetHook([&](const kit::TFileDialog& dialog) -> std::optional<QString> {
        proposed = dialog.FileName;
        return dialog.FileName;
    });
    h.form->btnSave->click();
    QCOMPARE(proposed, std::optional<QString>(tmpDir->filePath("clip (still).jpg")));
    QVERIFY(h.errorBoxes.isEmpty());
    QVERIFY(readAll(*proposed).startsWith("\xFF\xD8"));

    kit::TFileDialog::SetHook([&](const kit::TFileDialog&) { return std::optional(film); });
    h.form->btnSave->click();
    QCOMPARE(h.errorBoxes, QStringList{notSaved(film, "it is the film being played ($80040304)")});
    QCOMPARE(readAll(film), filmBytes);
}

void TestSnapshot::noVideoWritesNothing() {
    // A film with video enables the button; a film without video then leaves it enabled, and
    // a save says there is no picture.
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
    QCOMPARE(h.errorBoxes.size(), 2);
    QCOMPARE(h.errorBoxes.last(), notSaved(existing, "the film has no picture ($80040501)"));
}

// Ctrl+Shift+S: no dialog; the still lies beside the film, named by the frame's place, and a
// second one of the same frame takes the next free name, the first left as it was.
void TestSnapshot::quickSaveNamesByPositionAndNeverReplaces() {
    const QString film = tmpDir->filePath(QStringLiteral("clip.avi"));
    QVERIFY(QFile::copy(filmPath(Film::FrameIndex), film));
    TForm1& f = *h.form;
    f.show();
    QVERIFY(QTest::qWaitForWindowActive(&f));
    h.open(film);
    QVERIFY(h.waitForFrame());
    h.form->PauseExecute(nullptr);
    QVERIFY(h.form->FilterGraph->setCurrentPosition(2.0)); // frame 50, at 2.000 s
    const int shownBefore = h.dialogsShown.size();
    QTest::keyClick(f.VideoWindow, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    const QString first = tmpDir->filePath(QStringLiteral("clip 0-00-02.000.jpg"));
    QVERIFY2(QFileInfo::exists(first), qPrintable(QDir(tmpDir->path()).entryList().join(',')));
    QCOMPARE(fixtures::frameIndexOf(QImage(first).convertToFormat(QImage::Format_RGB32)), 50);
    const QByteArray firstBytes = readAll(first);
    QTest::keyClick(f.VideoWindow, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    const QString second = tmpDir->filePath(QStringLiteral("clip 0-00-02.000 (2).jpg"));
    QVERIFY(QFileInfo::exists(second));
    QCOMPARE(readAll(first), firstBytes);
    QCOMPARE(h.dialogsShown.size(), shownBefore);
    QVERIFY2(h.errorBoxes.isEmpty(), qPrintable(h.errorBoxes.join('\n')));
}

// Ctrl+C: the frame shown, at its own size, on the clipboard, pixel for pixel what a still
// holds; the readout over the picture is not in it. The film pauses, as for a save.
void TestSnapshot::copyPutsTheExactFrameOnTheClipboard() {
    TForm1& f = *h.form;
    f.show();
    QVERIFY(QTest::qWaitForWindowActive(&f));
    h.open(filmPath(Film::FrameIndex));
    QVERIFY(h.waitForFrame());
    h.form->SetZoom2Execute(nullptr); // the window's size is no matter
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(f.VideoWindow, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(f.FilterGraph->state(), media::Paused);
    QImage still;
    QVERIFY(h.form->SampleGrabber->CopyCurrentFrame(still));
    const QImage copied = QGuiApplication::clipboard()->image();
    QCOMPARE(copied.size(), QSize(320, 240));
    QCOMPARE(copied.convertToFormat(QImage::Format_RGB32),
             still.convertToFormat(QImage::Format_RGB32));
    QVERIFY(fixtures::frameIndexOf(copied) >= 0);
    QVERIFY2(h.errorBoxes.isEmpty(), qPrintable(h.errorBoxes.join('\n')));
}

QTEST_MAIN(TestSnapshot)
#include "tst_snapshot.moc"
