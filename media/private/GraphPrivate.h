#pragma once

// Private to the engine: the insides of TFilterGraph. The public face (FilterGraph.cpp) tells
// the bound controls and hands each call to the part that does it: the pipeline
// (Pipeline.cpp), the state changes (GraphState) and the seeks (Seeking), which share one
// activation's Graph and its position state.

#include "Elements.h"
#include "FilterGraph.h"
#include "FrameSelector.h"
#include "FrameStore.h"
#include "Graph.h"
#include "GraphState.h"
#include "GstHandle.h"
#include "Seeking.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace media {

// A new element of the factory; a missing plugin is our MissingElement error.
gst::Element makeElement(const char* factory, const char* name = nullptr);

struct TFilterGraph::Private {
    explicit Private(TFilterGraph* owner) : q(owner) {}

    TFilterGraph* q;
    // The state both threads touch: the shown frame, the frame-exact selection (which shows
    // what it selects) and whether the next preroll is to be shown. Lock order: the
    // selector's lock, then the store's (the selector shows a frame under its own lock);
    // nothing takes them the other way round.
    FrameStore frames;
    FrameSelector selector{[this](gst::SamplePtr sample) {
        show(std::move(sample));
    }};
    std::atomic<bool> takePreroll = false;
    // Qt's thread only. One activation: null while the graph is inactive, and the three made
    // and dropped together.
    std::unique_ptr<Graph> graph;
    std::unique_ptr<Seeking> seeking;
    std::unique_ptr<GraphState> states;

    // Every call of the graph comes from the thread it lives in: GStreamer's threads only
    // reach the frame store.
    void assertQtThread() const {
        Q_ASSERT_X(QThread::currentThread() == q->thread(), "TFilterGraph",
                   "called from a thread other than the graph's");
    }

    // FilterGraph.cpp
    void notify(GraphEvent event);
    void changeState(GraphEvent event);
    std::optional<std::int64_t> durationNs() const;
    std::optional<std::int64_t> positionNs() const;
    bool setPositionNs(std::int64_t ns);
    gst::CapsPtr videoCaps() const; // null without a connected video stream

    // Pipeline.cpp
    void buildGraph();     // an empty graph: no pipeline yet
    void ensurePipeline(); // the playbin and our video bin, once per graph
    void dropGraph();
    void dumpGraph() const;
    void drainBus();
    void handleMessage(GstMessage* message);

    // Streaming thread (Pipeline.cpp).
    static GstFlowReturn onNewSample(GstAppSink* sink, gpointer self);
    static GstFlowReturn onNewPreroll(GstAppSink* sink, gpointer self);
    void frameArrived(GstSample* pulled); // takes the pulled sample
    void show(gst::SamplePtr sample);     // also from Qt's thread
};

} // namespace media
