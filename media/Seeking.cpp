#include "Seeking.h"

#include "EngineErrorCodes.h"
#include "Logging.h"

#include <algorithm>
#include <utility>

namespace media {

namespace {

using namespace std::chrono_literals;

// A seek or a new preroll waits this long for its frame: a 1080p keyframe interval of 10 s
// decodes in well under it, even on a busy machine.
constexpr std::chrono::nanoseconds kFrameTimeout = 20s;
// After an error, how long a seek still waits for its frame before it counts as failed.
constexpr std::chrono::nanoseconds kErrorGrace = 500ms;
// A paused film decodes on from the frame it holds when the target is at most this far
// ahead; further on, a seek (maybe from a nearer keyframe) costs less.
constexpr std::int64_t kDecodeOnLimitNs = 1'000'000'000;
// A seek that misses its frame is repeated this far before the target, then four times as
// far each time, down to the start of the film.
constexpr std::int64_t kFirstBackOffNs = 1'000'000'000;

} // namespace

Seeking::Seeking(Graph& graph, FrameSelector& selector, FrameSelector::Show show)
    : m_graph(graph), m_selector(selector), m_show(std::move(show)) {
}

bool Seeking::setPosition(std::int64_t ns) {
    if (!m_graph.hasFilm) {
        return false;
    }
    // GStreamer reads a negative start as a huge unsigned time and ends the film, and an
    // accurate seek to the very end shows no frame; both ends are clamped here.
    ns = std::max<std::int64_t>(ns, 0);
    if (const auto end = m_graph.durationNs(); end && *end > 0 && ns >= *end) {
        ns = *end - 1;
    }
    if (!m_graph.videoCaps()) { // sound only: the position is the playbin's
        if (!seekable()) {
            return false;
        }
        const auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
        if (!gst_element_seek_simple(m_graph.playbin.get(), GST_FORMAT_TIME, flags, ns)) {
            return false;
        }
        settle();
        return true;
    }
    return moveTo(std::max(ns, m_graph.position.firstStart()));
}

bool Seeking::moveTo(std::int64_t ns) {
    if (!m_graph.playing) {
        if (std::optional<FrameCache::Frame> frame = m_selector.cached(ns)) {
            m_show(std::move(frame->sample));
            m_graph.position.pictureMoved(ns);
            return true;
        }
        if (const auto head = m_selector.headStart();
            head && *head <= ns && ns - *head <= kDecodeOnLimitNs && decodeOn(ns)) {
            return true;
        }
    }
    if (!seekable()) {
        // Where the film cannot seek, its start is one preroll away.
        return ns <= m_graph.position.firstStart() && prerollAgain(ns);
    }
    return seekExact(ns);
}

bool Seeking::seekable() const {
    if (!m_graph.hasFilm || m_graph.stillImage) {
        return false;
    }
    gst::QueryPtr query(gst_query_new_seeking(GST_FORMAT_TIME));
    gboolean answer = FALSE;
    if (gst_element_query(m_graph.playbin.get(), query.get())) {
        gst_query_parse_seeking(query.get(), nullptr, &answer, nullptr, nullptr);
    }
    return answer != FALSE;
}

// The paused renderer skips the frame it holds, and the selector keeps back every frame up
// to the target and hands the next one to the renderer: no flush, no keyframe.
bool Seeking::decodeOn(std::int64_t target) {
    const std::uint64_t selection = m_selector.arm(target, true);
    if (!gst_element_send_event(m_graph.renderer.get(),
                                gst_event_new_step(GST_FORMAT_BUFFERS, 1, 1.0, TRUE, FALSE))) {
        m_selector.disarm();
        return false;
    }
    if (awaitSelection(selection, kFrameTimeout).result.outcome != FrameSelector::Outcome::Found) {
        m_selector.disarm();
        return false;
    }
    m_graph.position.pictureMoved(target);
    settle();
    return true;
}

// A flushing seek to the target; the selector picks the frame, since a decoder drops frames
// by their durations, which may be wrong. When the first frame to come starts after the
// target (a held frame dropped, a demuxer that lands a group of pictures late) or none comes,
// the seek is repeated further back, and the selector decodes forward to the target.
bool Seeking::seekExact(std::int64_t target) {
    std::int64_t from = target;
    std::int64_t backOff = kFirstBackOffNs;
    for (;;) {
        const std::uint64_t selection = m_selector.arm(target, false);
        const auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
        if (!gst_element_seek_simple(m_graph.playbin.get(), GST_FORMAT_TIME, flags, from)) {
            m_selector.disarm();
            return from != target && prerollAgain(target);
        }
        const FrameSelector::Result result = awaitSelection(selection, kFrameTimeout).result;
        // Nothing starts before the first frame: that one is the answer.
        const bool firstFrame = result.outcome == FrameSelector::Outcome::Overshot &&
                                result.start <= m_graph.position.firstStart();
        if (result.outcome == FrameSelector::Outcome::Found || firstFrame) {
            m_graph.position.sought(target, from);
            settle();
            return true;
        }
        m_selector.disarm();
        qCDebug(lcEngine) << "seek to" << from << "ns for" << target << "ns missed: outcome"
                          << static_cast<int>(result.outcome) << "at" << result.start;
        if (from == 0) {
            return prerollAgain(target);
        }
        from = std::max<std::int64_t>(target - backOff, 0);
        backOff *= 4;
    }
}

// The film from its start again, as when it was opened, decoding forward to the target:
// the last resort of a film that cannot seek there. Its failure is the engine's error.
bool Seeking::prerollAgain(std::int64_t target) {
    GstElement* playbin = m_graph.playbin.get();
    gst_element_set_state(playbin, GST_STATE_READY);
    const std::uint64_t selection = m_selector.arm(target, false);
    if (gst_element_set_state(playbin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
        m_selector.disarm();
        throw postedError(m_graph.bus.get());
    }
    const Waited waited = awaitSelection(selection, kFrameTimeout);
    const auto outcome = waited.result.outcome;
    if (outcome != FrameSelector::Outcome::Found && outcome != FrameSelector::Outcome::Overshot) {
        m_selector.disarm();
        if (waited.error) {
            throw engineErrorFrom(waited.error.get());
        }
        return false;
    }
    m_graph.position.prerolledTo(target);
    settle();
    if (m_graph.playing) {
        gst_element_set_state(playbin, GST_STATE_PLAYING);
    }
    return true;
}

// Waits for the selection to end, or for an error and then briefly still for the frame, or
// for the deadline. Other messages on the way are dropped, as while a film is rendered.
Seeking::Waited Seeking::awaitSelection(std::uint64_t selection, std::chrono::nanoseconds timeout) {
    Waited waited;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto types = static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_APPLICATION);
    for (;;) {
        waited.result = m_selector.result(selection);
        if (waited.result.outcome != FrameSelector::Outcome::Pending) {
            return waited;
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ns) {
            return waited;
        }
        gst::MessagePtr message{gst_bus_timed_pop_filtered(m_graph.bus.get(), left.count(), types)};
        if (message && GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR && !waited.error) {
            gst::ParsedError parsed = gst::parseError(message.get());
            qCDebug(lcEngine) << "error while seeking:" << parsed.error->message
                              << parsed.debug.get();
            waited.error = std::move(parsed.error);
            deadline = std::min(deadline, std::chrono::steady_clock::now() + kErrorGrace);
        }
    }
}

void Seeking::settle() {
    gst_element_get_state(m_graph.playbin.get(), nullptr, nullptr,
                          std::chrono::nanoseconds(kFrameTimeout).count());
}

std::optional<std::int64_t> Seeking::position() const {
    if (!m_graph.hasFilm || !m_graph.videoCaps()) {
        return m_graph.playbinPositionNs();
    }
    gint64 ns = 0;
    if (m_graph.playing &&
        gst_element_query_position(m_graph.renderer.get(), GST_FORMAT_TIME, &ns) && ns >= 0) {
        return ns;
    }
    return std::max<std::int64_t>(m_graph.position.shown(), 0);
}

} // namespace media
