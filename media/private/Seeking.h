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
// landing is told to the graph's position state. Qt's thread; made and dropped with the graph.
class Seeking {
public:
    Seeking(Graph& graph, FrameSelector& selector, FrameSelector::Show show);

    // False if refused (a film that cannot seek goes back only to its start); throws
    // EngineError when not even a new preroll of the film gets there.
    bool setPosition(std::int64_t ns);
    // The video output's position: while running, the renderer's clock; otherwise the time the
    // shown frame was chosen for. Without a picture, the playbin's.
    std::optional<std::int64_t> position() const;
    // Asked at each seek: a film whose length is unknown at first (a raw video stream) may
    // learn it as it plays. A still image says it is seekable but has nothing to seek to.
    bool seekable() const;
    // A flushing seek that shows the frame for `target` (below).
    bool seekExact(std::int64_t target);
    // Waits until the state change a seek or step started (the renderer prerolls again) is
    // done.
    void settle();

private:
    struct Waited {
        FrameSelector::Result result;
        gst::ErrorPtr error;
    };

    bool moveTo(std::int64_t ns);
    bool decodeOn(std::int64_t target);
    bool prerollAgain(std::int64_t target);
    Waited awaitSelection(std::uint64_t selection, std::chrono::nanoseconds timeout);

    Graph& m_graph;
    FrameSelector& m_selector;
    const FrameSelector::Show m_show;
};

} // namespace media
