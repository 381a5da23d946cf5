#include "BoundControl.h"
#include "Engine.h"
#include "EngineError.h"
#include "ExactPictures.h"
#include "Films.h"
#include "FilterGraph.h"
#include "GstHandle.h"
#include "SampleGrabber.h"

#include <glib.h>
#include <gst/app/gstappsink.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using fixtures::Film;
using fixtures::filmPath;
using fixtures::frameIndexOf;
using media::EngineError;
using media::TFilterGraph;
using media::TSampleGrabber;

Q_DECLARE_METATYPE(fixtures::Film)

namespace {

constexpr int kWaitMs = 20000;

// An active graph with its grabber, as the main window holds them.
struct Engine {
    Engine() {
        graph.setActive(true);
        grabber.setFilterGraph(&graph);
    }
    void render(Film film) { graph.renderFile(filmPath(film)); }
    QImage grab() const {
        QImage picture;
        grabber.CopyCurrentFrame(picture);
        return picture;
    }

    TFilterGraph graph;
    TSampleGrabber grabber;
};

// The error a render raises, as the user reads it.
QString renderError(TFilterGraph& graph, const QString& path) {
    try {
        graph.renderFile(path);
    } catch (const EngineError& error) {
        return error.message();
    }
    return QStringLiteral("no error");
}

// Whether any descriptor of this process still has the file open.
bool fileIsOpen(const QString& path) {
    const QString target = QFileInfo(path).canonicalFilePath();
    const QDir fds(QStringLiteral("/proc/self/fd"));
    const auto all = QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot;
    for (const QString& fd : fds.entryList(all)) {
        if (QFileInfo(fds.filePath(fd)).symLinkTarget() == target) {
            return true;
        }
    }
    return false;
}

// A PNG header and compressed rows of a black 1-bit picture: a small file whose frame is
// huge once decoded. Only the first `storedRows` rows are stored: a decoder that allocates
// the frame from the header reads no further.
QByteArray hugePng(quint32 width, quint32 height, quint32 storedRows) {
    auto crc = [](const QByteArray& bytes) {
        quint32 value = 0xffffffffu;
        for (const char byte : bytes) {
            value ^= static_cast<quint8>(byte);
            for (int bit = 0; bit < 8; ++bit) {
                value = (value >> 1) ^ (0xedb88320u & (0u - (value & 1u)));
            }
        }
        return ~value;
    };
    auto bigEndian = [](quint32 value) {
        const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                               static_cast<char>(value >> 8), static_cast<char>(value)};
        return QByteArray(bytes, 4);
    };
    auto chunk = [&](const char* type, const QByteArray& data) {
        const QByteArray body = QByteArray(type) + data;
        return bigEndian(static_cast<quint32>(data.size())) + body + bigEndian(crc(body));
    };
    const QByteArray header = bigEndian(width) + bigEndian(height) + QByteArray("\x01\0\0\0\0", 5);
    const QByteArray rows(static_cast<qsizetype>(storedRows) * (1 + (width + 7) / 8), '\0');
    // qCompress writes zlib's stream after a 4-byte length of its own.
    const QByteArray zlib = qCompress(rows, 9).mid(4);
    return QByteArray("\x89PNG\r\n\x1a\n") + chunk("IHDR", header) + chunk("IDAT", zlib) +
           chunk("IEND", {});
}

// Tells of every graph event and what the engine's state was when it was told.
class RecordingControl : public media::TBoundControl {
public:
    RecordingControl(QString name, QStringList& log, TFilterGraph& graph)
        : m_name(std::move(name)), m_log(log), m_graph(graph) {}
    void graphEvent(media::GraphEvent event) override {
        static const char* const names[] = {"activate", "deactivate", "run", "pause", "stop"};
        m_log << QStringLiteral("%1 %2 (state %3)")
                     .arg(m_name, QLatin1String(names[static_cast<int>(event)]))
                     .arg(m_graph.state());
        if (event == media::GraphEvent::Run && refuseRun) {
            throw EngineError::noVideo();
        }
    }
    bool refuseRun = false;

private:
    QString m_name;
    QStringList& m_log;
    TFilterGraph& m_graph;
};

bool near(QRgb pixel, QColor expected, int tolerance = 40) {
    return std::abs(qRed(pixel) - expected.red()) <= tolerance &&
           std::abs(qGreen(pixel) - expected.green()) <= tolerance &&
           std::abs(qBlue(pixel) - expected.blue()) <= tolerance;
}

// The largest difference in any channel of any pixel.
int largestDifference(const QImage& picture, const QImage& exact) {
    int largest = 0;
    for (int y = 0; y < exact.height(); ++y) {
        for (int x = 0; x < exact.width(); ++x) {
            const QRgb p = picture.pixel(x, y);
            const QRgb q = exact.pixel(x, y);
            largest = std::max({largest, std::abs(qRed(p) - qRed(q)),
                                std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
        }
    }
    return largest;
}

} // namespace

class TestFilterGraph : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void renderRefusesWhatIsNoFilm_data();
    void renderRefusesWhatIsNoFilm();
    void statesThroughTransport();
    void accurateSeekShowsThatFrame_data();
    void accurateSeekShowsThatFrame();
    void videoFacts_data();
    void videoFacts();
    void grabbedColours_data();
    void grabbedColours();
    void coloursReadAsTheFilmSays_data();
    void coloursReadAsTheFilmSays();
    void jpegDecoderKeepsTheChroma_data();
    void jpegDecoderKeepsTheChroma();
    void turnedFilmsStandUpright_data();
    void turnedFilmsStandUpright();
    void sizeToldWhileTheFilmPrerolls_data();
    void sizeToldWhileTheFilmPrerolls();
    void undecodableStreamBesideVideo();
    void audioOnlyFilmHasNoPicture();
    void stillImage();
    void seekingCapabilities_data();
    void seekingCapabilities();
    void volumeRoundTrip();
    void noAudioStreamHasNoVolume();
    void awkwardPathsOpen_data();
    void awkwardPathsOpen();
    void fifoIsRefusedWithoutHanging();
    void hugeFramesAreRefused_data();
    void hugeFramesAreRefused();
    void claimedHugeSizePlays_data();
    void claimedHugeSizePlays();
    void filmCutBeforeItsIndexAfterAFilm();
    void backToStartAfterEndWhilePlaying();
    void clearAndDeactivateReleaseTheFilm_data();
    void clearAndDeactivateReleaseTheFilm();
    void controlsAreToldFirst();
    void controlRefusingRunStopsIt();
    void frameNoticesAreQueuedAndCoalesced();
    void grabberUnderLoad();
    void manyHeldCopiesOfOneFrame_data();
    void manyHeldCopiesOfOneFrame();
    void graphIsPublishedForViewers();

private:
    QTemporaryDir m_dotDir;
};

void TestFilterGraph::initTestCase() {
    // GStreamer reads this once, when it starts: before any film or graph exists.
    QVERIFY(m_dotDir.isValid());
    qputenv("GST_DEBUG_DUMP_DOT_DIR", QFile::encodeName(m_dotDir.path()));
    // GLib's and GStreamer's own warnings and criticals become Qt warnings, which fail tests.
    g_log_set_default_handler(
        [](const gchar* domain, GLogLevelFlags level, const gchar* text, gpointer) {
            if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
                qWarning("%s: %s", domain != nullptr ? domain : "GLib", text);
            }
        },
        nullptr);
    media::InitEngine(nullptr, nullptr);
}

void TestFilterGraph::init() {
    // A warning from Qt or from the engine (it forwards GStreamer's) fails the test.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
}

void TestFilterGraph::renderRefusesWhatIsNoFilm_data() {
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("content"); // null: the path is a folder
    QTest::addColumn<QString>("message");

    QTest::addRow("missing") << QStringLiteral("missing.avi") << QByteArray("\x01")
                             << QStringLiteral("The file was not found ($80040303).");
    QTest::addRow("folder") << QStringLiteral("folder.avi") << QByteArray()
                            << QStringLiteral("The path is not a regular file ($80040503).");
    QTest::addRow("text") << QStringLiteral("notes.avi")
                          << QByteArray("Just some notes, not a film.\n").repeated(40)
                          << QStringLiteral("The stream is of the wrong type ($80040405).");
    QByteArray noise(64 * 1024, Qt::Uninitialized);
    std::uint32_t state = 12345;
    for (char& byte : noise) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    QTest::addRow("random bytes")
        << QStringLiteral("noise.avi") << noise
        << QStringLiteral("The file is not a media file the engine knows ($80040404).");
    QTest::addRow("zero bytes") << QStringLiteral("empty.avi") << QByteArray("")
                                << QStringLiteral("The file is not a media file the engine "
                                                  "knows ($80040404).");
}

void TestFilterGraph::renderRefusesWhatIsNoFilm() {
    QFETCH(QString, fileName);
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString path = dir.filePath(fileName);
    if (content.isNull()) {
        QVERIFY(QDir(dir.path()).mkdir(fileName));
    } else if (content != "\x01") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    Engine engine;
    QCOMPARE(renderError(engine.graph, path), message);
    // The graph stays usable: the next film renders.
    engine.render(Film::VideoOnly);
    QCOMPARE(engine.graph.state(), media::Stopped);
}

void TestFilterGraph::statesThroughTransport() {
    Engine engine;
    QCOMPARE(engine.graph.state(), media::Stopped); // active, empty
    engine.render(Film::VideoAudio);
    QCOMPARE(engine.graph.state(), media::Stopped);
    engine.graph.run();
    QCOMPARE(engine.graph.state(), media::Running);
    // Paused, the position is the shown frame's start: frame 6 starts at 0.24 s.
    QTRY_VERIFY_WITH_TIMEOUT(frameIndexOf(engine.grab()) >= 6, kWaitMs);
    engine.graph.pause();
    QCOMPARE(engine.graph.state(), media::Paused);
    engine.graph.stop();
    QCOMPARE(engine.graph.state(), media::Stopped);
    // Stopped keeps the film: position and duration still answer.
    QVERIFY(engine.graph.currentPosition().value_or(0) > 0.2);
    QCOMPARE(engine.graph.durationTicks().value_or(0), 6 * 10'000'000);
    engine.graph.setActive(false);
    QCOMPARE(engine.graph.state(), media::NotReady);
}

void TestFilterGraph::accurateSeekShowsThatFrame_data() {
    QTest::addColumn<double>("seconds");
    QTest::addColumn<int>("frame");
    QTest::addRow("start") << 0.0 << 0;
    QTest::addRow("inside frame 1") << 0.05 << 1;
    QTest::addRow("frame 37") << 37 * 0.04 << 37;
    QTest::addRow("middle of 123") << 123 * 0.04 + 0.02 << 123;
    QTest::addRow("last") << 9.99 << 249;
    QTest::addRow("negative clamps to 0") << -3.0 << 0;
    QTest::addRow("past the end shows the last") << 60.0 << 249;
}

void TestFilterGraph::accurateSeekShowsThatFrame() {
    QFETCH(double, seconds);
    QFETCH(int, frame);
    Engine engine;
    engine.render(Film::FrameIndex);
    engine.graph.pause();
    // Somewhere else first, so a seek that does nothing cannot pass.
    QVERIFY(engine.graph.setCurrentPosition(5.0));
    QCOMPARE(frameIndexOf(engine.grab()), 125);
    QVERIFY(engine.graph.setCurrentPosition(seconds));
    QCOMPARE(frameIndexOf(engine.grab()), frame);
    QCOMPARE(engine.graph.state(), media::Paused);
}

void TestFilterGraph::videoFacts_data() {
    QTest::addColumn<Film>("film");
    QTest::addColumn<QSize>("size");
    QTest::addRow("320x240") << Film::VideoOnly << QSize(320, 240);
    QTest::addRow("odd 321x241") << Film::Odd321x241 << QSize(321, 241);
    QTest::addRow("176x144") << Film::Small176x144 << QSize(176, 144);
}

void TestFilterGraph::videoFacts() {
    QFETCH(Film, film);
    QFETCH(QSize, size);
    Engine engine;
    engine.render(film);
    QVERIFY(engine.graph.hasVideo());
    QCOMPARE(engine.graph.videoSize().value_or(QSize()), size);
    QCOMPARE(engine.graph.avgTimePerFrame(), 0.04);
    // The demuxer measures the rate; a video-only film is nearly all video.
    const double fileBits = 8.0 * QFileInfo(filmPath(film)).size();
    QVERIFY(engine.graph.bitRate().has_value());
    QVERIFY2(std::abs(*engine.graph.bitRate() / (fileBits / *engine.graph.duration()) - 1) < 0.1,
             qPrintable(QString::number(*engine.graph.bitRate())));
    const QImage picture = engine.grab();
    QCOMPARE(picture.size(), size);
    QCOMPARE(picture.format(), QImage::Format_RGB32);
    QCOMPARE(frameIndexOf(picture), 0);
}

void TestFilterGraph::grabbedColours_data() {
    QTest::addColumn<Film>("film");
    QTest::addColumn<QColor>("colour");
    QTest::addRow("red") << Film::Red << QColor(Qt::red);
    QTest::addRow("blue") << Film::Blue << QColor(Qt::blue);
}

void TestFilterGraph::grabbedColours() {
    QFETCH(Film, film);
    QFETCH(QColor, colour);
    Engine engine;
    engine.render(film);
    const QImage picture = engine.grab();
    for (const QPoint at : {QPoint(0, 0), QPoint(160, 120), QPoint(319, 239)}) {
        QVERIFY2(near(picture.pixel(at), colour), qPrintable(QColor(picture.pixel(at)).name()));
    }
}

void TestFilterGraph::coloursReadAsTheFilmSays_data() {
    QTest::addColumn<Film>("film");
    QTest::newRow("BT.601 full range (4:2:0 Motion JPEG)") << Film::BarsJpegRange;
    QTest::newRow("BT.601 limited range (H.264)") << Film::Bars601;
    QTest::newRow("BT.709 limited range (H.264)") << Film::Bars709;
    QTest::newRow("BT.709 limited range, HD (H.264)") << Film::Bars709Hd;
    QTest::newRow("untagged HD, BT.709 assumed (MPEG-4)") << Film::BarsUntaggedHd;
    QTest::newRow("odd size (VP8)") << Film::BarsOddSize;
    QTest::newRow("MPEG-2 (DVD)") << Film::DvdProgramStream;
}

// The engine converts a decoder's frame to BGRx itself: it must read the film's colour matrix
// and range as the film states them, on the first frame and on every one after it. Against the
// exact conversion of the decoder's planes, a wrong matrix or range is off by tens of levels
// on the bars, nearest chroma by tens at its edges, a shift of every level by as much on
// average; exact arithmetic rounds differently at most by one, and as often up as down.
void TestFilterGraph::coloursReadAsTheFilmSays() {
    QFETCH(Film, film);
    Engine engine;
    engine.render(film);
    engine.graph.pause();
    for (const int index : {0, 1, 7}) {
        if (index > 0) {
            QVERIFY(engine.graph.setCurrentPosition(index * 0.04 + 0.02));
        }
        const fixtures::ExactFrame exact = fixtures::exactFrame(filmPath(film), index);
        QVERIFY2(!exact.picture.isNull(), qPrintable(exact.problem));
        const QImage picture = engine.grab();
        QCOMPARE(picture.size(), exact.picture.size());
        const int difference = largestDifference(picture, exact.picture);
        const double bias = fixtures::largestMeanDifference(picture, exact.picture);
        const QString figures = QStringLiteral("frame %1: %2 levels off, %3 on average")
                                    .arg(index)
                                    .arg(difference)
                                    .arg(bias);
        QVERIFY2(difference <= 1, qPrintable(figures));
        QVERIFY2(std::abs(bias) < 0.1, qPrintable(figures));
    }
}

void TestFilterGraph::jpegDecoderKeepsTheChroma_data() {
    QTest::addColumn<Film>("film");
    QTest::addColumn<QByteArray>("decoder"); // as the graph's drawing names it
    QTest::newRow("4:2:0, as webcams") << Film::BarsJpegRange << QByteArray("GstJpegDec");
    QTest::newRow("4:2:2, as cameras") << Film::ChartMjpeg422 << QByteArray("avdec_mjpeg");
    QTest::newRow("4:4:4") << Film::ChartMjpeg444 << QByteArray("avdec_mjpeg");
}

// jpegdec gives every colour JPEG as I420: it stays for 4:2:0 films, where it is the faster,
// and libav's decoder takes the others at their own sampling (the exact-pixel table measures
// what it gives).
void TestFilterGraph::jpegDecoderKeepsTheChroma() {
    QFETCH(Film, film);
    QFETCH(QByteArray, decoder);
    Engine engine;
    engine.render(film);
    QFile dot(QDir(m_dotDir.path())
                  .filePath(QStringLiteral("FilterGraph %1 pid %2.dot")
                                .arg(QString::asprintf("%p", static_cast<void*>(&engine.graph)),
                                     QString::number(::getpid(), 16))));
    QVERIFY(dot.open(QIODevice::ReadOnly));
    const QByteArray drawing = dot.readAll();
    QVERIFY(drawing.contains(decoder));
    QCOMPARE(drawing.contains("GstJpegDec") + drawing.contains("avdec_mjpeg"), 1);
}

void TestFilterGraph::turnedFilmsStandUpright_data() {
    QTest::addColumn<Film>("film");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QPoint>("marker");    // where the red marker, stored bottom left, shows
    QTest::addColumn<QPoint>("elsewhere"); // where it would show turned the wrong way
    QTest::newRow("quarter turn (Motion JPEG)")
        << Film::Rotated90 << QSize(240, 320) << QPoint(20, 20) << QPoint(219, 299);
    QTest::newRow("quarter turn (H.264)")
        << Film::ChartRotated90 << QSize(240, 320) << QPoint(10, 10) << QPoint(229, 309);
    QTest::newRow("half turn") << Film::ChartRotated180 << QSize(320, 240) << QPoint(309, 10)
                               << QPoint(10, 229);
    QTest::newRow("quarter turn back")
        << Film::ChartRotated270 << QSize(240, 320) << QPoint(229, 309) << QPoint(10, 10);
    QTest::newRow("mirrored") << Film::ChartMirrored << QSize(320, 240) << QPoint(309, 229)
                              << QPoint(10, 229);
}

// The frame store turns the picture as it converts it: no flip element copies every frame
// (render publishes the prerolled graph for viewers, so it is read from there).
void TestFilterGraph::turnedFilmsStandUpright() {
    QFETCH(Film, film);
    QFETCH(QSize, size);
    QFETCH(QPoint, marker);
    QFETCH(QPoint, elsewhere);
    Engine engine;
    engine.render(film);
    QCOMPARE(engine.graph.videoSize().value_or(QSize()), size);
    const QImage picture = engine.grab();
    QCOMPARE(picture.size(), size);
    QVERIFY2(near(picture.pixel(marker), Qt::red),
             qPrintable(QColor(picture.pixel(marker)).name()));
    QVERIFY(!near(picture.pixel(elsewhere), Qt::red));
    QFile dot(QDir(m_dotDir.path())
                  .filePath(QStringLiteral("FilterGraph %1 pid %2.dot")
                                .arg(QString::asprintf("%p", static_cast<void*>(&engine.graph)),
                                     QString::number(::getpid(), 16))));
    QVERIFY(dot.open(QIODevice::ReadOnly));
    QVERIFY(!dot.readAll().contains("GstVideoFlip"));
    // The next film, in the same graph, stands as stored.
    engine.render(Film::VideoOnly);
    QCOMPARE(engine.graph.videoSize().value_or(QSize()), QSize(320, 240));
    QCOMPARE(fixtures::frameIndexOf(engine.grab()), 0);
}

void TestFilterGraph::sizeToldWhileTheFilmPrerolls_data() {
    QTest::addColumn<Film>("film");
    QTest::addColumn<QSize>("size"); // the picture as the film was made, upright
    QTest::newRow("H.264 in MP4, full HD") << Film::FullHd << QSize(1920, 1080);
    QTest::newRow("VP8 in WebM, odd size") << Film::BarsOddSize << QSize(321, 241);
    QTest::newRow("Motion JPEG in AVI") << Film::Red << QSize(320, 240);
    QTest::newRow("quarter turn (Motion JPEG)") << Film::Rotated90 << QSize(240, 320);
    QTest::newRow("quarter turn (H.264)") << Film::ChartRotated90 << QSize(240, 320);
    QTest::newRow("half turn") << Film::ChartRotated180 << QSize(320, 240);
}

// Each render tells its own film's size once, on Qt's thread, while it still waits: after a
// film of another size in the same graph, never that one's.
void TestFilterGraph::sizeToldWhileTheFilmPrerolls() {
    QFETCH(Film, film);
    QFETCH(QSize, size);
    Engine engine;
    std::vector<QSize> told;
    bool rendered = false;
    auto tell = [&](QSize known) {
        QCOMPARE(QThread::currentThread(), engine.graph.thread());
        QVERIFY(!rendered);
        told.push_back(known);
    };
    engine.graph.renderFile(filmPath(Film::Small176x144), tell);
    rendered = true;
    QCOMPARE(told, std::vector<QSize>{QSize(176, 144)});

    told.clear();
    rendered = false;
    engine.graph.renderFile(filmPath(film), tell);
    rendered = true;
    QCOMPARE(told, std::vector<QSize>{size});
    QCOMPARE(engine.graph.videoSize().value_or(QSize()), size);
    // Nothing is told after the render, nor for a render that did not ask.
    engine.graph.renderFile(filmPath(Film::Small176x144));
    QCOMPARE(told, std::vector<QSize>{size});
}

void TestFilterGraph::undecodableStreamBesideVideo() {
    Engine engine;
    engine.render(Film::PartlyDecodable); // a success: the video plays
    QCOMPARE(engine.graph.volume(), 0);   // no audio stream made it
    engine.graph.run();
    QTRY_VERIFY_WITH_TIMEOUT(frameIndexOf(engine.grab()) >= 10, kWaitMs);
}

void TestFilterGraph::audioOnlyFilmHasNoPicture() {
    Engine engine;
    engine.render(Film::AudioOnly);
    QVERIFY(!engine.graph.hasVideo());
    QCOMPARE(engine.graph.videoSize(), std::nullopt);
    QCOMPARE(engine.graph.avgTimePerFrame(), std::nullopt);
    QCOMPARE(engine.graph.bitRate(), std::nullopt);
    QVERIFY(engine.graph.currentFrame().isNull());
    QImage picture(7, 5, QImage::Format_RGB32);
    picture.fill(Qt::yellow);
    QVERIFY(!engine.grabber.CopyCurrentFrame(picture));
    QCOMPARE(picture.size(), QSize(7, 5)); // untouched
    QCOMPARE(picture.pixel(3, 3), QColor(Qt::yellow).rgb());
    QCOMPARE(engine.graph.volume(), 10000);
    // Plays on the system clock without a sound device.
    engine.graph.run();
    QTRY_VERIFY_WITH_TIMEOUT(engine.graph.currentPosition().value_or(0) > 0.3, kWaitMs);
}

void TestFilterGraph::stillImage() {
    Engine engine;
    engine.render(Film::StillImage);
    QCOMPARE(engine.graph.videoSize().value_or(QSize()), QSize(64, 48));
    QCOMPARE(engine.graph.avgTimePerFrame(), 0.0);
    QCOMPARE(frameIndexOf(engine.grab()), 0);
    // Nothing to seek to, and nothing to wait for: every position shows the one picture.
    for (const double seconds : {0.0, 3.0, 0.0}) {
        QVERIFY(engine.graph.setCurrentPosition(seconds));
        QCOMPARE(frameIndexOf(engine.grab()), 0);
    }
    engine.graph.run();
    QCOMPARE(engine.graph.state(), media::Running);
}

void TestFilterGraph::seekingCapabilities_data() {
    QTest::addColumn<Film>("film");
    QTest::addColumn<bool>("seekable");
    QTest::addRow("film") << Film::VideoAudio << true;
    QTest::addRow("audio") << Film::AudioOnly << true;
    QTest::addRow("still image") << Film::StillImage << false;
}

void TestFilterGraph::seekingCapabilities() {
    QFETCH(Film, film);
    QFETCH(bool, seekable);
    Engine engine;
    QCOMPARE(engine.graph.seekingCapabilities(), 0u); // nothing to seek in an empty graph
    engine.render(film);
    const std::uint32_t caps = engine.graph.seekingCapabilities();
    QCOMPARE((caps & media::CanSeekForwards) != 0, seekable);
    QCOMPARE((caps & media::CanSeekBackwards) != 0, seekable);
    QVERIFY(caps & media::CanGetCurrentPos);
}

void TestFilterGraph::volumeRoundTrip() {
    Engine engine;
    engine.render(Film::VideoAudio);
    QCOMPARE(engine.graph.volume(), 10000);
    for (int volume = 0; volume <= 10000; ++volume) {
        engine.graph.setVolume(volume);
        if (engine.graph.volume() != volume) {
            QFAIL(qPrintable(
                QStringLiteral("put %1, got %2").arg(volume).arg(engine.graph.volume())));
        }
    }
    engine.graph.setVolume(5000);
    for (const int refused : {-1, -10000, 10001, 20000}) {
        engine.graph.setVolume(refused);
        QCOMPARE(engine.graph.volume(), 5000);
    }
}

void TestFilterGraph::noAudioStreamHasNoVolume() {
    Engine engine;
    QCOMPARE(engine.graph.volume(), 0); // empty graph
    engine.render(Film::VideoOnly);
    QCOMPARE(engine.graph.volume(), 0);
    engine.graph.setVolume(5000);
    QCOMPARE(engine.graph.volume(), 0);
}

void TestFilterGraph::awkwardPathsOpen_data() {
    QTest::addColumn<QString>("relativePath");
    QTest::addRow("spaces") << QStringLiteral("my films/a film with spaces.avi");
    QTest::addRow("hash") << QStringLiteral("take #2/#1.avi");
    QTest::addRow("percent") << QStringLiteral("100%/50%20off %41.avi");
    QTest::addRow("question mark") << QStringLiteral("why?/what?x=1.avi");
    QTest::addRow("non-ASCII") << QStringLiteral("Urlaub Ärger/Ñandú 日本 ✓.avi");
    // 300 characters: folder names are limited to 255 bytes, the path is not.
    const QString folder(100, QLatin1Char('f'));
    QTest::addRow("300 characters")
        << QStringLiteral("%1/%1/%2.avi").arg(folder, QString(300 - 2 * 101 - 4, QLatin1Char('n')));
}

void TestFilterGraph::awkwardPathsOpen() {
    QFETCH(QString, relativePath);
    QTemporaryDir dir;
    const QString path = dir.filePath(relativePath);
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QVERIFY(QFile::copy(filmPath(Film::Red), path));
    Engine engine;
    engine.graph.renderFile(path);
    QCOMPARE(engine.graph.videoSize().value_or(QSize()), QSize(320, 240));
}

void TestFilterGraph::fifoIsRefusedWithoutHanging() {
    QTemporaryDir dir;
    const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("pipe.avi")));
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    Engine engine;
    QCOMPARE(renderError(engine.graph, QFile::decodeName(fifo)),
             QStringLiteral("The path is not a regular file ($80040503)."));
}

void TestFilterGraph::hugeFramesAreRefused_data() {
    QTest::addColumn<QByteArray>("png"); // null: the film
    QTest::addColumn<Film>("film");
    QTest::addRow("PNG of 20000 x 20000") << hugePng(20000, 20000, 20000) << Film::Red;
    QTest::addRow("PNG of 60000 x 60000") << hugePng(60000, 60000, 16) << Film::Red;
    QTest::addRow("Motion JPEG of 16000 x 16000") << QByteArray() << Film::HugeJpegFrames;
}

void TestFilterGraph::hugeFramesAreRefused() {
    QFETCH(QByteArray, png);
    QFETCH(Film, film);
    QTemporaryDir dir;
    QString path = filmPath(film);
    if (!png.isNull()) {
        path = dir.filePath(QStringLiteral("huge.png"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(png);
    }
    Engine engine;
    QCOMPARE(renderError(engine.graph, path),
             QStringLiteral("The video's frames are larger than 100 megapixels ($80040504)."));
    QVERIFY(!engine.graph.hasVideo());
    engine.render(Film::Red);
    QVERIFY(engine.graph.hasVideo());
}

void TestFilterGraph::claimedHugeSizePlays_data() {
    QTest::addColumn<Film>("film");
    QTest::addRow("Motion JPEG in QuickTime") << Film::ClaimsHugeSize;
    QTest::addRow("H.264 in MP4") << Film::ClaimsHugeSizeH264;
    // No parser reads these before their decoders: the decoder's output tells the size.
    QTest::addRow("VP8 in WebM") << Film::Vp8ClaimsHuge;
    QTest::addRow("Sorenson H.263 in FLV") << Film::FlvClaimsHuge;
}

// The container says 60000 x 60000; the frames are 176 x 144, and that is what plays.
void TestFilterGraph::claimedHugeSizePlays() {
    QFETCH(Film, film);
    if (!fixtures::canMake(film)) {
        QSKIP("GStreamer here has no encoder for this film");
    }
    Engine engine;
    engine.render(film);
    QCOMPARE(engine.graph.videoSize(), QSize(176, 144));
    engine.graph.run();
    QTRY_VERIFY_WITH_TIMEOUT(frameIndexOf(engine.grab()) >= 10, kWaitMs);
    QCOMPARE(engine.grab().size(), QSize(176, 144));
}

// A film whose index was to come last, cut before it, opened the way the main window opens
// every film (a new graph) right after another film has played. The demuxer gives up at
// once; its error must reach render every time: a lost one would end only at render's
// bound, as the timeout ($80040502).
void TestFilterGraph::filmCutBeforeItsIndexAfterAFilm() {
    TFilterGraph graph;
    QSignalSpy frames(&graph, &TFilterGraph::frameReady);
    for (int open = 0; open < 20; ++open) {
        graph.setActive(false);
        graph.setActive(true);
        graph.renderFile(filmPath(Film::VideoOnly));
        graph.run();
        frames.clear();
        QVERIFY(frames.wait(kWaitMs));
        graph.setActive(false);
        graph.setActive(true);
        QCOMPARE(renderError(graph, filmPath(Film::CutBeforeIndex)),
                 QStringLiteral("The file's streams could not be separated ($80040409)."));
    }
}

// The end, then the start, while the film runs (End, Ctrl+B), with the newest frame held
// as the video window holds it to paint. After the flush the renderer changes the sample it
// last handed out in place; while that sample was still held, GStreamer logged a critical at
// every such seek, which fails this test.
void TestFilterGraph::backToStartAfterEndWhilePlaying() {
    Engine engine;
    QImage shown;
    QObject::connect(&engine.graph, &TFilterGraph::frameReady, &engine.graph,
                     [&] { shown = engine.graph.currentFrame(); });
    engine.render(Film::FrameIndex);
    QSignalSpy frames(&engine.graph, &TFilterGraph::frameReady);
    engine.graph.run();
    QVERIFY(frames.wait(kWaitMs));
    for (int round = 0; round < 3; ++round) {
        QVERIFY(engine.graph.setCurrentPosition(engine.graph.duration().value_or(0)));
        QVERIFY(engine.graph.setCurrentPosition(0));
        QTRY_VERIFY_WITH_TIMEOUT(frameIndexOf(shown) >= 0 && frameIndexOf(shown) < 100, kWaitMs);
        frames.clear();
        QVERIFY(frames.wait(kWaitMs));
    }
    QCOMPARE(engine.graph.state(), media::Running);
}

void TestFilterGraph::clearAndDeactivateReleaseTheFilm_data() {
    QTest::addColumn<bool>("deactivate");
    QTest::addRow("clear") << false;
    QTest::addRow("deactivate") << true;
}

void TestFilterGraph::clearAndDeactivateReleaseTheFilm() {
    QFETCH(bool, deactivate);
    Engine engine;
    const QString path = filmPath(Film::VideoAudio);
    engine.graph.renderFile(path);
    engine.graph.run();
    QTRY_VERIFY_WITH_TIMEOUT(engine.graph.currentPosition().value_or(0) > 0.2, kWaitMs);
    QVERIFY(fileIsOpen(path));
    if (deactivate) {
        engine.graph.setActive(false);
        QVERIFY(!engine.graph.active());
        QCOMPARE(engine.graph.state(), media::NotReady);
    } else {
        engine.graph.clearGraph();
        QVERIFY(engine.graph.active());
        QCOMPARE(engine.graph.state(), media::Stopped);
        QCOMPARE(engine.graph.durationTicks(), 0);
    }
    QVERIFY(!fileIsOpen(path));
    QVERIFY(!engine.graph.hasVideo());
    QVERIFY(engine.graph.currentFrame().isNull());
    QImage picture;
    QVERIFY(!engine.grabber.CopyCurrentFrame(picture));
    QVERIFY(picture.isNull());
    // And the graph takes the next film.
    engine.graph.setActive(true);
    engine.render(Film::Blue);
    QVERIFY(near(engine.grab().pixel(5, 5), Qt::blue));
}

void TestFilterGraph::controlsAreToldFirst() {
    QStringList log;
    TFilterGraph graph;
    RecordingControl first(QStringLiteral("first"), log, graph);
    RecordingControl second(QStringLiteral("second"), log, graph);
    graph.bind(&first);
    graph.bind(&second);
    graph.bind(&first); // once only
    graph.setActive(true);
    graph.renderFile(filmPath(Film::VideoOnly));
    graph.run();
    graph.pause();
    graph.stop();
    graph.setActive(false);
    graph.unbind(&second);
    graph.setActive(true);
    // Each was told in binding order, before the engine acted (the state is the old one).
    const QStringList expected{
        "first activate (state 0)",    "second activate (state 0)", "first run (state 1)",
        "second run (state 1)",        "first pause (state 3)",     "second pause (state 3)",
        "first stop (state 2)",        "second stop (state 2)",     "first deactivate (state 1)",
        "second deactivate (state 1)", "first activate (state 0)",
    };
    QCOMPARE(log, expected);
}

void TestFilterGraph::controlRefusingRunStopsIt() {
    QStringList log;
    Engine engine;
    RecordingControl refusing(QStringLiteral("window"), log, engine.graph);
    RecordingControl later(QStringLiteral("slider"), log, engine.graph);
    engine.graph.bind(&refusing);
    engine.graph.bind(&later);
    engine.render(Film::AudioOnly);
    refusing.refuseRun = true;
    try {
        engine.graph.run();
        QFAIL("run went through");
    } catch (const EngineError& error) {
        QCOMPARE(error.message(),
                 QStringLiteral("No video stream is connected to the renderer ($80040501)."));
    }
    QCOMPARE(engine.graph.state(), media::Stopped);
    QCOMPARE(log, QStringList{"window run (state 1)"});
}

void TestFilterGraph::frameNoticesAreQueuedAndCoalesced() {
    Engine engine;
    QList<bool> onQtThread;
    connect(&engine.graph, &TFilterGraph::frameReady, this,
            [&] { onQtThread << (QThread::currentThread() == thread()); });
    engine.render(Film::FrameIndex);
    QTRY_VERIFY_WITH_TIMEOUT(!onQtThread.isEmpty(), kWaitMs); // the prerolled frame
    onQtThread.clear();
    engine.graph.run();
    // Without returning to the event loop, let ten frames go by...
    const QDeadlineTimer deadline(kWaitMs);
    const int start = frameIndexOf(engine.graph.currentFrame());
    while (frameIndexOf(engine.graph.currentFrame()) < start + 10 && !deadline.hasExpired()) {
        QThread::yieldCurrentThread();
    }
    QVERIFY(frameIndexOf(engine.graph.currentFrame()) >= start + 10);
    QVERIFY(onQtThread.isEmpty()); // queued, not called from the streaming thread
    // ...then they arrive as one notice. (Deactivated first: a paused film would preroll
    // one more frame, whose notice could land while this one is delivered.)
    engine.graph.setActive(false);
    QCoreApplication::processEvents();
    QCOMPARE(onQtThread, QList<bool>{true});
}

void TestFilterGraph::grabberUnderLoad() {
    Engine engine;
    engine.render(Film::FrameIndex);
    engine.graph.run();
    // Many copies while the streaming thread stores new frames: each one whole and in
    // order. Held frames keep their buffers while new ones pass.
    std::vector<QImage> held;
    int previous = 0;
    int copies = 0;
    const QDeadlineTimer deadline(kWaitMs);
    while (previous < 100 && !deadline.hasExpired()) {
        QImage picture;
        QVERIFY(engine.grabber.CopyCurrentFrame(picture));
        const int index = frameIndexOf(picture);
        QVERIFY2(index >= previous,
                 qPrintable(QStringLiteral("%1 after %2").arg(index).arg(previous)));
        previous = index;
        ++copies;
        if (copies % 50 == 0) {
            held.push_back(engine.graph.currentFrame());
        }
        QCoreApplication::processEvents();
    }
    QVERIFY(previous >= 100);
    QVERIFY(copies > 200);
    for (const QImage& frame : held) {
        QVERIFY(frameIndexOf(frame) >= 0);
    }
}

void TestFilterGraph::manyHeldCopiesOfOneFrame_data() {
    QTest::addColumn<int>("copies");
    // GStreamer counts the concurrent read maps of a memory in 8 bits: past 255 the count
    // wraps, and the releases that follow fail with criticals (caught as warnings).
    QTest::addRow("one past the count") << 257;
    QTest::addRow("a viewer's history") << 2000;
}

void TestFilterGraph::manyHeldCopiesOfOneFrame() {
    QFETCH(int, copies);
    Engine engine;
    engine.render(Film::FrameIndex); // paused: the prerolled frame stays the newest
    std::vector<QImage> held;
    for (int i = 0; i < copies; ++i) {
        held.push_back(engine.graph.currentFrame());
        if (i % 2 == 0) {
            QImage picture; // the grabber's copies come and go between the held ones
            QVERIFY(engine.grabber.CopyCurrentFrame(picture));
            QCOMPARE(frameIndexOf(picture), 0);
        }
    }
    for (const QImage& frame : held) {
        QCOMPARE(frameIndexOf(frame), 0);
    }
    held.clear();
    // The frame's buffer is whole again: the film plays on and new frames show.
    engine.graph.run();
    QTRY_VERIFY_WITH_TIMEOUT(frameIndexOf(engine.grab()) >= 10, kWaitMs);
}

void TestFilterGraph::graphIsPublishedForViewers() {
    Engine engine;
    engine.render(Film::VideoOnly);
    engine.graph.run();
    const QString name = QStringLiteral("FilterGraph %1 pid %2.dot")
                             .arg(QString::asprintf("%p", static_cast<void*>(&engine.graph)),
                                  QString::number(::getpid(), 16));
    QTRY_VERIFY_WITH_TIMEOUT(QFile(QDir(m_dotDir.path()).filePath(name)).size() > 0, kWaitMs);
}

QTEST_GUILESS_MAIN(TestFilterGraph)
#include "tst_filtergraph.moc"
