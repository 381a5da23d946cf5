#pragma once

// Private to the engine: the insides of TFilterGraph, shared by the files that build the
// pipeline (Pipeline.cpp), change its state (GraphState.cpp) and answer the windows'
// calls (FilterGraph.cpp).

#include "Elements.h"
#include "FilterGraph.h"
#include "FrameSelector.h"
#include "FrameStore.h"
#include "GstHandle.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace media {

Q_DECLARE_LOGGING_CATEGORY(lcEngine)

// A new element of the factory; a missing plugin is our MissingElement error.
gst::Element makeElement(const char* factory, const char* name = nullptr);

// One activation of the graph: the playbin and our video bin, built on the first render.
struct Graph {
    gst::Element playbin;  // null until the first render
    gst::Element renderer; // the appsink at the end of our video bin
    gst::Bus bus;
    std::unique_ptr<QSocketNotifier> busWatch;
    bool hasFilm = false;
    bool stopped = true; // "stopped" is ours: the pipeline stays PAUSED
    bool playing = false;
    bool stillImage = false;     // seekable by its answer, but with nothing to seek to
    std::int64_t firstStart = 0; // of the film's first frame: nothing is shown before it
    // While not running: the time the shown frame was chosen for (the last target, the first
    // frame's start, where playing stopped). The shown frame is the one with the largest
    // start <= it, so steps from it add up exactly.
    std::int64_t position = 0;
    // The sinks go on from `position` when set running: no step, cached frame or seek short
    // of its target has moved the picture alone since.
    bool aligned = true;
};

struct TFilterGraph::Private {
    explicit Private(TFilterGraph* owner) : q(owner) {}

    TFilterGraph* q;
    // The state both threads touch: the shown frame, the frame-exact selection (which shows
    // what it selects) and whether the next preroll is to be shown.
    FrameStore frames;
    FrameSelector selector{[this](gst::SamplePtr sample) {
        show(std::move(sample));
    }};
    std::atomic<bool> takePreroll = false;
    std::unique_ptr<Graph> graph; // Qt's thread only

    // Every call of the graph comes from the thread it lives in: GStreamer's threads only
    // reach the frame store.
    void assertQtThread() const {
        Q_ASSERT_X(QThread::currentThread() == q->thread(), "TFilterGraph",
                   "called from a thread other than the graph's");
    }

    // Pipeline.cpp
    void buildGraph();     // an empty graph: no pipeline yet
    void ensurePipeline(); // the playbin and our video bin, once per graph
    void dropGraph();
    void dumpGraph() const;

    // GraphState.cpp
    void drainBus();
    void handleMessage(GstMessage* message);
    void changeState(GraphEvent event);
    void unloadFilm();

    // FilterGraph.cpp
    void notify(GraphEvent event);
    std::optional<std::int64_t> queryNs(bool duration) const;
    gst::CapsPtr videoCaps() const; // null without a connected video stream
    bool hasAudio() const;

    // Seeking.cpp
    bool seekNs(std::int64_t ns);
    bool moveTo(std::int64_t ns);
    bool seekable() const;
    bool decodeOn(std::int64_t target);
    bool seekExact(std::int64_t target);
    bool prerollAgain(std::int64_t target);
    struct Waited {
        FrameSelector::Result result;
        gst::ErrorPtr error;
    };
    Waited awaitSelection(std::uint64_t selection, std::chrono::nanoseconds timeout);
    void settle();
    std::optional<std::int64_t> positionNs() const;

    // Streaming thread.
    static GstFlowReturn onNewSample(GstAppSink* sink, gpointer self);
    static GstFlowReturn onNewPreroll(GstAppSink* sink, gpointer self);
    void frameArrived(GstSample* pulled); // takes the pulled sample
    void show(gst::SamplePtr sample);     // also from Qt's thread
};

} // namespace media
