#include "fixtures/Films.h"
#include "media/BoundControl.h"
#include "media/EngineError.h"
#include "media/FilterGraph.h"
#include "media/SampleGrabber.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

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

bool near(QRgb pixel, QColor expected, int tolerance = 40) {
    return std::abs(qRed(pixel) - expected.red()) <= tolerance &&
           std::abs(qGreen(pixel) - expected.green()) <= tolerance &&
           std::abs(qBlue(pixel) - expected.blue()) <= tolerance;
}

} // namespace

class tst_FilterGraph : public QObject {
    Q_OBJECT

private slots:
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
};

void tst_FilterGraph::init() {
    // A warning from Qt or from the engine (it forwards GStreamer's) fails the test.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
}

void tst_FilterGraph::renderRefusesWhatIsNoFilm_data() {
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

void tst_FilterGraph::renderRefusesWhatIsNoFilm() {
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

void tst_FilterGraph::statesThroughTransport() {
    Engine engine;
    QCOMPARE(engine.graph.state(), media::Stopped); // active, empty
    engine.render(Film::VideoAudio);
    QCOMPARE(engine.graph.state(), media::Stopped);
    engine.graph.run();
    QCOMPARE(engine.graph.state(), media::Running);
    QTRY_VERIFY_WITH_TIMEOUT(engine.graph.currentPosition().value_or(0) > 0.2, kWaitMs);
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

void tst_FilterGraph::accurateSeekShowsThatFrame_data() {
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

void tst_FilterGraph::accurateSeekShowsThatFrame() {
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

void tst_FilterGraph::videoFacts_data() {
    QTest::addColumn<Film>("film");
    QTest::addColumn<QSize>("size");
    QTest::addRow("320x240") << Film::VideoOnly << QSize(320, 240);
    QTest::addRow("odd 321x241") << Film::Odd321x241 << QSize(321, 241);
    QTest::addRow("176x144") << Film::Small176x144 << QSize(176, 144);
}

void tst_FilterGraph::videoFacts() {
    QFETCH(Film, film);
    QFETCH(QSize, size);
    Engine engine;
    engine.render(film);
    QVERIFY(engine.graph.hasVideo());
    QCOMPARE(engine.graph.videoSize(), size);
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

void tst_FilterGraph::grabbedColours_data() {
    QTest::addColumn<Film>("film");
    QTest::addColumn<QColor>("colour");
    QTest::addRow("red") << Film::Red << QColor(Qt::red);
    QTest::addRow("blue") << Film::Blue << QColor(Qt::blue);
}

void tst_FilterGraph::grabbedColours() {
    QFETCH(Film, film);
    QFETCH(QColor, colour);
    Engine engine;
    engine.render(film);
    const QImage picture = engine.grab();
    for (const QPoint at : {QPoint(0, 0), QPoint(160, 120), QPoint(319, 239)}) {
        QVERIFY2(near(picture.pixel(at), colour), qPrintable(QColor(picture.pixel(at)).name()));
    }
}

QTEST_MAIN(tst_FilterGraph)
#include "tst_filtergraph.moc"
