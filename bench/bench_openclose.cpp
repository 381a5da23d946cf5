// Open/close memory benchmark: opens one 720x576 film again and again the way the main window
// does (a new graph, render, run, a few frames shown) and, interleaved with it in the same
// process, a bare loop that makes a new playbin per open with the same video chain. Prints a
// Markdown table of resident memory growth per 100 opens (median and spread over blocks,
// and over the whole run) beside malloc's bytes in use, which tell held memory from memory
// the allocator keeps.
// Usage: bench_openclose [opens per loop [engine|bare]]   (default 200, or 20 when BENCH_SMOKE
// is set; both loops. One loop alone is for a heap profiler. The film is made in a temporary
// folder: H.264 and AAC in MP4 when those encoders are installed, else Motion JPEG and PCM in AVI)

#include "Engine.h"
#include "EngineError.h"
#include "FilmMaking.h"
#include "FilterGraph.h"
#include "GstHandle.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using media::gst::Element;

constexpr int kBlock = 20;         // opens per measured block
constexpr int kWarmUp = 5;         // unmeasured opens per loop: plugins, types, caches
constexpr int kFramesPerOpen = 10; // frames shown before the next open
constexpr int kWaitMs = 10000;

long residentKb() {
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLong();
        }
    }
    return 0;
}

long heapInUseKb() {
    return static_cast<long>(mallinfo2().uordblks / 1024);
}

GObject* asObject(gpointer object) {
    return static_cast<GObject*>(object);
}

bool hasElement(const char* factory) {
    return static_cast<bool>(
        media::gst::Handle<GstElementFactory>::adopt(gst_element_factory_find(factory)));
}

// A 4 s film of 720x576 with sound; which kind it is, or empty when none could be made.
QString makeFilm(const QTemporaryDir& dir, QString& path) {
    const char* video = "videotestsrc num-buffers=100 pattern=ball ! video/x-raw,format=I420,"
                        "width=720,height=576,framerate=25/1";
    const char* audio = "audiotestsrc num-buffers=100 samplesperbuffer=1764 ! audio/x-raw,"
                        "rate=44100,channels=2";
    if (hasElement("x264enc") && hasElement("avenc_aac")) {
        path = dir.filePath(QStringLiteral("film.mp4"));
        if (bench::runToEnd(QStringLiteral("%1 ! x264enc ! h264parse ! mux. %2 ! audioconvert ! "
                                           "avenc_aac ! aacparse ! mux. mp4mux name=mux ! "
                                           "filesink location=\"%3\"")
                                .arg(QLatin1String(video), QLatin1String(audio), path),
                            120 * GST_SECOND)) {
            return QStringLiteral("H.264 and AAC in MP4");
        }
    }
    path = dir.filePath(QStringLiteral("film.avi"));
    if (bench::runToEnd(
            QStringLiteral("%1 ! jpegenc ! mux. %2 ! audioconvert ! audio/x-raw,"
                           "format=S16LE ! mux. avimux name=mux ! filesink location=\"%3\"")
                .arg(QLatin1String(video), QLatin1String(audio), path),
            120 * GST_SECOND)) {
        return QStringLiteral("Motion JPEG and PCM in AVI");
    }
    return {};
}

// One open as the main window makes it: a new graph, render, run, frames shown (the video
// window keeps the newest picture to paint it).
struct EngineLoop {
    media::TFilterGraph graph;
    QImage shown;

    void open(const QString& film) {
        graph.setActive(false);
        graph.setActive(true);
        graph.renderFile(film);
        int frames = 0;
        const QMetaObject::Connection connection =
            QObject::connect(&graph, &media::TFilterGraph::frameReady, &graph, [&] {
                shown = graph.currentFrame();
                ++frames;
            });
        graph.run();
        const QDeadlineTimer deadline(kWaitMs);
        while (frames < kFramesPerOpen && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        }
        QObject::disconnect(connection);
    }

    void close() {
        graph.setActive(false);
        shown = QImage();
    }
};

// The same open on a bare playbin made anew each time: the same video chain to an appsink
// whose newest sample is kept, sound to a clocked fakesink (there is no sound device here).
struct BareLoop {
    media::gst::SamplePtr shown;
    std::atomic<int> frames = 0;
    bool failed = false;

    static GstFlowReturn onSample(GstAppSink* sink, gpointer self) {
        auto* loop = static_cast<BareLoop*>(self);
        loop->shown.reset(gst_app_sink_pull_sample(sink)); // only this thread writes it
        ++loop->frames;
        return GST_FLOW_OK;
    }

    void open(const QByteArray& uri) {
        Element playbin = Element::adopt(gst_element_factory_make("playbin", nullptr));
        Element video = Element::adopt(gst_parse_bin_from_description(
            "videoconvert ! capsfilter caps=video/x-raw,format=BGRx ! videoflip "
            "video-direction=auto ! appsink name=renderer sync=true max-buffers=1 drop=true "
            "enable-last-sample=false caps=video/x-raw,format=BGRx",
            TRUE, nullptr));
        Element audio = Element::adopt(gst_element_factory_make("fakesink", nullptr));
        if (!playbin || !video || !audio) {
            failed = true;
            return;
        }
        Element renderer = Element::adopt(gst_bin_get_by_name(video.as<GstBin>(), "renderer"));
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &BareLoop::onSample;
        gst_app_sink_set_callbacks(renderer.as<GstAppSink>(), &callbacks, this, nullptr);
        g_object_set(asObject(audio.get()), "sync", TRUE, nullptr);
        g_object_set(asObject(playbin.get()), "video-sink", video.get(), "audio-sink", audio.get(),
                     "uri", uri.constData(), nullptr);
        gst_util_set_object_arg(asObject(playbin.get()), "flags",
                                "video+audio+soft-volume+native-video");
        media::gst::Bus bus = media::gst::Bus::adopt(gst_element_get_bus(playbin.get()));
        frames = 0;
        gst_element_set_state(playbin.get(), GST_STATE_PAUSED);
        const auto types = static_cast<GstMessageType>(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR);
        media::gst::MessagePtr message{
            gst_bus_timed_pop_filtered(bus.get(), kWaitMs * GST_MSECOND, types)};
        failed = failed || !message || GST_MESSAGE_TYPE(message.get()) != GST_MESSAGE_ASYNC_DONE;
        gst_element_set_state(playbin.get(), GST_STATE_PLAYING);
        const QDeadlineTimer deadline(kWaitMs);
        while (frames < kFramesPerOpen && !deadline.hasExpired()) {
            g_usleep(2000);
        }
        gst_element_set_state(playbin.get(), GST_STATE_NULL);
        // The newest sample stays shown until the next open's first frame, as the window's.
    }
};

struct Growth {
    std::vector<double> residentPer100; // one value per block
    std::vector<double> heapPer100;
    long residentTotalKb = 0;
    long heapTotalKb = 0;
    int opens = 0;
};

// A block of opens, then the loop's film is closed, so that nothing of one loop plays on
// while the other is measured.
void measureBlock(const std::function<void()>& open, const std::function<void()>& close, int count,
                  Growth& growth) {
    const long resident = residentKb();
    const long heap = heapInUseKb();
    for (int i = 0; i < count; ++i) {
        open();
    }
    close();
    const long residentGrowth = residentKb() - resident;
    const long heapGrowth = heapInUseKb() - heap;
    growth.residentPer100.push_back(100.0 * static_cast<double>(residentGrowth) / count);
    growth.heapPer100.push_back(100.0 * static_cast<double>(heapGrowth) / count);
    growth.residentTotalKb += residentGrowth;
    growth.heapTotalKb += heapGrowth;
    growth.opens += count;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

QString megabytes(double kb) {
    return QString::number(kb / 1024.0, 'f', 2);
}

void printRow(const char* name, const Growth& growth) {
    const auto [low, high] =
        std::minmax_element(growth.residentPer100.begin(), growth.residentPer100.end());
    std::printf(
        "| %s | %s | %s .. %s | %s | %s |\n", name,
        qPrintable(megabytes(median(growth.residentPer100))), qPrintable(megabytes(*low)),
        qPrintable(megabytes(*high)),
        qPrintable(megabytes(100.0 * static_cast<double>(growth.residentTotalKb) / growth.opens)),
        qPrintable(megabytes(100.0 * static_cast<double>(growth.heapTotalKb) / growth.opens)));
}

} // namespace

int main(int argc, char** argv) {
    media::InitEngine(&argc, &argv);
    QCoreApplication app(argc, argv);
    const int defaultOpens = qEnvironmentVariableIsSet("BENCH_SMOKE") ? kBlock : 200;
    const int opens = std::max(
        kBlock, QCoreApplication::arguments().value(1, QString::number(defaultOpens)).toInt());
    const QString only = QCoreApplication::arguments().value(2);
    const bool runEngine = only != QLatin1String("bare");
    const bool runBare = only != QLatin1String("engine");
    QTemporaryDir dir;
    QString film;
    const QString kind = makeFilm(dir, film);
    if (kind.isEmpty()) {
        std::fprintf(stderr, "bench_openclose: cannot make the benchmark film\n");
        return 1;
    }
    const media::gst::StringPtr uri(
        gst_filename_to_uri(QFile::encodeName(film).constData(), nullptr));
    const QByteArray bareUri(uri.get());

    EngineLoop engine;
    BareLoop bare;
    Growth engineGrowth;
    Growth bareGrowth;
    try {
        for (int i = 0; i < kWarmUp; ++i) {
            if (runEngine) {
                engine.open(film);
            }
            if (runBare) {
                bare.open(bareUri);
            }
        }
        // Blocks alternate which loop goes first, so neither always runs on the heap the
        // other has just left.
        for (int done = 0, block = 0; done < opens; done += kBlock, ++block) {
            const int count = std::min(kBlock, opens - done);
            const auto engineBlock = [&] {
                if (runEngine) {
                    measureBlock([&] { engine.open(film); }, [&] { engine.close(); }, count,
                                 engineGrowth);
                }
            };
            const auto bareBlock = [&] {
                if (runBare) {
                    measureBlock([&] { bare.open(bareUri); }, [&] { bare.shown.reset(); }, count,
                                 bareGrowth);
                }
            };
            if (block % 2 == 0) {
                engineBlock();
                bareBlock();
            } else {
                bareBlock();
                engineBlock();
            }
        }
    } catch (const media::EngineError& error) {
        std::fprintf(stderr, "bench_openclose: %s\n", qPrintable(error.message()));
        return 1;
    }
    if (bare.failed) {
        std::fprintf(stderr, "bench_openclose: a bare playbin did not preroll\n");
        return 1;
    }

    std::printf("Open/close memory: %d opens of a 720x576 film (%s), %d frames each, in "
                "blocks of %d.\n\n",
                opens, qPrintable(kind), kFramesPerOpen, kBlock);
    std::printf("| loop | RSS growth per 100 opens, median of blocks (MB) | spread of blocks "
                "(MB) | over the whole run (MB) | malloc in use, whole run (MB) |\n");
    std::printf("|---|---|---|---|---|\n");
    if (runEngine) {
        printRow("engine (new graph per open)", engineGrowth);
    }
    if (runBare) {
        printRow("bare playbin (new per open)", bareGrowth);
    }
    const double bareTotal = static_cast<double>(bareGrowth.residentTotalKb);
    if (runEngine && runBare && bareTotal > 0) {
        std::printf("\nengine/bare, whole run: %.2f\n",
                    static_cast<double>(engineGrowth.residentTotalKb) / bareTotal);
    }
    return 0;
}
