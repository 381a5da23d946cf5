#include "Seeking.h"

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
// After an error, how long a seek still waits for its frame before it counts as a miss.
constexpr std::chrono::nanoseconds kErrorGrace = 500ms;
// A paused film decodes on from the frame it holds when the target is at most this far
// ahead; further on, a seek (maybe from a nearer keyframe) costs less.
constexpr std::int64_t kDecodeOnLimitNs = 1'000'000'000;
// A seek that misses its frame is repeated this far before the target, then four times as
// far each time, down to the start of the film.
constexpr std::int64_t kFirstBackOffNs = 1'000'000'000;
// Where a film's data ends before its index says (a cut file), the end is looked for to this
// precision; decoding then goes on from there to the last frame.
constexpr std::int64_t kDataEndPrecisionNs = 250'000'000;
// A position this close to the length is the end (seconds do not round-trip to the ns).
constexpr std::int64_t kEndToleranceNs = 1'000;

std::chrono::nanoseconds left(Seeking::Deadline deadline) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
}

} // namespace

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
    return seekExact(target, seekPoint(target), deadline);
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

// A flushing seek from `from`; the selector picks the frame, since a decoder drops frames by
// their durations, which may be wrong. When the first frame to come starts after the target
// (a held frame dropped, a demuxer that lands a group of pictures late), or a gap comes
// instead (the renderer stops there), or the decoder gives up, the seek is repeated further
// back and the selector decodes forward to the target. A stream that ends at once has no data
// there (a cut file): the last place with data is looked for, and decoding goes on from it.
std::optional<Seeking::Landing> Seeking::seekExact(std::int64_t target, std::int64_t from,
                                                   Deadline deadline) {
    const std::int64_t aim = from;
    std::int64_t backOff = kFirstBackOffNs;
    bool lookedForDataEnd = false;
    for (;;) {
        if (left(deadline) <= 0ns) {
            m_graph.position.sinksMoved();
            return std::nullopt;
        }
        // Paused, the frames decoded on the way to the target are kept for the steps back
        // that follow; playing, they are late.
        const std::uint64_t selection = m_selector.arm(target, false, !m_graph.playing);
        const auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
        if (!gst_element_seek_simple(m_graph.playbin.get(), GST_FORMAT_TIME, flags, from)) {
            m_selector.disarm();
            return from != aim ? prerollAgain(target, deadline) : std::nullopt;
        }
        const Waited waited = awaitSelection(selection, deadline);
        const FrameSelector::Result& result = waited.result;
        // Nothing starts before the first frame: that one is the answer.
        const bool firstFrame = result.outcome == FrameSelector::Outcome::Overshot &&
                                result.start <= m_graph.position.firstStart();
        if (result.outcome == FrameSelector::Outcome::Found || firstFrame) {
            settle(deadline);
            return Landing{.atTarget = true, .aligned = from == aim};
        }
        if (result.outcome == FrameSelector::Outcome::Pending && !waited.error) { // out of time
            const std::optional<Landing> landed = landing(selection, result, false);
            m_graph.position.sinksMoved();
            if (landed) {
                settle(deadline);
            }
            return landed;
        }
        m_selector.disarm();
        qCDebug(lcEngine) << "seek to" << from << "ns for" << target << "ns missed: outcome"
                          << static_cast<int>(result.outcome) << "at" << result.start;
        if (from <= m_graph.position.firstStart()) {
            return prerollAgain(target, deadline);
        }
        if (result.outcome == FrameSelector::Outcome::Ended && !lookedForDataEnd) {
            from = dataEndBefore(from, deadline);
            lookedForDataEnd = true;
            continue;
        }
        from = std::max<std::int64_t>(aim - backOff, 0);
        backOff *= 4;
    }
}

// The stream ended at once after a seek to `noData`: its data ends before there. Halves the
// span from the film's first frame, one keyframe seek at a time (a single frame decoded each),
// and returns the last place found whose keyframe has data.
std::int64_t Seeking::dataEndBefore(std::int64_t noData, Deadline deadline) {
    std::int64_t data = m_graph.position.firstStart();
    const auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT |
                                                 GST_SEEK_FLAG_SNAP_BEFORE);
    while (noData - data > kDataEndPrecisionNs && left(deadline) > 0ns) {
        const std::int64_t probe = data + (noData - data) / 2;
        // Every frame starts after this target: the first one that comes answers.
        const std::uint64_t selection =
            m_selector.arm(std::numeric_limits<std::int64_t>::min(), false);
        if (!gst_element_seek_simple(m_graph.playbin.get(), GST_FORMAT_TIME, flags, probe)) {
            m_selector.disarm();
            break;
        }
        const FrameSelector::Outcome outcome = awaitSelection(selection, deadline).result.outcome;
        m_selector.disarm();
        if (outcome == FrameSelector::Outcome::Overshot) {
            data = probe;
        } else if (outcome == FrameSelector::Outcome::Ended) {
            noData = probe;
        } else {
            break;
        }
    }
    qCDebug(lcEngine) << "data ends between" << data << "and" << noData << "ns";
    return data;
}

// The film from its start again, as when it was opened, decoding forward to the target:
// the last resort of a film that cannot seek there. Its failure is the engine's error.
std::optional<Seeking::Landing> Seeking::prerollAgain(std::int64_t target, Deadline deadline) {
    GstElement* playbin = m_graph.playbin.get();
    gst_element_set_state(playbin, GST_STATE_READY);
    const std::uint64_t selection = m_selector.arm(target, false);
    if (gst_element_set_state(playbin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
        m_selector.disarm();
        throw postedError(m_graph.bus.get());
    }
    const Waited waited = awaitSelection(selection, deadline);
    // Prerolled at the film's start, the sinks go on from there.
    const bool atStart = target <= m_graph.position.firstStart();
    // From the start, a first frame after the target is the answer.
    const std::optional<Landing> landed =
        waited.result.outcome == FrameSelector::Outcome::Overshot
            ? std::optional(Landing{.atTarget = true, .aligned = atStart})
            : landing(selection, waited.result, atStart);
    if (!landed) {
        m_graph.position.sinksMoved();
        if (waited.error) {
            throw engineErrorFrom(waited.error.get());
        }
        return std::nullopt;
    }
    settle(deadline);
    if (m_graph.playing) {
        m_graph.raiseState(GST_STATE_PLAYING);
    }
    return landed;
}

// What a selection leaves shown: the target's frame, or where it ran out of time the nearest
// frame that came, or nothing. A selection still under way is cut short; one that missed is
// ended.
std::optional<Seeking::Landing> Seeking::landing(std::uint64_t selection,
                                                 FrameSelector::Result result, bool aligned) {
    if (result.outcome == FrameSelector::Outcome::Pending) {
        result = m_selector.cutShort(selection);
    }
    switch (result.outcome) {
    case FrameSelector::Outcome::Found:
        return Landing{.atTarget = true, .aligned = aligned};
    case FrameSelector::Outcome::Nearest:
        return Landing{.atTarget = false, .nearest = result.start};
    default:
        m_selector.disarm();
        return std::nullopt;
    }
}

// Waits for the selection to end, or for an error and then briefly still for the frame, or
// for the deadline. Other messages on the way are dropped, as while a film is rendered.
Seeking::Waited Seeking::awaitSelection(std::uint64_t selection, Deadline deadline) {
    Waited waited;
    const auto types = static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_APPLICATION);
    for (;;) {
        waited.result = m_selector.result(selection);
        if (waited.result.outcome != FrameSelector::Outcome::Pending) {
            return waited;
        }
        const std::chrono::nanoseconds wait = left(deadline);
        if (wait <= 0ns) {
            return waited;
        }
        gst::MessagePtr message{gst_bus_timed_pop_filtered(m_graph.bus.get(), wait.count(), types)};
        if (message && GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR && !waited.error) {
            gst::ParsedError parsed = gst::parseError(message.get());
            qCDebug(lcEngine) << "error while seeking:" << parsed.error->message
                              << parsed.debug.get();
            waited.error = std::move(parsed.error);
            deadline = std::min(deadline, Clock::now() + kErrorGrace);
        }
    }
}

void Seeking::alignForPlaying(Deadline deadline) {
    if (m_graph.playing || m_graph.position.aligned() || !seekable()) {
        return;
    }
    const std::int64_t shown = m_graph.position.shown();
    const std::optional<Landing> landed = seekExact(shown, seekPoint(shown), deadline);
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
    gst::Pad input = gst::Pad::adopt(gst_element_get_static_pad(m_graph.renderer.get(), "sink"));
    gst::EventPtr sticky(input ? gst_pad_get_sticky_event(input.get(), GST_EVENT_SEGMENT, 0)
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
