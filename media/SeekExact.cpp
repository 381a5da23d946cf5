// The frame-exact seek: a flushing seek whose frame the selector picks, and what it does when
// the frame does not come.

#include "Seeking.h"

#include "EngineErrorCodes.h"
#include "Logging.h"

#include <algorithm>

namespace media {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// After an error, how long a seek still waits for its frame before it counts as a miss.
constexpr std::chrono::nanoseconds kErrorGrace = 500ms;
// A seek that misses its frame is repeated this far before the target, then four times as
// far each time, down to the start of the film.
constexpr std::int64_t kFirstBackOffNs = 1'000'000'000;
// Where a film's data ends before its index says (a cut file), the end is looked for to this
// precision; decoding then goes on from there to the last frame.
constexpr std::int64_t kDataEndPrecisionNs = 250'000'000;

} // namespace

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
    if (atStart) {
        startClockAtFilmStart();
    }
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

} // namespace media
