#pragma once

// Private to the engine: where a film with a picture is, as the windows are told.

#include <cstdint>
#include <optional>

namespace media {

// The one owner of the film's position. While not running, the position is the time the shown
// frame was chosen for (the last target, the first frame's start, where playing stopped); the
// shown frame is the one with the largest start <= it, so steps from it add up exactly.
// "Aligned": the sinks go on from that position when set running, because no step, cached
// frame or seek short of its target has moved the picture alone since. Written only through
// the moves below, which the state changes and the seeks call once the picture got there.
class PositionState {
public:
    std::int64_t shown() const { return m_shown; }
    // The start of the film's first frame: nothing is shown before it.
    std::int64_t firstStart() const { return m_firstStart; }
    bool aligned() const { return m_aligned; }

    // A film prerolled, showing its first frame.
    void opened(std::int64_t firstStart) {
        m_firstStart = firstStart;
        m_shown = firstStart;
        m_aligned = true;
    }
    // No film.
    void forget() { *this = PositionState(); }
    // Playing stopped (a pause or a stop) where the renderer's clock is, if it answered; the
    // renderer holds the picture of that moment.
    void playingStopped(std::optional<std::int64_t> rendererNs) {
        if (rendererNs) {
            m_shown = *rendererNs;
        }
        m_aligned = true;
    }
    // The picture alone moved to the frame for `target` (a cached frame, or decoding on from
    // the frame the paused renderer held): the sound and the renderer's clock did not.
    void pictureMoved(std::int64_t target) {
        m_shown = target;
        m_aligned = false;
    }
    // A flushing seek from `from` showed the frame for `target`; from an earlier point the
    // sinks start where the seek went, not at the target.
    void sought(std::int64_t target, std::int64_t from) {
        m_shown = target;
        m_aligned = from == target;
    }
    // The film prerolled again from its start and decoded forward to the frame for `target`.
    void prerolledTo(std::int64_t target) {
        m_shown = target;
        m_aligned = target <= m_firstStart;
    }

private:
    std::int64_t m_firstStart = 0;
    std::int64_t m_shown = 0;
    bool m_aligned = true;
};

} // namespace media
