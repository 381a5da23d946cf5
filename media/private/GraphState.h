#pragma once

// Private to the engine: the film's state changes.

#include "BoundControl.h"
#include "FilterGraph.h"
#include "FrameSelector.h"
#include "FrameStore.h"
#include "Graph.h"
#include "LeadingPictures.h"
#include "Seeking.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <optional>

namespace media {

// Renders a film into the graph, runs, pauses and stops it, and unloads it. Qt's thread; made
// and dropped with the graph.
class GraphState {
public:
    GraphState(Graph& graph, FrameStore& frames, FrameSelector& selector,
               std::atomic<bool>& takePreroll, LeadingPictures& leading, Seeking& seeking);

    // The URI of the film at `path`. Throws EngineError for anything but a regular file: a
    // fifo without a writer would block the state change itself. A missing file is
    // GStreamer's to report.
    static gst::StringPtr filmUri(const QString& path);
    // Loads the film into the built, empty pipeline and prerolls it, showing its first frame.
    // Returns once prerolled; throws EngineError, with the film unloaded, when it fails.
    void render(const char* uri);
    // Run, Pause or Stop; throws EngineError when the engine refuses.
    void change(GraphEvent event);
    // Stops the stream's threads and forgets the film; the pipeline stays for the next one.
    void unload();
    EngineState current() const;

private:
    void awaitPreroll(GstStateChangeReturn change);
    // The start of the frame on screen, or where none tells, the renderer's clock.
    std::optional<std::int64_t> shownFrameStart() const;

    Graph& m_graph;
    FrameStore& m_frames;
    FrameSelector& m_selector;
    std::atomic<bool>& m_takePreroll;
    LeadingPictures& m_leading;
    Seeking& m_seeking;
};

} // namespace media
