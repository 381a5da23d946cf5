#include "GraphPrivate.h"

#include "EngineError.h"
#include "EngineErrorCodes.h"

#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <filesystem>
#include <system_error>

namespace media {

namespace {

using namespace std::chrono_literals;

// Render waits this long for the film to preroll.
constexpr std::chrono::nanoseconds kPrerollTimeout = 20s;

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
    if (gst_element_set_state(graph->playbin.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
        throw makeEngineError(errorCode(ErrorDomain::Engine, OwnError::StateChange));
    }
    g_object_set(asObject(graph->playbin.get()), "uri", nullptr, nullptr);
    // Messages of the old film mean nothing now.
    gst_bus_set_flushing(graph->bus.get(), TRUE);
    gst_bus_set_flushing(graph->bus.get(), FALSE);
    graph->hasFilm = false;
    graph->stopped = true;
    graph->seekable = false;
    frames.clear();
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
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ns) {
                d->unloadFilm();
                throw EngineError::timedOut();
            }
            const auto types =
                static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_ASYNC_DONE);
            gst::MessagePtr message{gst_bus_timed_pop_filtered(
                graph.bus.get(), change == GST_STATE_CHANGE_FAILURE ? 0 : left.count(), types)};
            if (!message) {
                if (change == GST_STATE_CHANGE_FAILURE) {
                    throw fail(nullptr);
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
    gst::QueryPtr seeking(gst_query_new_seeking(GST_FORMAT_TIME));
    if (gst_element_query(graph.playbin.get(), seeking.get())) {
        gboolean seekable = FALSE;
        gint64 end = -1;
        gst_query_parse_seeking(seeking.get(), nullptr, &seekable, nullptr, &end);
        // A still image answers "seekable" with no end, and its seeks never complete.
        graph.seekable = seekable && end > 0;
    }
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
    const GstState target = event == GraphEvent::Run ? GST_STATE_PLAYING : GST_STATE_PAUSED;
    if (gst_element_set_state(graph->playbin.get(), target) == GST_STATE_CHANGE_FAILURE) {
        // The element that failed has posted why.
        gst::MessagePtr message{gst_bus_pop_filtered(graph->bus.get(), GST_MESSAGE_ERROR)};
        throw engineErrorFrom(message ? gst::parseError(message.get()).error.get() : nullptr);
    }
    graph->stopped = event == GraphEvent::Stop;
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
