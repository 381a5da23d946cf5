#include "Seeking.h"

#include "Elements.h"
#include "EngineErrorCodes.h"
#include "Logging.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace media {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The renderer takes the frame a selection passed on at once; this much is always allowed.
constexpr std::chrono::nanoseconds kSettleAtLeast = 100ms;
// A paused film decodes on from the frame it holds when the target is at most this far
// ahead; further on, a seek (maybe from a nearer keyframe) costs less.
constexpr std::int64_t kDecodeOnLimitNs = 1'000'000'000;
// A position this close to the length is the end (seconds do not round-trip to the ns).
constexpr std::int64_t kEndToleranceNs = 1'000;

} // namespace

std::chrono::nanoseconds Seeking::left(Deadline deadline) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
}

Seeking::Deadline Seeking::answerDeadline() {
    return Clock::now() + kAnswerBound;
}

Seeking::Seeking(Graph& graph, FrameSelector& selector, FrameSelector::Show show)
    : m_graph(graph), m_selector(selector), m_show(std::move(show)) {
}

bool Seeking::setPosition(std::int64_t ns, bool mayDecodeOn) {
    if (!m_graph.hasFilm) {
        return false;
    }
    const Deadline deadline = answerDeadline();
    // GStreamer reads a negative start as a huge unsigned time and ends the film; a position
    // past the end is the end.
    ns = std::max<std::int64_t>(ns, 0);
    const std::optional<std::int64_t> end = m_graph.durationNs();
    if (end && *end > 0) {
        ns = std::min(ns, *end);
    }
    if (!m_graph.videoCaps()) { // sound only: the position is the playbin's
        if (!seekable()) {
            return false;
        }
        const auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
        if (!gst_element_seek_simple(m_graph.playbin.get(), GST_FORMAT_TIME, flags,
                                     seekPoint(ns))) {
            return false;
        }
        settle(deadline);
        return true;
    }
    const std::int64_t position = ns + m_graph.position.firstStart();
    // At the end, the last frame, wherever the container's length puts the end: a demuxer may
    // reckon a length at which frames of the picture are still to start.
    const bool atEnd = end && *end > 0 && ns >= *end - kEndToleranceNs;
    const std::int64_t target = atEnd ? std::numeric_limits<std::int64_t>::max() : position;
    const std::optional<Landing> landed = moveTo(target, deadline, mayDecodeOn);
    if (!landed) {
        return false;
    }
    if (landed->atTarget) {
        m_graph.position.sought(position, landed->aligned);
    } else { // out of time: the nearest frame stands for itself
        m_graph.position.pictureMoved(landed->nearest);
    }
    return true;
}

bool Seeking::stepFrame(bool forward, std::int64_t shownStart) {
    if (!m_graph.hasFilm || !m_graph.videoCaps()) {
        return false;
    }
    const std::int64_t first = m_graph.position.firstStart();
    if (!forward) {
        // The picture with the largest start before this one's.
        return shownStart > first && setPosition(shownStart - 1 - first);
    }
    // The next picture's start: known to the cache where the shown frame came from it, or the
    // frame the paused renderer holds, unless that is the shown frame itself (just opened, or
    // landed where decoding stopped). Then a seek to the shown frame leaves the next one with the
    // renderer; decoding on from the held frame would not do, since a renderer may hold a frame
    // beyond the one it prerolled with.
    auto next = [&]() -> std::optional<std::int64_t> {
        if (const auto following = m_selector.cachedFollowing(shownStart)) {
            return following;
        }
        const auto head = m_selector.headStart();
        return head && *head > shownStart ? head : std::nullopt;
    };
    std::optional<std::int64_t> target = next();
    if (!target) {
        if (!setPosition(std::max<std::int64_t>(shownStart - first, 0), false)) {
            return false;
        }
        target = next();
    }
    return target && setPosition(*target - first);
}

std::optional<Seeking::Landing> Seeking::moveTo(std::int64_t target, Deadline deadline,
                                                bool mayDecodeOn) {
    if (!m_graph.playing && mayDecodeOn) {
        if (std::optional<FrameCache::Frame> frame = m_selector.cached(target)) {
            m_show(std::move(frame->sample));
            return Landing{.atTarget = true, .aligned = false};
        }
        if (const auto head = m_selector.headStart();
            head && *head <= target && target - *head <= kDecodeOnLimitNs) {
            if (const auto landed = decodeOn(target, deadline)) {
                return landed;
            }
        }
    }
    if (!seekable()) {
        // Where the film cannot seek, its start is one preroll away.
        if (target > m_graph.position.firstStart()) {
            return std::nullopt;
        }
        return prerollAgain(target, deadline);
    }
    return beforeDemuxerStart(target) ? prerollAgain(target, deadline)
                                      : seekExact(target, seekPoint(target), deadline);
}

bool Seeking::beforeDemuxerStart(std::int64_t target) const {
    const std::optional<std::int64_t> demuxerStart = m_graph.position.demuxerStart();
    return demuxerStart && target < *demuxerStart;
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
std::optional<Seeking::Landing> Seeking::decodeOn(std::int64_t target, Deadline deadline) {
    const std::uint64_t selection = m_selector.arm(target, true);
    if (!gst_element_send_event(m_graph.renderer.get(),
                                gst_event_new_step(GST_FORMAT_BUFFERS, 1, 1.0, TRUE, FALSE))) {
        m_selector.disarm();
        return std::nullopt;
    }
    const std::optional<Landing> landed =
        landing(selection, awaitSelection(selection, deadline).result, false);
    if (landed) {
        settle(deadline);
    }
    return landed;
}

void Seeking::alignForPlaying(Deadline deadline) {
    if (m_graph.playing || m_graph.position.aligned() || !seekable()) {
        return;
    }
    const std::int64_t shown = m_graph.position.shown();
    const std::optional<Landing> landed = beforeDemuxerStart(shown)
                                              ? prerollAgain(shown, deadline)
                                              : seekExact(shown, seekPoint(shown), deadline);
    if (landed && landed->atTarget) {
        m_graph.position.sought(shown, landed->aligned);
        startClockAt(shown);
    } else if (landed) {
        m_graph.position.pictureMoved(landed->nearest);
    }
}

// A seek that had to start before its target (a demuxer that lands late) leaves the clock
// where it started: the frame shown would be due later by as much, and the picture would stand
// still that long. Playing starts at the position instead; the sound before it is late and
// skipped.
void Seeking::startClockAt(std::int64_t position) {
    // The renderer's segment, or where the film has no picture, the sound's.
    gst::Element audio;
    if (!m_graph.videoCaps()) {
        GstElement* sink = nullptr;
        g_object_get(asObject(m_graph.playbin.get()), "audio-sink", &sink, nullptr);
        audio = gst::Element::adopt(sink);
    }
    GstElement* sink = audio ? audio.get() : m_graph.renderer.get();
    gst::Pad input = gst::Pad::adopt(sink ? gst_element_get_static_pad(sink, "sink") : nullptr);
    const gst::EventPtr sticky(input ? gst_pad_get_sticky_event(input.get(), GST_EVENT_SEGMENT, 0)
                                     : nullptr);
    const GstSegment* segment = nullptr;
    if (sticky) {
        gst_event_parse_segment(sticky.get(), &segment);
    }
    if (segment == nullptr || segment->format != GST_FORMAT_TIME || position < 0) {
        return;
    }
    const guint64 running =
        gst_segment_to_running_time(segment, GST_FORMAT_TIME,
                                    gst_segment_position_from_stream_time(
                                        segment, GST_FORMAT_TIME, static_cast<guint64>(position)));
    if (GST_CLOCK_TIME_IS_VALID(running)) {
        gst_element_set_start_time(m_graph.playbin.get(), running);
    }
}

void Seeking::startClockAtFilmStart() {
    if (const std::optional<std::int64_t> demuxerStart = m_graph.position.demuxerStart()) {
        // Sound alone starts where the demuxer started it.
        startClockAt(m_graph.videoCaps() ? std::min(*demuxerStart, m_graph.position.firstStart())
                                         : *demuxerStart);
    }
}

void Seeking::settle(Deadline deadline) {
    gst_element_get_state(m_graph.playbin.get(), nullptr, nullptr,
                          std::max(left(deadline), kSettleAtLeast).count());
}

std::int64_t Seeking::seekPoint(std::int64_t target) const {
    const std::optional<std::int64_t> end = m_graph.durationNs();
    return end && *end > 0 ? std::min(target, *end - 1) : target;
}

std::optional<std::int64_t> Seeking::position() const {
    if (!m_graph.hasFilm || !m_graph.videoCaps()) {
        return m_graph.playbinPositionNs();
    }
    const std::int64_t first = m_graph.position.firstStart();
    gint64 ns = 0;
    if (m_graph.playing &&
        gst_element_query_position(m_graph.renderer.get(), GST_FORMAT_TIME, &ns) && ns >= 0) {
        return std::max<std::int64_t>(ns - first, 0);
    }
    return std::max<std::int64_t>(m_graph.position.shown() - first, 0);
}

} // namespace media
