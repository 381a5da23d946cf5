#include "GraphPrivate.h"

#include "DemuxerRelay.h"
#include "EngineError.h"
#include "EngineErrorCodes.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace media {

namespace {

using namespace std::chrono_literals;

// Render waits this long for the film to preroll.
constexpr std::chrono::nanoseconds kPrerollTimeout = 20s;
// While decodebin is still trying out a demuxer that reported an error, render looks again
// this often whether it kept it.
constexpr std::chrono::nanoseconds kTrialPoll = 10ms;

EngineState fromGstState(GstState state, bool stopped) {
    switch (state) {
    case GST_STATE_PLAYING:
        return Running;
    case GST_STATE_PAUSED:
        return stopped ? Stopped : Paused;
    case GST_STATE_READY:
    case GST_STATE_NULL:
        return Stopped; // an active graph without a film
    default:
        return NotReady;
    }
}

} // namespace

void TFilterGraph::Private::unloadFilm() {
    if (!graph->playbin) {
        return; // nothing was ever rendered
    }
    // A bin whose child failed its last change (decodebin after a demuxer gave up) reports
    // that failure again on its way down through READY, though it got there; from READY the
    // second try goes on to NULL.
    if (gst_element_set_state(graph->playbin.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE &&
        gst_element_set_state(graph->playbin.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
        throw makeEngineError(errorCode(ErrorDomain::Engine, OwnError::StateChange));
    }
    g_object_set(asObject(graph->playbin.get()), "uri", nullptr, nullptr);
    // Messages of the old film mean nothing now.
    gst_bus_set_flushing(graph->bus.get(), TRUE);
    gst_bus_set_flushing(graph->bus.get(), FALSE);
    graph->hasFilm = false;
    graph->stopped = true;
    graph->playing = false;
    graph->stillImage = false;
    graph->firstStart = 0;
    graph->position = 0;
    graph->aligned = true;
    frames.clear();
    selector.forget();
}

void TFilterGraph::Private::drainBus() {
    if (!graph) {
        return;
    }
    while (gst::MessagePtr message{gst_bus_pop(graph->bus.get())}) {
        handleMessage(message.get());
    }
}

void TFilterGraph::Private::handleMessage(GstMessage* message) {
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
        // After a successful render an error (a corrupt middle) has already stopped the
        // stream; nobody handles engine events, so it is only logged.
        const gst::ParsedError parsed = gst::parseError(message);
        qCDebug(lcEngine) << "stream error:" << parsed.error->message << parsed.debug.get();
        break;
    }
    case GST_MESSAGE_WARNING: {
        const gst::ParsedError parsed = gst::parseWarning(message);
        qCWarning(lcEngine) << "engine warning:" << parsed.error->message << parsed.debug.get();
        break;
    }
    case GST_MESSAGE_STATE_CHANGED:
        if (GST_MESSAGE_SRC(message) == GST_OBJECT_CAST(graph->playbin.get())) {
            dumpGraph();
        }
        break;
    default:
        break;
    }
}

void TFilterGraph::renderFile(const QString& path) {
    d->assertQtThread();
    if (!d->graph) {
        throw makeEngineError(errorCode(ErrorDomain::Engine, OwnError::NotActive));
    }
    Graph& graph = *d->graph;
    if (graph.hasFilm) {
        clearGraph();
    }
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const QByteArray localName = QFile::encodeName(absolute);
    // A fifo without a writer blocks the state change itself, so anything but a regular
    // file is refused before GStreamer sees it. A missing file is GStreamer's to report.
    std::error_code statError;
    const auto status = std::filesystem::status(localName.toStdString(), statError);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        throw EngineError::notAFile();
    }
    GError* rawError = nullptr;
    gst::StringPtr uri(gst_filename_to_uri(localName.constData(), &rawError));
    gst::ErrorPtr uriError(rawError);
    if (!uri) {
        throw engineErrorFrom(uriError.get());
    }
    d->ensurePipeline();
    g_object_set(asObject(graph.playbin.get()), "uri", uri.get(), nullptr);
    d->takePreroll = true; // the first frame is shown as it prerolls
    // Streaming starts now. Taking the store's lock first also orders everything Qt's thread
    // did to the store before the first frame (GStreamer's own hand-over is invisible to
    // the thread sanitizer).
    d->frames.clear();

    auto fail = [&](const GError* error) {
        // The stream's threads must be gone before the error leaves.
        d->unloadFilm();
        return engineErrorFrom(error);
    };
    const GstStateChangeReturn change =
        gst_element_set_state(graph.playbin.get(), GST_STATE_PAUSED);
    if (change == GST_STATE_CHANGE_FAILURE || change == GST_STATE_CHANGE_ASYNC) {
        const auto deadline = std::chrono::steady_clock::now() + kPrerollTimeout;
        gst::MessagePtr demuxerError; // carried past decodebin, waiting for its verdict
        for (;;) {
            if (demuxerError) {
                switch (trialOf(demuxerError.get())) {
                case Trial::Kept:
                    throw fail(gst::parseError(demuxerError.get()).error.get());
                case Trial::Failed:
                    demuxerError.reset();
                    break;
                case Trial::Running:
                    break;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ns) {
                d->unloadFilm();
                throw EngineError::timedOut();
            }
            const auto wait = change == GST_STATE_CHANGE_FAILURE ? 0ns
                              : demuxerError                     ? std::min(left, kTrialPoll)
                                                                 : left;
            const auto types = static_cast<GstMessageType>(
                GST_MESSAGE_ERROR | GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_APPLICATION);
            gst::MessagePtr message{
                gst_bus_timed_pop_filtered(graph.bus.get(), wait.count(), types)};
            if (!message) {
                if (change == GST_STATE_CHANGE_FAILURE) {
                    throw fail(nullptr);
                }
                continue;
            }
            if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_APPLICATION) {
                if (!demuxerError) {
                    demuxerError = carriedError(message.get());
                }
                continue;
            }
            if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
                const gst::ParsedError parsed = gst::parseError(message.get());
                qCDebug(lcEngine) << "render failed:" << parsed.error->message;
                throw fail(parsed.error.get());
            }
            break; // ASYNC_DONE: prerolled
        }
    }
    graph.hasFilm = true;
    graph.stopped = true;
    // The first frame went to the renderer unjudged: it is the selector's head.
    graph.firstStart = d->selector.headStart().value_or(0);
    graph.position = graph.firstStart;
    const std::optional<double> frameTime = avgTimePerFrame();
    gint64 length = -1;
    graph.stillImage = frameTime && *frameTime == 0.0 &&
                       !gst_element_query_duration(graph.playbin.get(), GST_FORMAT_TIME, &length);
    d->dumpGraph();
}

void TFilterGraph::run() {
    d->changeState(GraphEvent::Run);
}

void TFilterGraph::pause() {
    d->changeState(GraphEvent::Pause);
}

void TFilterGraph::stop() {
    d->changeState(GraphEvent::Stop);
}

void TFilterGraph::Private::changeState(GraphEvent event) {
    assertQtThread();
    notify(event);
    if (!graph || !graph->hasFilm) {
        return; // an empty graph has nothing to run
    }
    if (event == GraphEvent::Run && !graph->playing && !graph->aligned && seekable()) {
        // Steps and cached frames moved the picture alone: the sound and the renderer go on
        // from the shown frame only after a seek to it.
        seekExact(graph->position);
    }
    const GstState target = event == GraphEvent::Run ? GST_STATE_PLAYING : GST_STATE_PAUSED;
    if (gst_element_set_state(graph->playbin.get(), target) == GST_STATE_CHANGE_FAILURE) {
        throw postedError(graph->bus.get());
    }
    graph->stopped = event == GraphEvent::Stop;
    if (graph->playing && event != GraphEvent::Run) {
        // Paused where it played: the renderer's position once it has paused.
        settle();
        if (gint64 ns = -1;
            gst_element_query_position(graph->renderer.get(), GST_FORMAT_TIME, &ns) && ns >= 0) {
            graph->position = ns;
        }
        graph->aligned = true;
    }
    graph->playing = event == GraphEvent::Run;
    dumpGraph();
}

void TFilterGraph::clearGraph() {
    if (!d->graph) {
        return;
    }
    if (d->graph->hasFilm) {
        stop();
    }
    d->unloadFilm();
    d->dumpGraph();
}

EngineState TFilterGraph::state() const {
    if (!d->graph) {
        return NotReady;
    }
    if (!d->graph->playbin) {
        return Stopped; // an active graph that never had a film
    }
    GstState current = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    const GstStateChangeReturn answer =
        gst_element_get_state(d->graph->playbin.get(), &current, &pending, 0);
    if (answer == GST_STATE_CHANGE_FAILURE) {
        return NotReady;
    }
    // A change under way reports where it is going.
    const GstState reported =
        answer == GST_STATE_CHANGE_ASYNC && pending != GST_STATE_VOID_PENDING ? pending : current;
    return fromGstState(reported, d->graph->stopped);
}

} // namespace media
