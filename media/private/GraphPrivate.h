#pragma once

// Private to the engine: the insides of TFilterGraph, shared by the files that build the
// pipeline (Pipeline.cpp), change its state (GraphState.cpp) and answer the windows'
// calls (FilterGraph.cpp).

#include "FilterGraph.h"
#include "FrameStore.h"
#include "GstHandle.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QThread>

#include <cstdint>
#include <memory>
#include <optional>

namespace media {

Q_DECLARE_LOGGING_CATEGORY(lcEngine)

inline GObject* asObject(gpointer object) {
    return static_cast<GObject*>(object);
}

// A new element of the factory; a missing plugin is our MissingElement error.
gst::Element makeElement(const char* factory, const char* name = nullptr);

// Carries the errors of every demuxer the playbin adds from now on past decodebin, which may
// drop them, so render sees them (GraphState.cpp).
void watchDemuxerErrors(GstElement* playbin);

// One activation of the graph: the playbin and our video bin, built on the first render.
struct Graph {
    gst::Element playbin;  // null until the first render
    gst::Element renderer; // the appsink at the end of our video bin
    gst::Bus bus;
    std::unique_ptr<QSocketNotifier> busWatch;
    bool hasFilm = false;
    bool stopped = true; // "stopped" is ours: the pipeline stays PAUSED
    bool seekable = false;
};

struct TFilterGraph::Private {
    explicit Private(TFilterGraph* owner) : q(owner) {}

    TFilterGraph* q;
    FrameStore frames;            // the only state both threads touch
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
    bool seekNs(std::int64_t ns);

    // Streaming thread.
    static GstFlowReturn onNewSample(GstAppSink* sink, gpointer self);
    static GstFlowReturn onNewPreroll(GstAppSink* sink, gpointer self);
    void frameArrived(GstSample* pulled); // takes the pulled sample
};

} // namespace media
