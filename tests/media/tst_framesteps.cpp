#include "Engine.h"
#include "Films.h"
#include "FilterGraph.h"
#include "FrameList.h"
#include "GstHandle.h"
#include "JpegEncoder.h"
#include "SampleGrabber.h"

#include <glib.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <QBuffer>
#include <QImageReader>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

using fixtures::Film;
using fixtures::filmFrames;
using fixtures::filmPath;
using fixtures::frameIndexOf;
using media::TFilterGraph;
using media::TSampleGrabber;

Q_DECLARE_METATYPE(fixtures::Film)

namespace {

constexpr qint64 kMs = 1'000'000;
constexpr qint64 kNsPerTick = 100;

// A paused film with its grabber, and when each of its frames starts as the engine reads
// the film: the frames of the film as made, counted from the first one the engine shows.
struct PausedFilm {
    explicit PausedFilm(Film film) : starts(filmFrames(film)) {
        graph.setActive(true);
        grabber.setFilterGraph(&graph);
        graph.renderFile(filmPath(film));
        graph.pause();
        first = frameIndexOf(shown());
        firstStart = graph.currentPositionTicks().value_or(-1) * kNsPerTick;
    }
    QImage shown() const {
        QImage picture;
        grabber.CopyCurrentFrame(picture);
        return picture;
    }
    // The start of frame `index` in the engine's stream time.
    qint64 startOf(int index) const { return firstStart + starts.at(index) - starts.at(first); }
    // The frame an independent decoder shows at `ns`: the largest start <= ns; before the
    // first frame, the first frame.
    int frameAt(qint64 ns) const {
        int frame = first;
        for (int i = first; i < static_cast<int>(starts.size()) && startOf(i) <= ns; ++i) {
            frame = i;
        }
        return frame;
    }
    qint64 positionNs() const { return graph.currentPositionTicks().value_or(-1) * kNsPerTick; }

    TFilterGraph graph;
    TSampleGrabber grabber;
    std::vector<qint64> starts;
    int first = -1;
    qint64 firstStart = -1;
};

// The index of the last frame an independent decoder (decodebin to the end) gets out of the
// film; -1 when it gets none.
int lastDecodedFrame(const QString& path) {
    namespace gst = media::gst;
    const QString description =
        QStringLiteral("filesrc location=\"%1\" ! decodebin ! videoconvert ! "
                       "video/x-raw,format=BGRx ! appsink name=sink sync=false")
            .arg(path);
    const gst::Element pipeline =
        gst::Element::adopt(gst_parse_launch(description.toUtf8().constData(), nullptr));
    if (!pipeline) {
        return -1;
    }
    const gst::Element sink =
        gst::Element::adopt(gst_bin_get_by_name(pipeline.as<GstBin>(), "sink"));
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    int last = -1;
    while (gst::SamplePtr sample{
        gst_app_sink_try_pull_sample(sink.as<GstAppSink>(), 20 * GST_SECOND)}) {
        const gst::MappedFrame mapped(std::move(sample));
        if (!mapped.isMapped()) {
            break;
        }
        const GstVideoFrame& frame = mapped.frame();
        last = frameIndexOf(QImage(static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                                   GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame),
                                   GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), QImage::Format_RGB32));
    }
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return last;
}

// Counts the seeks the pipeline's elements pass on, through a tracer hook of GStreamer's: a seek
// on the playbin goes to each sink and upstream from there as one event, known by its number.
class SeekCounter {
public:
    SeekCounter() {
        g_object_set_data(asObject(m_tracer), "counter", this);
        gst_tracing_register_hook(m_tracer, "pad-push-event-pre", G_CALLBACK(&onEvent));
    }
    ~SeekCounter() { g_object_set_data(asObject(m_tracer), "counter", nullptr); }
    SeekCounter(const SeekCounter&) = delete;
    SeekCounter& operator=(const SeekCounter&) = delete;

    void reset() {
        std::lock_guard lock(m_mutex);
        m_seeks.clear();
    }
    std::size_t count() const {
        std::lock_guard lock(m_mutex);
        return m_seeks.size();
    }

private:
    static GObject* asObject(gpointer object) { return static_cast<GObject*>(object); }
    // A tracer of no kind of its own: only the hook matters.
    static GType tracerType() {
        static const GType type = g_type_register_static_simple(
            GST_TYPE_TRACER, "FrameluxTestSeekCounter", sizeof(GstTracerClass), nullptr,
            sizeof(GstTracer), nullptr, static_cast<GTypeFlags>(0));
        return type;
    }
    static void onEvent(GObject* tracer, GstClockTime, GstPad*, GstEvent* event) {
        auto* counter = static_cast<SeekCounter*>(g_object_get_data(tracer, "counter"));
        if (counter != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_SEEK) {
            std::lock_guard lock(counter->m_mutex);
            counter->m_seeks.insert(gst_event_get_seqnum(event));
        }
    }

    // A hook stays registered for the process's life: its tracer's one reference is the hooks'.
    GstTracer* const m_tracer =
        static_cast<GstTracer*>(gst_object_ref_sink(g_object_new(tracerType(), nullptr)));
    mutable std::mutex m_mutex;
    std::set<guint32> m_seeks;
};

} // namespace

class TestFrameSteps : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void seekShowsTheFrameOfThatTime_data();
    void seekShowsTheFrameOfThatTime();
    void stepsWalkFrameByFrame_data();
    void stepsWalkFrameByFrame();
    void singleFrameStepsVisitEveryPicture_data();
    void singleFrameStepsVisitEveryPicture();
    void frameStepsStopAtEitherEnd();
    void snapshotAfterStepsIsTheShownFrame();
    void goToEndShowsTheLastFrame_data();
    void goToEndShowsTheLastFrame();
    void pastTheDataOfACutFilm_data();
    void pastTheDataOfACutFilm();
    void pauseKeepsTheShownFrame_data();
    void pauseKeepsTheShownFrame();
    void playOnAfterSteps_data();
    void playOnAfterSteps();
    void seekWhileRunningPlaysOnFromThere();
    void lengthUnknownAtOpenStillSeeks_data();
    void lengthUnknownAtOpenStillSeeks();
    void backStepsPayOneSeekPerInterval_data();
    void backStepsPayOneSeekPerInterval();
    void playsOnFromASeekThatKeptItsLeadIn();

private:
    std::unique_ptr<SeekCounter> m_seeks;
};

void TestFrameSteps::initTestCase() {
    media::InitEngine(nullptr, nullptr);
    g_log_set_default_handler(
        [](const gchar* domain, GLogLevelFlags level, const gchar* text, gpointer) {
            if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
                qWarning("%s: %s", domain != nullptr ? domain : "GLib", text);
            }
        },
        nullptr);
    m_seeks = std::make_unique<SeekCounter>();
}

void TestFrameSteps::init() {
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
}

// Targets by frame as made: `frame` -1 is 0 s; otherwise the target is `offset` ns from
// that frame's start. Each row names what makes its film hard there.
void TestFrameSteps::seekShowsTheFrameOfThatTime_data() {
    QTest::addColumn<Film>("film");
    QTest::addColumn<int>("frame");
    QTest::addColumn<qint64>("offset");
    struct Row {
        const char* name;
        Film film;
        int frame;
        qint64 offset;
    };
    // Keyframes: every 25th frame (H.264, MPEG-4), every 30th (VP8), every 12th (MPEG-2).
    const Row rows[] = {
        {"held: 0 s", Film::HeldFrames, -1, 0},
        {"held: inside the first frame's 2 s", Film::HeldFrames, 0, 1000 * kMs},
        {"held: just before frame 1", Film::HeldFrames, 1, -1 * kMs},
        {"held: on frame 1", Film::HeldFrames, 1, 0},
        {"held: inside frame 40's second", Film::HeldFrames, 40, 500 * kMs},
        {"held: mid 37", Film::HeldFrames, 37, 15 * kMs},
        {"held: before keyframe 50", Film::HeldFrames, 50, -1 * kMs},
        {"whole ms: 0 s", Film::WholeMilliseconds, -1, 0},
        {"whole ms: on 0.300 s", Film::WholeMilliseconds, 9, 0},
        {"whole ms: on 2.500 s", Film::WholeMilliseconds, 75, 0},
        {"whole ms: mid 37", Film::WholeMilliseconds, 37, 15 * kMs},
        {"whole ms: before keyframe 60", Film::WholeMilliseconds, 60, -1 * kMs},
        {"mpeg-4 avi: 0 s", Film::Mpeg4InAvi, -1, 0},
        {"mpeg-4 avi: on 1 s", Film::Mpeg4InAvi, 25, 0},
        {"mpeg-4 avi: on 2.1 s", Film::Mpeg4InAvi, 52, 20 * kMs},
        {"mpeg-4 avi: mid 83", Film::Mpeg4InAvi, 83, 10 * kMs},
        {"mpeg-4 avi: before keyframe 100", Film::Mpeg4InAvi, 100, -1 * kMs},
        {"dvd: 0 s", Film::DvdProgramStream, -1, 0},
        {"dvd: mid 7", Film::DvdProgramStream, 7, 20 * kMs},
        {"dvd: on 50", Film::DvdProgramStream, 50, 0},
        {"dvd: before keyframe 84", Film::DvdProgramStream, 84, -1 * kMs},
        {"dvd short: 0 s", Film::DvdShortClip, -1, 0},
        {"dvd short: mid 22", Film::DvdShortClip, 22, 20 * kMs},
        {"dvd short: before keyframe 12", Film::DvdShortClip, 12, -1 * kMs},
        {"excerpt: 0 s", Film::BroadcastExcerpt, -1, 0},
        {"excerpt: on 75", Film::BroadcastExcerpt, 75, 0},
        {"excerpt: mid 88", Film::BroadcastExcerpt, 88, 20 * kMs},
        {"excerpt: before keyframe 100", Film::BroadcastExcerpt, 100, -1 * kMs},
        {"raw mpeg-2: 0 s", Film::RawMpegVideo, -1, 0},
        {"raw mpeg-2: mid 37", Film::RawMpegVideo, 37, 20 * kMs},
        {"raw mpeg-2: on 61", Film::RawMpegVideo, 61, 0},
        {"raw mpeg-2: before keyframe 120", Film::RawMpegVideo, 120, -1 * kMs},
        {"late sound: 0 s", Film::LateSound, -1, 0},
        {"late sound: mid 37", Film::LateSound, 37, 20 * kMs},
        {"late sound: on 61", Film::LateSound, 61, 0},
        {"late sound: before keyframe 75", Film::LateSound, 75, -1 * kMs},
        // Keyframes every 12th frame; the system clock starts 0.69 s before the first frame.
        {"vcd: 0 s", Film::VcdProgramStream, -1, 0},
        {"vcd: mid 7", Film::VcdProgramStream, 7, 20 * kMs},
        {"vcd: on 50", Film::VcdProgramStream, 50, 0},
        {"vcd: before keyframe 84", Film::VcdProgramStream, 84, -1 * kMs},
        {"avchd: 0 s", Film::AvchdExcerpt, -1, 0},
        {"avchd: mid 37", Film::AvchdExcerpt, 37, 20 * kMs},
        {"avchd: on 75", Film::AvchdExcerpt, 75, 0},
        {"avchd: before keyframe 100", Film::AvchdExcerpt, 100, -1 * kMs},
        // Opens on frame 22: the first of the two pictures shown before the first keyframe (24).
        {"camera clip: 0 s", Film::CameraClip, -1, 0},
        {"camera clip: on 23", Film::CameraClip, 23, 0},
        {"camera clip: on keyframe 24", Film::CameraClip, 24, 0},
        {"camera clip: mid 37", Film::CameraClip, 37, 20 * kMs},
        {"camera clip: before keyframe 48", Film::CameraClip, 48, -1 * kMs},
        // Opens on the I-picture (24): the two shown before it were predicted from pictures
        // cut off, and decode grey.
        {"open gop cut: 0 s", Film::OpenGopCut, -1, 0},
        {"open gop cut: mid 37", Film::OpenGopCut, 37, 20 * kMs},
        {"sound first: 0 s", Film::SoundFirstStream, -1, 0},
        {"sound first: mid 37", Film::SoundFirstStream, 37, 20 * kMs},
        {"sound first: on 75", Film::SoundFirstStream, 75, 0},
        {"sound first: before keyframe 125", Film::SoundFirstStream, 125, -1 * kMs},
        {"theora: 0 s", Film::OggTheora, -1, 0},
        {"theora: mid 37", Film::OggTheora, 37, 20 * kMs},
        {"theora: before keyframe 100", Film::OggTheora, 100, -1 * kMs},
        // Open groups: the two B-VOPs after each keyframe show before it.
        {"mpeg-4 open gop: on 1 s", Film::Mpeg4InAviUnpacked, 25, 0},
        {"mpeg-4 open gop: mid 52", Film::Mpeg4InAviUnpacked, 52, 20 * kMs},
        {"mpeg-4 open gop: before keyframe 75", Film::Mpeg4InAviUnpacked, 75, -1 * kMs},
        {"mpeg-4 open gop: after keyframe 100", Film::Mpeg4InAviUnpacked, 101, 0},
    };
    for (const Row& row : rows) {
        QTest::addRow("%s", row.name) << row.film << row.frame << row.offset;
    }
}

void TestFrameSteps::seekShowsTheFrameOfThatTime() {
    QFETCH(Film, film);
    QFETCH(int, frame);
    QFETCH(qint64, offset);
    PausedFilm paused(film);
    // The film opens on its first frame (the excerpt's first whole one), and the time counts
    // from it: not from the sound, nor from a stream clock that starts earlier.
    const int first = film == Film::BroadcastExcerpt ? 25
                      : film == Film::CameraClip     ? 22
                      : film == Film::OpenGopCut     ? 24
                                                     : 0;
    QCOMPARE(paused.first, first);
    QCOMPARE(paused.firstStart, 0);
    const qint64 target = frame < 0 ? 0 : paused.startOf(frame) + offset;
    const int expected = paused.frameAt(target);
    // Somewhere else first, so a seek that does nothing cannot pass.
    const qint64 elsewhere =
        paused.startOf(expected == paused.first + 3 ? paused.first + 5 : paused.first + 3);
    QVERIFY(paused.graph.setPositionTicks(elsewhere / kNsPerTick));
    QCOMPARE(frameIndexOf(paused.shown()), paused.frameAt(elsewhere));

    QVERIFY(paused.graph.setCurrentPosition(static_cast<double>(target) / 1e9));
    QCOMPARE(frameIndexOf(paused.shown()), expected);
    QCOMPARE(paused.positionNs(), std::max(target, paused.firstStart));
    QCOMPARE(paused.graph.state(), media::Paused);
}

void TestFrameSteps::stepsWalkFrameByFrame_data() {
    QTest::addColumn<Film>("film");
    QTest::addColumn<double>("from"); // seconds from the first frame
    QTest::addRow("motion jpeg") << Film::FrameIndex << 0.7;
    QTest::addRow("h.264 with sound") << Film::LateSound << 0.7;
    QTest::addRow("held frames") << Film::HeldFrames << 0.7;
    QTest::addRow("vcd") << Film::VcdProgramStream << 0.7;
    QTest::addRow("vcd without sound") << Film::VcdSilent << 0.7;
    QTest::addRow("vcd without sound, from the start") << Film::VcdSilent << 0.0;
    QTest::addRow("avchd") << Film::AvchdExcerpt << 0.7;
    QTest::addRow("sound first") << Film::SoundFirstStream << 0.7;
    QTest::addRow("camera clip, from the start") << Film::CameraClip << 0.0;
    QTest::addRow("theora") << Film::OggTheora << 0.7;
    QTest::addRow("mpeg-4 open gop") << Film::Mpeg4InAviUnpacked << 0.7;
}

// As the step buttons do: read the position, add or take 0.1 s, put it back.
void TestFrameSteps::stepsWalkFrameByFrame() {
    QFETCH(Film, film);
    QFETCH(double, from);
    PausedFilm paused(film);
    const double start = from;
    QVERIFY(paused.graph.setCurrentPosition(start));
    for (const double step : {0.1, -0.1}) {
        for (int i = 0; i < 20; ++i) {
            const double position = paused.graph.currentPosition().value_or(-1);
            QVERIFY(paused.graph.setCurrentPosition(position + step));
            const qint64 target = std::llround((position + step) * 1e9);
            QCOMPARE(paused.positionNs(), target);
            QCOMPARE(frameIndexOf(paused.shown()), paused.frameAt(target));
        }
    }
    QCOMPARE(paused.positionNs(), std::llround(start * 1e9));
    QCOMPARE(paused.graph.state(), media::Paused);
}

// Whatever way the frame came (decoded on, from the cache, by a seek), the grabber hands
// out exactly the frame shown, and the JPEG made of it shows that frame.
void TestFrameSteps::singleFrameStepsVisitEveryPicture_data() {
    QTest::addColumn<Film>("film");
    QTest::addColumn<double>("from"); // seconds; where the walk starts, the cache cold there
    // Every frame's number is exact: a constant rate, or a container that times each picture.
    QTest::addColumn<bool>("constant");
    QTest::addRow("motion jpeg") << Film::FrameIndex << 0.0 << true;
    QTest::addRow("h.264 with sound") << Film::LateSound << 0.0 << true;
    QTest::addRow("h.264, mid film") << Film::LateSound << 3.0 << true;
    QTest::addRow("held frames, mp4") << Film::HeldFrames << 0.0 << true;
    QTest::addRow("held frames, mid film") << Film::HeldFrames << 3.0 << true;
    QTest::addRow("whole milliseconds, webm") << Film::WholeMilliseconds << 1.0 << true;
    QTest::addRow("mpeg-4 avi") << Film::Mpeg4InAvi << 0.0 << true;
    QTest::addRow("mpeg-4 open gop") << Film::Mpeg4InAviUnpacked << 2.0 << true;
    QTest::addRow("dvd") << Film::DvdProgramStream << 1.0 << true;
    // Not the VCD film with sound: GStreamer's parser gives pictures 1 and 2 of its first group
    // the starts of pictures 2 and 3 (the program stream times only some of them), so picture 2
    // has no start of its own to step to.
    QTest::addRow("vcd without sound") << Film::VcdSilent << 0.0 << true;
    QTest::addRow("broadcast ts") << Film::BroadcastExcerpt << 1.0 << true;
    QTest::addRow("avchd") << Film::AvchdExcerpt << 0.0 << true;
    QTest::addRow("sound first") << Film::SoundFirstStream << 0.0 << true;
    QTest::addRow("camera clip") << Film::CameraClip << 0.0 << false;
    QTest::addRow("theora") << Film::OggTheora << 0.0 << true;
}

// Every picture in turn, whatever its duration: the index painted in each frame, not any
// timestamp, tells which one is shown. Back from a place no step has seen, the lead-in a seek
// keeps serves the walk. Where the frame is, as the readout says it, is checked against the
// film as it was made: its start always, its number wherever it claims to be exact. The
// number is checked against an independent decoder's list of the frames, too.
void TestFrameSteps::singleFrameStepsVisitEveryPicture() {
    QFETCH(Film, film);
    QFETCH(double, from);
    QFETCH(bool, constant);
    const std::vector<qint64> listed = fixtures::independentFrameList(filmPath(film));
    QVERIFY2(!listed.empty(), "ffprobe lists no frames");
    PausedFilm paused(film);
    if (from > 0) {
        QVERIFY(paused.graph.setCurrentPosition(from));
    }
    // A container's per-frame times are read in the background once the picture stands still.
    if (constant) {
        QTRY_VERIFY_WITH_TIMEOUT(paused.graph.shownFrame()->exactNumber, 20000);
    }
    auto checkShown = [&](int expected) {
        QCOMPARE(frameIndexOf(paused.shown()), expected);
        const auto where = paused.graph.shownFrame();
        QVERIFY(where.has_value());
        const qint64 start = paused.starts.at(expected) - paused.starts.at(paused.first);
        QVERIFY2(std::abs(where->startNs - start) <= kMs,
                 qPrintable(QStringLiteral("%1 ns for %2").arg(where->startNs).arg(start)));
        QVERIFY(!constant || where->exactNumber);
        if (where->exactNumber) {
            QCOMPARE(where->number, static_cast<qint64>(expected - paused.first));
            QVERIFY(where->number < static_cast<qint64>(listed.size()));
            const qint64 listedStart = listed.at(static_cast<std::size_t>(where->number));
            QVERIFY2(std::abs(where->startNs - listedStart) <= kMs,
                     qPrintable(QStringLiteral("frame %1 starts at %2 ns; ffprobe: %3 ns")
                                    .arg(where->number)
                                    .arg(where->startNs)
                                    .arg(listedStart)));
        }
    };
    const int start = frameIndexOf(paused.shown());
    QVERIFY(start >= 0);
    checkShown(start);
    const int last = static_cast<int>(paused.starts.size()) - 1;
    const int forward = std::min(25, last - start);
    for (int i = 1; i <= forward; ++i) {
        QVERIFY(paused.graph.stepFrame(true));
        checkShown(start + i);
    }
    const int back = std::min(25 + forward, start + forward - paused.first);
    for (int i = 1; i <= back; ++i) {
        QVERIFY(paused.graph.stepFrame(false));
        checkShown(start + forward - i);
    }
    QCOMPARE(paused.graph.state(), media::Paused);
}

// At the first and the last picture a step their way does nothing.
void TestFrameSteps::frameStepsStopAtEitherEnd() {
    PausedFilm paused(Film::LateSound);
    QVERIFY(!paused.graph.stepFrame(false));
    QCOMPARE(frameIndexOf(paused.shown()), paused.first);
    QVERIFY(paused.graph.stepFrame(true));
    QVERIFY(paused.graph.stepFrame(false));
    QCOMPARE(frameIndexOf(paused.shown()), paused.first);
    QVERIFY(!paused.graph.stepFrame(false));
    const double end = paused.graph.duration().value_or(-1);
    QVERIFY(paused.graph.setCurrentPosition(end));
    const int last = frameIndexOf(paused.shown());
    QCOMPARE(last, static_cast<int>(paused.starts.size()) - 1);
    QVERIFY(!paused.graph.stepFrame(true));
    QCOMPARE(frameIndexOf(paused.shown()), last);
    QVERIFY(paused.graph.stepFrame(false));
    QCOMPARE(frameIndexOf(paused.shown()), last - 1);
}

void TestFrameSteps::snapshotAfterStepsIsTheShownFrame() {
    PausedFilm paused(Film::LateSound);
    const double steps[] = {0.1, 0.1, -0.1, 0.1, 0.1, 0.1, -0.1, -0.1, 2.5, -0.1, 0.1, -0.1};
    for (const double step : steps) {
        const double position = paused.graph.currentPosition().value_or(-1);
        QVERIFY(paused.graph.setCurrentPosition(position + step));
        const QImage grabbed = paused.shown();
        const QImage shown = paused.graph.currentFrame();
        QCOMPARE(grabbed.size(), shown.size());
        for (int y = 0; y < shown.height(); ++y) {
            QVERIFY(std::equal(shown.constScanLine(y), shown.constScanLine(y) + shown.width() * 4,
                               grabbed.constScanLine(y)));
        }
        const int expected = paused.frameAt(std::llround((position + step) * 1e9));
        QCOMPARE(frameIndexOf(grabbed), expected);
        QByteArray jpeg = media::encodeJpeg(grabbed);
        QBuffer buffer(&jpeg);
        QImageReader reader(&buffer, "jpeg");
        QCOMPARE(frameIndexOf(reader.read()), expected);
    }
}

// As the end button does: the length, then back two steps as the step buttons do. The film
// ends at its length, so the end shows the last frame and the steps land as from any other
// position.
void TestFrameSteps::goToEndShowsTheLastFrame_data() {
    QTest::addColumn<Film>("film");
    QTest::addRow("motion jpeg") << Film::FrameIndex;
    QTest::addRow("h.264 with sound") << Film::LateSound;
    QTest::addRow("vcd") << Film::VcdProgramStream;
    QTest::addRow("sound first") << Film::SoundFirstStream;
    QTest::addRow("avchd") << Film::AvchdExcerpt;
}

void TestFrameSteps::goToEndShowsTheLastFrame() {
    QFETCH(Film, film);
    PausedFilm paused(film);
    const std::optional<double> length = paused.graph.duration();
    QVERIFY(length && *length > 1.0);
    QVERIFY(paused.graph.setCurrentPosition(*length));
    QCOMPARE(frameIndexOf(paused.shown()), static_cast<int>(paused.starts.size()) - 1);
    // (A demuxer may learn a longer length on the way.)
    QCOMPARE(paused.graph.currentPositionTicks(), std::llround(*length * 1e9) / kNsPerTick);
    qint64 target = 0;
    for (int step = 1; step <= 2; ++step) {
        const double position = paused.graph.currentPosition().value_or(-1);
        QVERIFY(paused.graph.setCurrentPosition(position - 0.1));
        target = std::llround((position - 0.1) * 1e9);
    }
    QCOMPARE(paused.graph.currentPositionTicks(), target / kNsPerTick);
    QCOMPARE(frameIndexOf(paused.shown()), paused.frameAt(target));
}

// A film whose index (at its front) promises more than the file holds. Past the data, the
// demuxer ends the stream without a frame: that is a miss at once, and the position shows
// the last frame there is, as an independent decoder finds it. A miss that waited would run
// into the engine's bound and show an earlier frame.
void TestFrameSteps::pastTheDataOfACutFilm_data() {
    QTest::addColumn<double>("step"); // 0: the end button
    QTest::addRow("go to end") << 0.0;
    QTest::addRow("5 s steps") << 5.0;
}

void TestFrameSteps::pastTheDataOfACutFilm() {
    QFETCH(double, step);
    const int last = lastDecodedFrame(filmPath(Film::CutFastStart));
    QVERIFY(last > 0 && last < 150);
    PausedFilm paused(Film::CutFastStart);
    const double length = paused.graph.duration().value_or(0);
    QCOMPARE(length, 20.0); // as the index says
    if (step == 0.0) {
        QVERIFY(paused.graph.setCurrentPosition(length));
    } else {
        while (paused.graph.currentPosition().value_or(length) < length - step) {
            QVERIFY(paused.graph.setCurrentPosition(*paused.graph.currentPosition() + step));
            const int shown = frameIndexOf(paused.shown());
            QCOMPARE(shown, std::min(paused.frameAt(paused.positionNs()), last));
        }
    }
    QCOMPARE(frameIndexOf(paused.shown()), last);
    // Back inside the data, a step lands as anywhere else.
    QVERIFY(paused.graph.setCurrentPosition(paused.startOf(last) / 1e9 - 0.1));
    QCOMPARE(frameIndexOf(paused.shown()), paused.frameAt(paused.startOf(last) - 100 * kMs));
}

// Paused while playing, the position is where the shown frame starts (not the renderer's
// clock, which has run on into the frame): a step then counts from the frame the user sees.
void TestFrameSteps::pauseKeepsTheShownFrame_data() {
    QTest::addColumn<Film>("film");
    QTest::addRow("theora") << Film::OggTheora;
    QTest::addRow("h.264 with sound") << Film::LateSound;
    QTest::addRow("sound first") << Film::SoundFirstStream;
    QTest::addRow("vcd") << Film::VcdProgramStream;
}

void TestFrameSteps::pauseKeepsTheShownFrame() {
    QFETCH(Film, film);
    PausedFilm paused(film);
    paused.graph.run();
    QTRY_VERIFY_WITH_TIMEOUT(frameIndexOf(paused.shown()) >= 20, 20000);
    paused.graph.pause();
    const int shown = frameIndexOf(paused.shown());
    QCOMPARE(paused.positionNs(), paused.startOf(shown));
    QVERIFY(paused.graph.setCurrentPosition(*paused.graph.currentPosition() + 0.1));
    QCOMPARE(frameIndexOf(paused.shown()), paused.frameAt(paused.startOf(shown) + 100 * kMs));
}

// Steps move the picture alone; playing on starts from the shown frame, not from where
// the decoder or the sound had got to, nor from where a demuxer that lands late had to seek
// to find it (a program stream).
void TestFrameSteps::playOnAfterSteps_data() {
    QTest::addColumn<Film>("film");
    QTest::addRow("h.264 with sound") << Film::LateSound;
    QTest::addRow("vcd") << Film::VcdProgramStream;
}

void TestFrameSteps::playOnAfterSteps() {
    QFETCH(Film, film);
    PausedFilm paused(film);
    QVERIFY(paused.graph.setCurrentPosition(3.0));
    for (int i = 0; i < 5; ++i) {
        QVERIFY(paused.graph.setCurrentPosition(*paused.graph.currentPosition() - 0.1));
    }
    const int stepped = frameIndexOf(paused.shown());
    QCOMPARE(stepped, paused.frameAt(2500 * kMs));
    paused.graph.run();
    QVERIFY(paused.positionNs() >= 2500 * kMs);
    QTRY_VERIFY_WITH_TIMEOUT(frameIndexOf(paused.shown()) > stepped + 2, 20000);
    paused.graph.pause();
    QVERIFY(frameIndexOf(paused.shown()) > stepped);
    QCOMPARE(frameIndexOf(paused.shown()), paused.frameAt(paused.positionNs()));
}

// While running, a seek (the slider, a 5 s step) shows nothing before its target and plays on.
void TestFrameSteps::seekWhileRunningPlaysOnFromThere() {
    PausedFilm film(Film::LateSound);
    film.graph.run();
    QTRY_VERIFY_WITH_TIMEOUT(frameIndexOf(film.shown()) > 5, 20000);
    QVERIFY(film.graph.setCurrentPosition(4.0));
    QVERIFY(frameIndexOf(film.shown()) >= 100);
    QVERIFY(film.positionNs() >= 4000 * kMs);
    QTRY_VERIFY_WITH_TIMEOUT(frameIndexOf(film.shown()) > 101, 20000);
    const int before = frameIndexOf(film.shown());
    QVERIFY(film.graph.setCurrentPosition(1.0));
    const int shown = frameIndexOf(film.shown()); // back: 3 s of film would take 3 s to play
    QVERIFY2(shown >= 25 && shown < before, qPrintable(QString::number(shown)));
    QCOMPARE(film.graph.state(), media::Running);
}

// A raw video stream tells its length only once it has been read. Until then the engine has
// no length to give (not 0 s, which the end button would seek to); it seeks all the same.
void TestFrameSteps::lengthUnknownAtOpenStillSeeks_data() {
    QTest::addColumn<Film>("film");
    QTest::addRow("mpeg-2") << Film::RawMpegVideo;
    QTest::addRow("mpeg-1") << Film::RawMpeg1Video;
}

void TestFrameSteps::lengthUnknownAtOpenStillSeeks() {
    QFETCH(Film, film);
    PausedFilm paused(film);
    for (int i = 0; i < 5; ++i) {
        QVERIFY(paused.graph.setCurrentPosition(*paused.graph.currentPosition() + 0.1));
    }
    QCOMPARE(frameIndexOf(paused.shown()), 12);
    QCOMPARE(paused.graph.duration(), std::nullopt);
    QCOMPARE(paused.graph.durationTicks(), std::nullopt);
    QCOMPARE(paused.graph.stopPositionTicks(), std::nullopt);
    QVERIFY(!(paused.graph.seekingCapabilities() & media::CanGetDuration));
    QVERIFY(paused.graph.seekingCapabilities() & media::CanSeekBackwards);
    QVERIFY(paused.graph.setCurrentPosition(4.0));
    QCOMPARE(frameIndexOf(paused.shown()), 100);
    QVERIFY(paused.graph.setCurrentPosition(0.0));
    QCOMPARE(frameIndexOf(paused.shown()), 0);
}

// From a frame none before which was decoded, ten steps back pay one seek: the frames it
// decodes from the keyframe up to its target stay for the steps after it. Each walk starts on
// a keyframe (a seek there decodes nothing before it) and stays inside the interval before it,
// down to the film's first frame in one row; each step shows the frame of its time.
void TestFrameSteps::backStepsPayOneSeekPerInterval_data() {
    QTest::addColumn<Film>("film");
    QTest::addColumn<int>("keyframe");
    QTest::addColumn<qint64>("step");
    QTest::addColumn<int>("seeks"); // at most
    struct Row {
        const char* name;
        Film film;
        int keyframe;
        qint64 step;
        int seeks = 1;
    };
    const Row rows[] = {
        {"h.264 mp4, 0.1 s steps", Film::LongKeyInterval, 100, 100 * kMs},
        {"h.264 mp4, down to the first frame", Film::LongKeyInterval, 50, 200 * kMs},
        {"h.264 mp4, frame steps", Film::LongKeyInterval, 150, 40 * kMs},
        {"h.264 mkv", Film::LateSound, 75, 40 * kMs},
        {"held frames", Film::HeldFrames, 75, 40 * kMs},
        {"mpeg-4 avi, packed", Film::Mpeg4InAvi, 100, 40 * kMs},
        // The B-VOPs shown before the keyframe are decoded after it: the seek there finds the
        // first of them missing and is repeated from further back.
        {"mpeg-4 avi, open gop", Film::Mpeg4InAviUnpacked, 100, 40 * kMs, 2},
        {"vp8 webm", Film::WholeMilliseconds, 60, 33 * kMs},
        {"theora", Film::OggTheora, 100, 40 * kMs},
        {"dvd", Film::DvdProgramStream, 84, 40 * kMs},
        {"vcd", Film::VcdProgramStream, 84, 40 * kMs},
        {"ts excerpt", Film::BroadcastExcerpt, 100, 40 * kMs},
        {"avchd", Film::AvchdExcerpt, 100, 40 * kMs},
    };
    for (const Row& row : rows) {
        QTest::addRow("%s", row.name) << row.film << row.keyframe << row.step << row.seeks;
    }
}

void TestFrameSteps::backStepsPayOneSeekPerInterval() {
    QFETCH(Film, film);
    QFETCH(int, keyframe);
    QFETCH(qint64, step);
    QFETCH(int, seeks);
    PausedFilm paused(film);
    // Inside the frames, not on their starts, which some containers round.
    QVERIFY(paused.graph.setPositionTicks((paused.startOf(keyframe) + 15 * kMs) / kNsPerTick));
    QCOMPARE(frameIndexOf(paused.shown()), keyframe);
    m_seeks->reset();
    for (int i = 0; i < 10; ++i) {
        const double position = paused.graph.currentPosition().value_or(-1);
        QVERIFY(paused.graph.setCurrentPosition(position - static_cast<double>(step) / 1e9));
        const qint64 target = std::llround((position - static_cast<double>(step) / 1e9) * 1e9);
        QCOMPARE(paused.positionNs(), std::max<qint64>(target, 0));
        QCOMPARE(frameIndexOf(paused.shown()), paused.frameAt(target));
    }
    QVERIFY2(m_seeks->count() <= static_cast<std::size_t>(seeks),
             qPrintable(QString::number(m_seeks->count())));
    QCOMPARE(paused.graph.state(), media::Paused);
}

// A paused seek that kept its lead-in leaves the renderer and the clock where an accurate seek
// leaves them: playing goes on from the target's frame at once, the position from the target.
void TestFrameSteps::playsOnFromASeekThatKeptItsLeadIn() {
    PausedFilm paused(Film::LongKeyInterval);
    QVERIFY(paused.graph.setCurrentPosition(3.5));
    QCOMPARE(frameIndexOf(paused.shown()), 87);
    m_seeks->reset();
    paused.graph.run();
    QCOMPARE(m_seeks->count(), 0u); // nothing to align
    QVERIFY(paused.positionNs() >= 3500 * kMs);
    QTRY_VERIFY_WITH_TIMEOUT(frameIndexOf(paused.shown()) > 90, 20000);
    paused.graph.pause();
    QCOMPARE(frameIndexOf(paused.shown()), paused.frameAt(paused.positionNs()));
    // Back inside the interval, the frames the seek decoded answer.
    m_seeks->reset();
    QVERIFY(paused.graph.setCurrentPosition(3.0));
    QCOMPARE(frameIndexOf(paused.shown()), 75);
    QCOMPARE(m_seeks->count(), 0u);
}

QTEST_GUILESS_MAIN(TestFrameSteps)
#include "tst_framesteps.moc"
