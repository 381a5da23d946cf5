#pragma once

// Private to the engine: where a film with a picture is, as the windows are told.

#include <cstdint>
#include <optional>

namespace media {

// The one owner of the film's position, in the stream's time (the windows count from the first
// frame: Seeking converts). While not running, the position is the time the shown frame was
// chosen for (the last target, the first frame's start, the start of the frame on screen where
// playing stopped); the shown frame is the one with the largest start <= it, so steps from it
// add up exactly.
// "Aligned": the sinks go on from that position when set running, because no step, cached
// frame or seek short of its target has moved the picture alone since. Written only through
// the moves below, which the state changes and the seeks call once the picture got there.
class PositionState {
public:
    std::int64_t shown() const { return m_shown; }
    // The start of the film's first frame: nothing is shown before it.
    std::int64_t firstStart() const { return m_firstStart; }
    bool aligned() const { return m_aligned; }
    // Where the demuxer itself starts the film, where pictures shown before its first keyframe
    // start earlier (a transport stream's leading pictures): asked for an earlier time, it
    // starts there but gives the frames times of its own, so no seek goes there.
    std::optional<std::int64_t> demuxerStart() const { return m_demuxerStart; }

    // A film prerolled, showing its first frame.
    void opened(std::int64_t firstStart, std::optional<std::int64_t> demuxerStart = std::nullopt) {
        m_firstStart = firstStart;
        m_shown = firstStart;
        m_aligned = true;
        m_demuxerStart = demuxerStart;
    }
    // No film.
    void forget() { *this = PositionState(); }
    // Playing stopped (a pause or a stop) with the frame that starts at `shownNs` on screen (or,
    // where no frame tells, at the renderer's clock), if either answered.
    void playingStopped(std::optional<std::int64_t> shownNs) {
        if (shownNs) {
            m_shown = *shownNs;
        }
        m_aligned = true;
    }
    // The picture moved to the frame for `position`, the sinks elsewhere or not at all (a
    // cached frame, decoding on from the frame the paused renderer held, or the nearest frame
    // where the time ran out).
    void pictureMoved(std::int64_t position) {
        m_shown = position;
        m_aligned = false;
    }
    // The frame for `position` is shown, and the sinks go on from it when `fromThere` (a
    // flushing seek to it, or a new preroll of a film at its start); otherwise they go on from
    // wherever the seek had to start.
    void sought(std::int64_t position, bool fromThere) {
        m_shown = position;
        m_aligned = fromThere;
    }
    // A seek moved the sinks but showed no frame (it ran out of time or failed): the picture
    // stays, the sinks are elsewhere.
    void sinksMoved() { m_aligned = false; }

private:
    std::int64_t m_firstStart = 0;
    std::optional<std::int64_t> m_demuxerStart;
    std::int64_t m_shown = 0;
    bool m_aligned = true;
};

} // namespace media
