#include "GraphState.h"

#include "DemuxerRelay.h"
#include "Elements.h"
#include "EngineError.h"
#include "EngineErrorCodes.h"
#include "Logging.h"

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
// Three 4K frames take the decoder some 120 ms on two cores; a queue that cannot fill (the
// film's last frames, a stream that waits on another) holds playing up no longer than this.
constexpr std::chrono::milliseconds kHeadStartBound = 200ms;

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

GraphState::GraphState(Graph& graph, FrameStore& frames, FrameSelector& selector,
                       std::atomic<bool>& takePreroll, LeadingPictures& leading, Seeking& seeking)
    : m_graph(graph), m_frames(frames), m_selector(selector), m_takePreroll(takePreroll),
      m_leading(leading), m_seeking(seeking) {
}

gst::StringPtr GraphState::filmUri(const QString& path) {
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const QByteArray localName = QFile::encodeName(absolute);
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
    return uri;
}

void GraphState::render(const char* uri) {
    g_object_set(asObject(m_graph.playbin.get()), "uri", uri, nullptr);
    m_takePreroll = true; // the first frame is shown as it prerolls
    // Streaming starts now. Taking the store's lock first also orders everything Qt's thread
    // did to the store before the first frame (GStreamer's own hand-over is invisible to
    // the thread sanitizer).
    m_frames.clear();
    m_leading.forget();
    const GstStateChangeReturn change =
        gst_element_set_state(m_graph.playbin.get(), GST_STATE_PAUSED);
    if (change == GST_STATE_CHANGE_FAILURE || change == GST_STATE_CHANGE_ASYNC) {
        awaitPreroll(change);
    }
    m_graph.hasFilm = true;
    m_graph.stopped = true;
    // The first frame went to the renderer unjudged: it is the selector's head.
    m_graph.position.opened(m_selector.headStart().value_or(0), m_leading.demuxerStart());
    m_seeking.startClockAtFilmStart();
    const std::optional<double> frameTime = m_graph.frameTime();
    gint64 length = -1;
    m_graph.stillImage =
        frameTime && *frameTime == 0.0 &&
        !gst_element_query_duration(m_graph.playbin.get(), GST_FORMAT_TIME, &length);
}

// The bus, until the preroll is done, an error ends it or the time is up. A demuxer's error
// that the relay carried past decodebin counts once decodebin has kept that demuxer.
void GraphState::awaitPreroll(GstStateChangeReturn change) {
    auto fail = [&](const GError* error) {
        // The stream's threads must be gone before the error leaves.
        unload();
        return engineErrorFrom(error);
    };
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
            unload();
            throw EngineError::timedOut();
        }
        const auto wait = change == GST_STATE_CHANGE_FAILURE ? 0ns
                          : demuxerError                     ? std::min(left, kTrialPoll)
                                                             : left;
        const auto types = static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_ASYNC_DONE |
                                                       GST_MESSAGE_APPLICATION);
        gst::MessagePtr message{gst_bus_timed_pop_filtered(m_graph.bus.get(), wait.count(), types)};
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
        return; // ASYNC_DONE: prerolled
    }
}

void GraphState::change(GraphEvent event) {
    const Seeking::Deadline deadline = Seeking::answerDeadline();
    if (event == GraphEvent::Run) {
        // Steps and cached frames moved the picture alone: the sound and the renderer go on
        // from the shown frame only after a seek to it.
        m_seeking.alignForPlaying(deadline);
        // Playing starts once the decoder has made the frames after the one shown: at 4K,
        // started sooner, the decoder was behind from the first frame, and the renderer
        // dropped frames as late through the first second.
        if (!m_graph.playing) {
            m_graph.awaitQueuedFrames(kHeadStartBound);
        }
    }
    const GstState target = event == GraphEvent::Run ? GST_STATE_PLAYING : GST_STATE_PAUSED;
    if (m_graph.raiseState(target) == GST_STATE_CHANGE_FAILURE) {
        throw postedError(m_graph.bus.get());
    }
    m_graph.stopped = event == GraphEvent::Stop;
    if (m_graph.playing && event != GraphEvent::Run) {
        // Paused where it played: at the start of the frame on screen, so that a step counts
        // from the frame the user sees; the renderer's clock has run on into it.
        m_seeking.settle(deadline);
        m_graph.position.playingStopped(shownFrameStart());
    }
    m_graph.playing = event == GraphEvent::Run;
}

std::optional<std::int64_t> GraphState::shownFrameStart() const {
    if (const std::optional<std::int64_t> start = m_frames.newestStart()) {
        return start;
    }
    gint64 ns = -1;
    if (gst_element_query_position(m_graph.renderer.get(), GST_FORMAT_TIME, &ns) && ns >= 0) {
        return ns;
    }
    return std::nullopt;
}

void GraphState::unload() {
    if (!m_graph.playbin) {
        return; // nothing was ever rendered
    }
    // A bin whose child failed its last change (decodebin after a demuxer gave up) reports
    // that failure again on its way down through READY, though it got there; from READY the
    // second try goes on to NULL.
    if (gst_element_set_state(m_graph.playbin.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE &&
        gst_element_set_state(m_graph.playbin.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
        throw makeEngineError(errorCode(ErrorDomain::Engine, OwnError::StateChange));
    }
    g_object_set(asObject(m_graph.playbin.get()), "uri", nullptr, nullptr);
    // Messages of the old film mean nothing now.
    gst_bus_set_flushing(m_graph.bus.get(), TRUE);
    gst_bus_set_flushing(m_graph.bus.get(), FALSE);
    m_graph.hasFilm = false;
    m_graph.stopped = true;
    m_graph.playing = false;
    m_graph.stillImage = false;
    m_graph.position.forget();
    m_frames.clear();
    m_selector.forget();
    m_leading.forget();
}

EngineState GraphState::current() const {
    if (!m_graph.playbin) {
        return Stopped; // an active graph that never had a film
    }
    GstState current = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    const GstStateChangeReturn answer =
        gst_element_get_state(m_graph.playbin.get(), &current, &pending, 0);
    if (answer == GST_STATE_CHANGE_FAILURE) {
        return NotReady;
    }
    // A change under way reports where it is going.
    const GstState reported =
        answer == GST_STATE_CHANGE_ASYNC && pending != GST_STATE_VOID_PENDING ? pending : current;
    return fromGstState(reported, m_graph.stopped);
}

} // namespace media
