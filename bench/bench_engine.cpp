// Engine memory and preroll benchmark: 200 render/clear cycles through TFilterGraph and the
// same loop on a bare playbin in one process, its video converted to BGRx as the engine's is
// (fake sinks: there is no display or sound here). Prints resident memory growth,
// open descriptors and threads before and after each loop, and the preroll time per render.
// Usage: bench_engine [film] [cycles]   (without a film, a 2 s 320x240 MJPEG+PCM AVI is made)

#include "EngineError.h"
#include "FilterGraph.h"
#include "GstHandle.h"

#include <gst/gst.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <numeric>
#include <vector>

namespace {

struct Usage {
    long rssKb = 0;
    long heapKb = 0; // malloc's bytes in use: growth here is held memory, not fragmentation
    long threads = 0;
    long fds = 0;
};

long statusField(const QByteArray& status, const char* field) {
    for (const QByteArray& line : status.split('\n')) {
        if (line.startsWith(field)) {
            return line.mid(static_cast<qsizetype>(qstrlen(field)))
                .trimmed()
                .split(' ')[0]
                .toLong();
        }
    }
    return -1;
}

Usage usage() {
    QFile file(QStringLiteral("/proc/self/status"));
    file.open(QIODevice::ReadOnly);
    const QByteArray status = file.readAll();
    const QDir fds(QStringLiteral("/proc/self/fd"));
    return {statusField(status, "VmRSS:"), static_cast<long>(mallinfo2().uordblks / 1024),
            statusField(status, "Threads:"),
            static_cast<long>(
                fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size())};
}

struct Result {
    Usage before;
    Usage after;
    long rssGrowthKb = 0; // summed over this loop's own blocks
    long heapGrowthKb = 0;
    std::vector<double> prerollMs;
};

struct Loop {
    std::function<void()> render;
    std::function<void()> clear;
    Result result;
};

void cycle(Loop& loop, bool timed) {
    QElapsedTimer timer;
    timer.start();
    loop.render();
    if (timed) {
        loop.result.prerollMs.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    loop.clear();
    QCoreApplication::processEvents(); // as the program's event loop would
}

// Both loops in alternating blocks, so neither gains from running second (a warmer heap,
// plugins already loaded); each block's resident growth is counted for its own loop.
// Unmeasured cycles first take the one-time costs (plugin loading, type registration).
void measure(int warmUp, int cycles, Loop& first, Loop& second) {
    for (int i = 0; i < warmUp; ++i) {
        cycle(first, false);
        cycle(second, false);
    }
    constexpr int block = 20;
    first.result.before = second.result.before = usage();
    for (int done = 0; done < cycles; done += block) {
        for (Loop* loop : {&first, &second}) {
            const Usage start = usage();
            for (int i = done; i < std::min(done + block, cycles); ++i) {
                cycle(*loop, true);
            }
            const Usage end = usage();
            loop->result.rssGrowthKb += end.rssKb - start.rssKb;
            loop->result.heapGrowthKb += end.heapKb - start.heapKb;
        }
    }
    first.result.after = second.result.after = usage();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double mean(const std::vector<double>& values) {
    return values.empty() ? 0 : std::accumulate(values.begin(), values.end(), 0.0) / values.size();
}

void print(const char* name, const Result& result) {
    std::printf("%-12s RSS growth %+6ld kB, heap in use %+6ld kB  preroll median %6.2f ms, "
                "mean %6.2f ms\n",
                name, result.rssGrowthKb, result.heapGrowthKb, median(result.prerollMs),
                mean(result.prerollMs));
}

void printProcess(const Result& result) {
    std::printf("process      RSS %ld -> %ld kB  fds %ld -> %ld  threads %ld -> %ld\n",
                result.before.rssKb, result.after.rssKb, result.before.fds, result.after.fds,
                result.before.threads, result.after.threads);
}

bool makeFilm(const QString& path) {
    const QString description =
        QStringLiteral("videotestsrc num-buffers=50 ! video/x-raw,width=320,height=240,"
                       "framerate=25/1 ! jpegenc ! avimux name=mux ! filesink location=\"%1\" "
                       "audiotestsrc num-buffers=50 samplesperbuffer=882 ! audio/x-raw,"
                       "format=S16LE,rate=22050,channels=1 ! mux.")
            .arg(path);
    media::gst::Element pipeline =
        media::gst::Element::adopt(gst_parse_launch(description.toUtf8().constData(), nullptr));
    if (!pipeline) {
        return false;
    }
    media::gst::Bus bus = media::gst::Bus::adopt(gst_element_get_bus(pipeline.get()));
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    const auto types = static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
    media::gst::MessagePtr message{gst_bus_timed_pop_filtered(bus.get(), 60 * GST_SECOND, types)};
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return message && GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_EOS;
}

} // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    QTemporaryDir dir;
    QString film = args.value(1);
    if (film.isEmpty()) {
        film = dir.filePath(QStringLiteral("bench.avi"));
        if (!makeFilm(film)) {
            std::fprintf(stderr, "cannot make the benchmark film\n");
            return 1;
        }
    }
    const int cycles = args.size() > 2                            ? args.at(2).toInt()
                       : qEnvironmentVariableIsSet("BENCH_SMOKE") ? 10
                                                                  : 200;
    constexpr int warmUp = 5;

    media::TFilterGraph graph;
    graph.setActive(true);
    Loop engine{[&] { graph.renderFile(film); }, [&] { graph.clearGraph(); }, {}};

    // The same loop on a bare playbin: fakesinks (there is no display or sound here),
    // preroll to PAUSED, then back to NULL with the URI dropped.
    media::gst::Element playbin =
        media::gst::Element::adopt(gst_element_factory_make("playbin", nullptr));
    media::gst::Element videoSink = media::gst::Element::adopt(gst_parse_bin_from_description(
        "videoconvert ! video/x-raw,format=BGRx ! fakesink name=sink", TRUE, nullptr));
    media::gst::Element audioSink =
        media::gst::Element::adopt(gst_element_factory_make("fakesink", nullptr));
    auto object = [](GstElement* element) {
        return static_cast<GObject*>(static_cast<gpointer>(element));
    };
    media::gst::Element fakeVideo = media::gst::Element::adopt(
        gst_bin_get_by_name(GST_BIN(static_cast<gpointer>(videoSink.get())), "sink"));
    g_object_set(object(fakeVideo.get()), "sync", TRUE, nullptr);
    g_object_set(object(audioSink.get()), "sync", TRUE, nullptr);
    g_object_set(object(playbin.get()), "video-sink", videoSink.get(), "audio-sink",
                 audioSink.get(), nullptr);
    media::gst::Bus bus = media::gst::Bus::adopt(gst_element_get_bus(playbin.get()));
    const media::gst::StringPtr uri(
        gst_filename_to_uri(QFile::encodeName(film).constData(), nullptr));
    bool bareFailed = false;
    Loop bare{[&] {
                  g_object_set(object(playbin.get()), "uri", uri.get(), nullptr);
                  gst_element_set_state(playbin.get(), GST_STATE_PAUSED);
                  const auto types =
                      static_cast<GstMessageType>(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR);
                  media::gst::MessagePtr message{
                      gst_bus_timed_pop_filtered(bus.get(), 20 * GST_SECOND, types)};
                  bareFailed = bareFailed || !message ||
                               GST_MESSAGE_TYPE(message.get()) != GST_MESSAGE_ASYNC_DONE;
              },
              [&] {
                  gst_element_set_state(playbin.get(), GST_STATE_NULL);
                  g_object_set(object(playbin.get()), "uri", nullptr, nullptr);
                  gst_bus_set_flushing(bus.get(), TRUE);
                  gst_bus_set_flushing(bus.get(), FALSE);
              },
              {}};

    try {
        measure(warmUp, cycles, engine, bare);
    } catch (const media::EngineError& error) {
        std::fprintf(stderr, "engine: %s\n", qPrintable(error.message()));
        return 1;
    }
    if (bareFailed) {
        std::fprintf(stderr, "bare playbin: a preroll failed\n");
        return 1;
    }

    std::printf("%d render/clear cycles of %s (after %d unmeasured)\n", cycles, qPrintable(film),
                warmUp);
    print("TFilterGraph", engine.result);
    print("bare playbin", bare.result);
    std::printf("preroll ratio engine/bare: median %.2f, mean %.2f\n",
                median(engine.result.prerollMs) / median(bare.result.prerollMs),
                mean(engine.result.prerollMs) / mean(bare.result.prerollMs));
    // Both loops share the process: descriptors and threads must come back to where they were.
    printProcess(engine.result);
    return 0;
}
