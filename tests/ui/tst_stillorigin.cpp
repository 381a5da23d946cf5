// A still says where it came from: saved through the window from films whose containers record
// when they were made (or not), at the first frame and two seconds in, and read back by exiftool.
// Here rather than with the engine's tests: the thread sanitizer, which runs those, gives up on a
// process that starts threads after it has started another program (ffmpeg, exiftool).
#include "Films.h"
#include "FormHarness.h"
#include "StillTags.h"

#include <QTemporaryDir>

#include <chrono>
#include <ctime>
#include <optional>

using fixtures::Film;

Q_DECLARE_METATYPE(fixtures::Film)

namespace {

enum class Save { Dialog, Quick };

} // namespace

Q_DECLARE_METATYPE(Save)

class TestStillOrigin : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (!fixtures::canReadStillTags())
            QSKIP("exiftool is not installed (scripts/deps.sh installs it)");
        // Far from UTC: a container's time taken for local time would show.
        qputenv("TZ", "IST-5:30");
        tzset();
    }
    void init() {
        tmpDir.emplace();
        QVERIFY(tmpDir->isValid());
        h.start();
    }
    void cleanup() {
        h.stop();
        tmpDir.reset();
    }

    void engineTellsTheFilmsDate_data();
    void engineTellsTheFilmsDate();
    void stillRecordsItsFilmAndFrame_data();
    void stillRecordsItsFilmAndFrame();

private:
    FormHarness h;
    std::optional<QTemporaryDir> tmpDir;
};

void TestStillOrigin::engineTellsTheFilmsDate_data() {
    QTest::addColumn<Film>("film");
    // As the films were made; null: the container records no date.
    QTest::addColumn<QDateTime>("made");
    QTest::addRow("MP4") << Film::DatedMp4
                         << QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30), Qt::UTC);
    QTest::addRow("Matroska") << Film::DatedMatroska
                              << QDateTime(QDate(2023, 12, 31), QTime(23, 59, 58), Qt::UTC);
    QTest::addRow("MP4 without a date") << Film::UndatedMp4 << QDateTime();
}

// What the engine tells a still: the container's date, read as the film opens, and the frame
// shown, at the first frame and two seconds in; the date also while a move is still under way
// on the engine's thread.
void TestStillOrigin::engineTellsTheFilmsDate() {
    QFETCH(Film, film);
    QFETCH(QDateTime, made);
    if (!fixtures::canMake(film))
        QSKIP("the film cannot be made here (ffmpeg is missing)");
    const std::optional<QDateTime> expected = made.isValid() ? std::optional(made) : std::nullopt;
    h.open(fixtures::filmPath(film));
    QVERIFY(h.waitForFrame());
    media::TFilterGraph& graph = *h.form->FilterGraph;
    h.form->PauseExecute(nullptr); // the window plays what it opens
    QVERIFY(graph.setCurrentPosition(0.0));
    QTRY_COMPARE(fixtures::frameIndexOf(graph.currentFrame()), 0);
    // The container's per-frame times, which make the number exact, are read in the background.
    QTRY_VERIFY(graph.shownFrame() && graph.shownFrame()->exactNumber);
    media::StillOrigin origin = graph.stillOrigin();
    QCOMPARE(origin.filmMade, expected);
    QVERIFY(origin.frame);
    QCOMPARE(origin.frame->startNs, 0);
    QCOMPARE(origin.frame->number, 0);
    QVERIFY(origin.frame->exactNumber);

    graph.requestPosition(2.0);
    QVERIFY(graph.transportBusy());
    QCOMPARE(graph.stillOrigin().filmMade, expected);
    QVERIFY(graph.waitForTransport(std::chrono::seconds(20)));
    QTRY_COMPARE(fixtures::frameIndexOf(graph.currentFrame()), 50);
    origin = graph.stillOrigin();
    QCOMPARE(origin.filmMade, expected);
    QVERIFY(origin.frame);
    QCOMPARE(origin.frame->startNs, 2'000'000'000);
    QCOMPARE(origin.frame->number, 50);
    QVERIFY(origin.frame->exactNumber);
}

void TestStillOrigin::stillRecordsItsFilmAndFrame_data() {
    QTest::addColumn<Film>("film");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<int>("frame");
    QTest::addColumn<QString>("format"); // the still's extension
    QTest::addColumn<Save>("save");
    // The moment the still's frame was filmed, in UTC: the container's date as the films were
    // made with it, and the frame's place. Null: no date.
    QTest::addColumn<QString>("taken");

    QTest::addRow("MP4, first frame, JPEG")
        << Film::DatedMp4 << "mp4" << 0 << "jpg" << Save::Dialog << "2024-05-01 10:20:30";
    QTest::addRow("MP4, frame 50, JPEG")
        << Film::DatedMp4 << "mp4" << 50 << "jpg" << Save::Dialog << "2024-05-01 10:20:32";
    QTest::addRow("MP4, frame 50, PNG")
        << Film::DatedMp4 << "mp4" << 50 << "png" << Save::Dialog << "2024-05-01 10:20:32";
    QTest::addRow("MP4, frame 50, quick save")
        << Film::DatedMp4 << "mp4" << 50 << "jpg" << Save::Quick << "2024-05-01 10:20:32";
    QTest::addRow("Matroska, first frame, PNG")
        << Film::DatedMatroska << "mkv" << 0 << "png" << Save::Dialog << "2023-12-31 23:59:58";
    QTest::addRow("Matroska, frame 50, JPEG: the next year")
        << Film::DatedMatroska << "mkv" << 50 << "jpg" << Save::Dialog << "2024-01-01 00:00:00";
    QTest::addRow("MP4 without a date, frame 50, JPEG")
        << Film::UndatedMp4 << "mp4" << 50 << "jpg" << Save::Dialog << QString();
    QTest::addRow("MP4 without a date, frame 50, PNG")
        << Film::UndatedMp4 << "mp4" << 50 << "png" << Save::Dialog << QString();
}

// The film's name without its folder, the frame's place and number, and the moment it was
// filmed: in EXIF and XMP in a JPEG, in XMP in a PNG.
void TestStillOrigin::stillRecordsItsFilmAndFrame() {
    QFETCH(Film, film);
    QFETCH(QString, extension);
    QFETCH(int, frame);
    QFETCH(QString, format);
    QFETCH(Save, save);
    QFETCH(QString, taken);
    if (!fixtures::canMake(film))
        QSKIP("the film cannot be made here (ffmpeg is missing)");
    const QString name = QStringLiteral("clip.") + extension;
    const QString path = tmpDir->filePath(name);
    QVERIFY(QFile::copy(fixtures::filmPath(film), path));
    h.open(path);
    QVERIFY(h.waitForFrame());
    h.form->PauseExecute(nullptr);
    QVERIFY(h.form->FilterGraph->setCurrentPosition(frame / 25.0));
    QTRY_COMPARE(fixtures::frameIndexOf(h.form->FilterGraph->currentFrame()), frame);
    // The container's per-frame times, which make the number exact, are read in the background.
    QTRY_VERIFY(h.form->FilterGraph->shownFrame() &&
                h.form->FilterGraph->shownFrame()->exactNumber);

    QString still = tmpDir->filePath(QStringLiteral("still.") + format);
    if (save == Save::Quick) {
        h.form->QuickSaveExecute(nullptr);
        const QStringList saved = QDir(tmpDir->path()).entryList({"*.jpg"});
        QCOMPARE(saved.size(), 1);
        still = tmpDir->filePath(saved.first());
    } else {
        h.dialogAnswers.push_back(still);
        h.form->btnSave->click();
    }
    QVERIFY2(h.errorBoxes.isEmpty(), qPrintable(h.errorBoxes.join('\n')));
    const QJsonObject tags = fixtures::stillTags(still);
    QVERIFY(!tags.isEmpty());
    auto text = [&tags](const char* key) {
        return tags.value(QLatin1String(key)).toVariant().toString();
    };

    const bool jpeg = format == QLatin1String("jpg");
    QCOMPARE(text("XMP-dc:Source"), name);
    QCOMPARE(text("IFD0:DocumentName"), jpeg ? name : QString());
    QCOMPARE(text("XMP-framelux:FramePositionMs"), QString::number(frame * 40));
    QCOMPARE(text("XMP-framelux:FrameNumber"), QString::number(frame));
    QVERIFY(text("XMP-xmp:CreatorTool").startsWith(QLatin1String("Framelux ")));

    if (taken.isNull()) {
        for (const char* key : {"ExifIFD:DateTimeOriginal", "ExifIFD:OffsetTimeOriginal",
                                "XMP-exif:DateTimeOriginal", "XMP-photoshop:DateCreated"})
            QVERIFY2(!tags.contains(QLatin1String(key)), key);
        return;
    }
    const QString exifTime = QString(taken).replace(QLatin1Char('-'), QLatin1Char(':'));
    QCOMPARE(text("ExifIFD:DateTimeOriginal"), jpeg ? exifTime : QString());
    QCOMPARE(text("ExifIFD:OffsetTimeOriginal"), jpeg ? QStringLiteral("+00:00") : QString());
    QCOMPARE(text("XMP-exif:DateTimeOriginal"), exifTime + QStringLiteral(".000+00:00"));
    QCOMPARE(text("XMP-photoshop:DateCreated"), exifTime + QStringLiteral(".000+00:00"));
}

QTEST_MAIN(TestStillOrigin)
#include "tst_stillorigin.moc"
