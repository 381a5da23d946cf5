#pragma once

// Private to the engine: one activation of the graph, and what its pipeline answers.

#include "GstHandle.h"
#include "PositionState.h"

#include <QSocketNotifier>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace media {

// The playbin and our video bin (built on the first render), the film's run state and its
// position. Qt's thread only.
struct Graph {
    gst::Element playbin;  // null until the first render
    gst::Element renderer; // the appsink at the end of our video bin
    gst::Bus bus;
    std::unique_ptr<QSocketNotifier> busWatch;
    bool hasFilm = false;
    bool stopped = true; // "stopped" is ours: the pipeline stays PAUSED
    bool playing = false;
    bool stillImage = false; // seekable by its answer, but with nothing to seek to
    PositionState position;

    // The film's length and the playbin's position: empty where the film cannot tell, 0
    // without a film.
    std::optional<std::int64_t> durationNs() const;
    std::optional<std::int64_t> playbinPositionNs() const;
    // The renderer's negotiated caps; null without a connected video stream.
    gst::CapsPtr videoCaps() const;
    // Seconds per frame; 0 for a still picture, empty without a video stream.
    std::optional<double> frameTime() const;
    bool hasAudio() const;
    // The playbin to PAUSED or PLAYING. A preroll left unfinished (an error stopped the stream
    // before every sink had a frame) is abandoned first: asked again, the playbin would run its
    // setup from READY once more and wait for pads whose streaming threads wait in the sinks'
    // preroll, for good.
    GstStateChangeReturn raiseState(GstState target);
    // Paused, returns once the queue ahead of the renderer is full (the decoder has made the
    // frames after the one shown), or after `bound`.
    void awaitQueuedFrames(std::chrono::milliseconds bound) const;
};

} // namespace media
