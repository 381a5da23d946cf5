// Frame stepping on a paused 1080p H.264 film with one keyframe in 10 s, through the engine's
// position calls as the step buttons make them, beside an accurate flushing seek on a bare
// playbin with the same video chain, on the same film and targets, rounds interleaved.
// Prints a Markdown table of medians with min and max.
// Usage: bench_step [rounds]   (the film, 16 s, is made first in a temporary folder)

#include "EngineError.h"
#include "FilmMaking.h"
#include "FilterGraph.h"
#include "GstHandle.h"

#include <gst/gst.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <utility>
#include <vector>

namespace {

using media::gst::Element;

GObject* object(GstElement* element) {
    return static_cast<GObject*>(static_cast<gpointer>(element));
}

// A moving test card, so every frame differs and the decoder has real work; 8-bit 4:2:0 as
// films are (left to itself, the encoder takes the card's 4:4:4 at 10 bits, four times the
// bytes a frame).
bool makeFilm(const QString& path) {
    return bench::runToEnd(
        QStringLiteral("videotestsrc num-buffers=400 pattern=smpte horizontal-speed=7 ! "
                       "video/x-raw,format=I420,width=1920,height=1080,framerate=25/1 ! "
                       "x264enc key-int-max=250 bitrate=8000 speed-preset=veryfast ! "
                       "video/x-h264,profile=high ! mp4mux ! filesink location=\"%1\"")
            .arg(path));
}

// CPU time of the whole process (all threads), ms: less swayed than the wall clock by
// whatever else the machine runs.
double cpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Figures {
    std::vector<double> ms;
    std::vector<double> cpu;
    void add(const QElapsedTimer& timer, double cpuStart) {
        ms.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        cpu.push_back(cpuMs() - cpuStart);
    }
    static double medianOf(std::vector<double> sorted) {
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        return n == 0 ? 0 : n % 2 != 0 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
    double cpuMedian() const { return medianOf(cpu); }
    double median() const { return medianOf(ms); }
    double min() const { return ms.empty() ? 0 : *std::min_element(ms.begin(), ms.end()); }
    double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// The bare reference: playbin, our video chain (BGRx conversion, upright, appsink), a fakesink
// for sound; paused; an accurate flushing seek waits for the new frame.
class BarePlaybin {
public:
    explicit BarePlaybin(const QString& film) {
        m_playbin = Element::adopt(gst_element_factory_make("playbin", nullptr));
        Element videoSink = Element::adopt(gst_parse_bin_from_description(
            "videoconvert ! video/x-raw,format=BGRx ! videoflip video-direction=auto ! "
            "appsink sync=true max-buffers=1 drop=true enable-last-sample=false",
            TRUE, nullptr));
        Element audioSink = Element::adopt(gst_element_factory_make("fakesink", nullptr));
        g_object_set(object(audioSink.get()), "sync", TRUE, nullptr);
        const media::gst::StringPtr uri(
            gst_filename_to_uri(QFile::encodeName(film).constData(), nullptr));
        g_object_set(object(m_playbin.get()), "uri", uri.get(), "video-sink", videoSink.get(),
                     "audio-sink", audioSink.get(), nullptr);
        gst_element_set_state(m_playbin.get(), GST_STATE_PAUSED);
        gst_element_get_state(m_playbin.get(), nullptr, nullptr, 20 * GST_SECOND);
    }
    ~BarePlaybin() { gst_element_set_state(m_playbin.get(), GST_STATE_NULL); }
    bool seek(double seconds) {
        const auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
        return gst_element_seek_simple(m_playbin.get(), GST_FORMAT_TIME, flags,
                                       static_cast<gint64>(seconds * GST_SECOND)) &&
               gst_element_get_state(m_playbin.get(), nullptr, nullptr, 20 * GST_SECOND) ==
                   GST_STATE_CHANGE_SUCCESS;
    }

private:
    Element m_playbin;
};

} // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    QCoreApplication app(argc, argv);
    const int asked = QCoreApplication::arguments().value(1).toInt();
    const int rounds = asked > 0 ? asked : 15;
    QTemporaryDir dir;
    const QString film = dir.filePath(QStringLiteral("step-1080p.mp4"));
    if (!makeFilm(film)) {
        std::fprintf(stderr, "cannot make the benchmark film\n");
        return 1;
    }

    media::TFilterGraph graph;
    BarePlaybin bare(film);
    Figures forward;
    Figures cachedBack;
    Figures uncachedBack;
    Figures backWalk;
    Figures nextFrame;
    Figures cachedPrevFrame;
    Figures prevFrameWalk;
    Figures bareSeek;
    Figures bareForward;
    bool failed = false;
    // As the step buttons: read the position, add or take 0.1 s, put it back. Returns the
    // wall and CPU time of the call, ms.
    auto step = [&](double delta, Figures* figures) {
        const double from = graph.currentPosition().value_or(0);
        const double cpu = cpuMs();
        QElapsedTimer timer;
        timer.start();
        failed = !graph.setCurrentPosition(from + delta) || failed;
        const std::pair<double, double> spent{static_cast<double>(timer.nsecsElapsed()) / 1e6,
                                              cpuMs() - cpu};
        if (figures != nullptr) {
            figures->add(timer, cpu);
        }
        QCoreApplication::processEvents(); // the frame notices, as the window would take them
        return spent;
    };
    // One picture on or back, as the , and . keys.
    auto frameStep = [&](bool on, Figures* figures) {
        const double cpu = cpuMs();
        QElapsedTimer timer;
        timer.start();
        failed = !graph.stepFrame(on) || failed;
        const std::pair<double, double> spent{static_cast<double>(timer.nsecsElapsed()) / 1e6,
                                              cpuMs() - cpu};
        if (figures != nullptr) {
            figures->add(timer, cpu);
        }
        QCoreApplication::processEvents();
        return spent;
    };
    auto bareTo = [&](double seconds, Figures* figures) {
        const double cpu = cpuMs();
        QElapsedTimer timer;
        timer.start();
        failed = !bare.seek(seconds) || failed;
        if (figures != nullptr) {
            figures->add(timer, cpu);
        }
    };
    try {
        graph.setActive(true);
        graph.renderFile(film);
        graph.pause();
        // Round 0 is not counted: it loads what the first use of each path loads.
        for (int round = 0; round <= rounds; ++round) {
            const bool counted = round > 0;
            // Somewhere else each round, 1.5 to 15 s; a place comes back after nine rounds,
            // when the cache (30 frames of 1080p) has long forgotten it.
            const double start = 1.5 + 1.5 * (round % 10) + 0.04 * (round / 10);
            failed = !graph.setCurrentPosition(start) || failed;
            // Single pictures first, while the ones after the start are not decoded yet: on
            // decodes one, back takes them from the cache.
            for (int i = 0; i < 5; ++i) {
                frameStep(true, counted ? &nextFrame : nullptr);
            }
            for (int i = 0; i < 5; ++i) {
                frameStep(false, counted ? &cachedPrevFrame : nullptr);
            }
            for (int i = 0; i < 5; ++i) {
                step(0.1, counted ? &forward : nullptr);
            }
            for (int i = 0; i < 5; ++i) {
                step(-0.1, counted ? &cachedBack : nullptr); // back to the start: all decoded
            }
            bareTo(start, counted ? &bareForward : nullptr);
            // Ten steps back from where playing was paused, none of whose frames before are
            // kept: the second interval, decoded first, fills the cache (460 MB of frames for
            // its 256), the seek before playing keeps only the frames up to where it started,
            // and played frames are not kept. The first step decodes from the keyframe at 0,
            // as the bare seek to the same target (two frames apart: the stream's time starts
            // 0.08 s before the first frame), before or after by turns, does.
            failed = !graph.setCurrentPosition(15.9) || failed;
            const double played = 1.0 + 0.5 * (round % 4);
            failed = !graph.setCurrentPosition(played) || failed;
            graph.run();
            QElapsedTimer playing;
            playing.start();
            while (graph.currentPosition().value_or(0) < played + 1.6 &&
                   playing.elapsed() < 10000) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            }
            graph.pause();
            QCoreApplication::processEvents();
            const double target = graph.currentPosition().value_or(0) - 0.1;
            if (round % 2 == 0) {
                bareTo(target, counted ? &bareSeek : nullptr);
            }
            // By turns: ten 0.1 s steps back, or 25 single pictures back.
            const bool pictures = round % 4 >= 2;
            double walkMs = 0;
            double walkCpu = 0;
            for (int i = 0; i < (pictures ? 25 : 10); ++i) {
                const auto [ms, cpu] =
                    pictures ? frameStep(false, nullptr)
                             : step(-0.1, counted && i == 0 ? &uncachedBack : nullptr);
                walkMs += ms;
                walkCpu += cpu;
            }
            if (counted) {
                Figures& walk = pictures ? prevFrameWalk : backWalk;
                walk.ms.push_back(walkMs);
                walk.cpu.push_back(walkCpu);
            }
            if (round % 2 != 0) {
                bareTo(target, counted ? &bareSeek : nullptr);
            }
        }
    } catch (const media::EngineError& error) {
        std::fprintf(stderr, "engine: %s\n", qPrintable(error.message()));
        return 1;
    }
    if (failed) {
        std::fprintf(stderr, "a position call or a bare seek failed\n");
        return 1;
    }

    std::printf("Stepping a paused 1080p25 H.264 film of 16 s with keyframes 10 s apart; %d "
                "rounds, 1.5 to 15 s into the film, then back from where playing was paused "
                "(2.6 to 4.1 s); interleaved.\n\n",
                rounds);
    std::printf("| operation | median ms | min ms | max ms | CPU ms (median) | n | target |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---|\n");
    auto row = [](const char* name, const Figures& figures, const QString& target) {
        std::printf("| %s | %.1f | %.1f | %.1f | %.1f | %zu | %s |\n", name, figures.median(),
                    figures.min(), figures.max(), figures.cpuMedian(), figures.ms.size(),
                    qPrintable(target));
    };
    row("forward step 0.1 s", forward, QStringLiteral("<= 50"));
    row("cached back step 0.1 s", cachedBack, QStringLiteral("<= 50"));
    row("uncached back step 0.1 s after a pause (2.6 to 4.1 s to decode)", uncachedBack,
        QStringLiteral("<= 1.10 x bare (%1 x)")
            .arg(uncachedBack.median() / bareSeek.median(), 0, 'f', 2));
    row("10 back steps 0.1 s from an uncached place, total", backWalk,
        QStringLiteral("<= 1.3 x bare (%1 x)")
            .arg(backWalk.median() / bareSeek.median(), 0, 'f', 2));
    row("next picture (. key)", nextFrame, QStringLiteral("<= 50"));
    row("previous picture, cached (, key)", cachedPrevFrame, QStringLiteral("0 (no decoding)"));
    row("25 previous pictures from an uncached place, total", prevFrameWalk,
        QStringLiteral("<= 1.3 x bare (%1 x)")
            .arg(prevFrameWalk.median() / bareSeek.median(), 0, 'f', 2));
    row("bare accurate seek, same target as the first step", bareSeek, QStringLiteral("reference"));
    row("bare accurate seek, 1.5 to 15 s", bareForward, QStringLiteral("reference"));
    return 0;
}
