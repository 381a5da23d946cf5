#pragma once

// Private to the engine: picks the frame a position shows, on the renderer's input.

#include "FrameCache.h"
#include "GstHandle.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace media {

// Frame-exact positioning, streaming side: a probe on the renderer's input. While a target is
// armed, each frame that starts at or before it is kept back (and cached) and the first later
// frame goes on to the renderer, which holds it while paused; the last frame kept back is
// shown. The end of the stream or a gap (after which the paused renderer takes nothing more)
// decides at once with what came. Decoders clip by start + duration, and durations lie (held
// frames, rounded timestamps), so only starts are trusted here. Stream times are signed: a
// frame may start before its segment.
// A selection may keep its lead-in: the frames a seek decodes from the keyframe up to its
// target, which the decoder would drop as before the segment. A probe on each video decoder's
// input starts that segment earlier, at the same running and stream times (the offset takes up
// the shift), so those frames come here and are cached; the renderer gets the segment as the
// seek made it, so it and the clock go on as after any seek.
class FrameSelector {
public:
    enum class Outcome {
        Pending,  // armed, nothing decided yet
        Found,    // the frame with the largest start <= target is shown
        Overshot, // the first frame started after the target; that frame is shown
        Ended,    // the stream ended before any frame at or before the target came
        Missed,   // a gap came before any frame at or before the target
        Nearest,  // cut short: the frame with the largest start <= target so far is shown
    };
    struct Result {
        Outcome outcome = Outcome::Pending;
        std::int64_t start = 0; // of the frame shown (Found, Overshot)
    };
    // Shows a frame; runs on a streaming thread, under the selector's lock, so the frame
    // store's lock is taken after it.
    using Show = std::function<void(gst::SamplePtr sample)>;

    explicit FrameSelector(Show show, std::size_t cacheBytes = FrameCache::kDefaultCapacity);
    ~FrameSelector();
    FrameSelector(const FrameSelector&) = delete;
    FrameSelector& operator=(const FrameSelector&) = delete;

    // Puts the probe on the renderer's input; the end of each selection is announced by an
    // application message from `announcer` (so one bus wait also sees errors).
    void attach(GstPad* rendererInput, GstElement* announcer);
    // Puts the lead-in probe on a video decoder's input (a streaming thread, as decodebin adds
    // the decoder).
    void watchDecoder(GstPad* decoderInput);

    // Qt's thread. A selection for `target`. From the head: the frame the paused renderer
    // holds is the first candidate and decoding goes on from it. Otherwise the selection
    // begins with the next segment (a flushing seek or a new preroll), so frames still on
    // their way from before it are not judged; with `keepLeadIn`, that segment keeps its
    // lead-in.
    std::uint64_t arm(std::int64_t target, bool fromHead, bool keepLeadIn = false);
    void disarm();
    Result result(std::uint64_t selection) const;
    // The start of the frame the paused renderer holds, unless the stream ended after it.
    std::optional<std::int64_t> headStart() const;
    std::optional<FrameCache::Frame> cached(std::int64_t target) const;
    // The start of the frame that follows the one starting at `start`, where the cache knows it.
    std::optional<std::int64_t> cachedFollowing(std::int64_t start) const;
    // Qt's thread, when the selection may wait no longer: ends it with the nearest frame kept
    // back so far (Nearest), or with nothing shown (Pending). A selection that ended already
    // keeps its result.
    Result cutShort(std::uint64_t selection);
    // The start of a frame in stream time, signed; empty without a timestamp.
    static std::optional<std::int64_t> startOf(const GstSegment& segment, GstBuffer* buffer);
    // Another film: nothing of the last one is kept.
    void forget();
    // Whether two frames seen one after the other lay further apart, or nearer, than the
    // stream's frame rate says (by more than a container's rounding).
    bool irregularRate() const { return m_irregular; }
    static constexpr std::int64_t kOffGridNs = 1'000'000;

private:
    enum class Armed { No, AwaitingSegment, Yes };

    // A segment that starts earlier by `by`, its running and stream times unchanged.
    struct Widened {
        guint32 seqnum = GST_SEQNUM_INVALID;
        guint64 by = 0;
    };

    static GstPadProbeReturn probe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn decoderProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    void widenSegment(GstPadProbeInfo* info);
    GstPadProbeReturn onEvent(GstPadProbeInfo* info);
    GstPadProbeReturn onBuffer(GstBuffer* buffer);
    // With what came so far: the candidate, or `withoutFrame` when none came.
    void decideNow(Outcome withoutFrame);
    void finish(Outcome outcome, FrameCache::Frame shown);

    const Show m_show;
    mutable std::mutex m_mutex;
    // Everything below is guarded by m_mutex.
    FrameCache m_cache;
    GstSegment m_segment{};
    gst::CapsPtr m_caps;
    GstElement* m_announcer = nullptr; // the playbin, which outlives its streaming threads
    Armed m_armed = Armed::No;
    // Where the armed selection's lead-in is: the decoders see the seek's flush, then its
    // segment.
    enum class LeadIn { No, AwaitingFlush, AwaitingSegment };
    LeadIn m_leadIn = LeadIn::No;
    std::optional<Widened> m_widened; // the last segment a decoder's input widened
    std::int64_t m_target = 0;
    std::uint64_t m_selection = 0;
    Result m_result;
    std::optional<FrameCache::Frame> m_candidate;
    std::optional<std::int64_t> m_previous;  // start of the last frame of this run, to link
    std::optional<FrameCache::Frame> m_head; // the last frame that went on to the renderer
    bool m_ended = false;
    std::int64_t m_frameNs = 0;             // one frame at the caps' rate; 0 without a rate
    std::optional<std::int64_t> m_lastSeen; // the start of the last frame of this segment
    std::atomic<bool> m_irregular = false;  // read without the lock
};

} // namespace media
