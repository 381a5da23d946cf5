#pragma once

// Private to the engine: moving a film to a position.

#include "FrameSelector.h"
#include "Graph.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace media {

// Every position set lands on the frame an independent decoder shows at that time: the one
// with the largest start <= target. A paused film looks among the frames decoded lately, then
// decodes on from the frame it holds; otherwise a seek lets the selector pick the frame. Each
// landing is told to the graph's position state. The windows' positions count from the film's
// first frame; the stream's own time may start earlier. No call waits longer than
// kAnswerBound: where the frame has not come by then, the nearest one that has is shown. Qt's
// thread; made and dropped with the graph.
class Seeking {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    // The window keeps answering: a call of the windows waits at most this long for a frame.
    static constexpr std::chrono::nanoseconds kAnswerBound = std::chrono::milliseconds(1500);
    static Deadline answerDeadline();

    Seeking(Graph& graph, FrameSelector& selector, FrameSelector::Show show);

    // False if refused or when no frame could be shown in time (a film that cannot seek goes
    // back only to its start); throws EngineError when not even a new preroll of the film gets
    // there. At or past the length, the last frame.
    // With `mayDecodeOn` false, neither the cache nor decoding on from the held frame serve it:
    // a seek lands it.
    bool setPosition(std::int64_t ns, bool mayDecodeOn = true);
    // One picture on (`forward`) or back from the one that starts at `shownStart`, in
    // presentation order, whatever its duration; false at the first or last picture, or where
    // no frame could be shown in time.
    bool stepFrame(bool forward, std::int64_t shownStart);
    // The video output's position from the first frame: while running, the renderer's clock;
    // otherwise the time the shown frame was chosen for. Without a picture, the playbin's.
    std::optional<std::int64_t> position() const;
    // Asked at each seek: a film whose length is unknown at first (a raw video stream) may
    // learn it as it plays. A still image says it is seekable but has nothing to seek to.
    bool seekable() const;
    // Before playing on from a picture that moved alone (steps, cached frames): a seek to the
    // shown position, with the clock started there, so the sound and the renderer go on from
    // the shown frame.
    void alignForPlaying(Deadline deadline);
    // Waits until the state change a seek or step started (the renderer prerolls again) is
    // done, within the time left.
    void settle(Deadline deadline);
    // The next run starts the clock at the stream time `position` (in the renderer's segment),
    // not at the segment's start: nothing before it is played.
    void startClockAt(std::int64_t position);
    // At the film's start: where its segments were started earlier for the pictures before the
    // first keyframe, the clock starts where the film does (its first picture, or its sound
    // where that comes first), not at the segments' new start.
    void startClockAtFilmStart();

private:
    struct Waited {
        FrameSelector::Result result;
        gst::ErrorPtr error;
    };

    // Where a move left the picture, in the stream's time: at the target's frame (and whether
    // the sinks go on from there), or, where the deadline came first, at the nearest frame.
    struct Landing {
        bool atTarget = false;
        std::int64_t nearest = 0; // the nearest frame's start, when not at the target
        bool aligned = false;
    };
    // The moves below return nothing when no frame was shown; a seek that showed none leaves
    // the sinks moved (told to the position state). The caller tells the landings.
    std::optional<Landing> moveTo(std::int64_t target, Deadline deadline, bool mayDecodeOn);
    std::optional<Landing> decodeOn(std::int64_t target, Deadline deadline);
    static std::chrono::nanoseconds left(Deadline deadline);
    // SeekExact.cpp. A flushing seek from `from` (the target, or short of it at the stream's
    // end).
    std::optional<Landing> seekExact(std::int64_t target, std::int64_t from, Deadline deadline);
    std::int64_t dataEndBefore(std::int64_t noData, Deadline deadline);
    std::optional<Landing> prerollAgain(std::int64_t target, Deadline deadline);
    std::optional<Landing> landing(std::uint64_t selection, FrameSelector::Result result,
                                   bool aligned);
    Waited awaitSelection(std::uint64_t selection, Deadline deadline);
    // Where a seek to `target` starts: short of the stream's end, where an accurate seek shows
    // no frame.
    std::int64_t seekPoint(std::int64_t target) const;
    // The target lies among the pictures shown before the demuxer's own start, where only the
    // film from its start again finds them.
    bool beforeDemuxerStart(std::int64_t target) const;

    Graph& m_graph;
    FrameSelector& m_selector;
    const FrameSelector::Show m_show;
};

} // namespace media
