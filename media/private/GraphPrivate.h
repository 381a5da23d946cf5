#pragma once

// Private to the engine: the insides of TFilterGraph. The public face (FilterGraph.cpp) tells
// the bound controls and hands each call to the part that does it: the pipeline
// (Pipeline.cpp), the state changes (GraphState) and the seeks (Seeking), which share one
// activation's Graph and its position state.

#include "EarlySize.h"
#include "Elements.h"
#include "EngineThread.h"
#include "FilterGraph.h"
#include "FrameIndex.h"
#include "FrameSelector.h"
#include "FrameStore.h"
#include "Graph.h"
#include "GraphState.h"
#include "GstHandle.h"
#include "LeadingPictures.h"
#include "Seeking.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <QDateTime>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace media {

// A new element of the factory; a missing plugin is our MissingElement error.
gst::Element makeElement(const char* factory, const char* name = nullptr);

// When the film was made, in UTC, from its tags (GST_TAG_DATE_TIME, which qtdemux takes from
// MP4's and QuickTime's creation time and matroskademux from Matroska's date); empty where
// they hold no full date and time (StillOrigin.cpp).
std::optional<QDateTime> filmMadeIn(const GstTagList* tags);

struct TFilterGraph::Private {
    explicit Private(TFilterGraph* owner);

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
    LeadingPictures leading;
    // Qt's thread only. One activation: null while the graph is inactive, and the three made
    // and dropped together.
    std::unique_ptr<Graph> graph;
    std::unique_ptr<Seeking> seeking;
    std::unique_ptr<GraphState> states;
    // Qt's thread only. The film's file, and its per-frame times once asked for: read on
    // GStreamer's threads the first time the picture stands still, for exact frame numbers.
    QByteArray filmPath;
    std::unique_ptr<FrameIndex> frameIndex;
    bool frameIndexTried = false;
    void forgetFilm();
    std::optional<std::int64_t> indexedNumber(std::int64_t start); // ShownFrame.cpp

    // Qt's thread only. While the engine's thread has commands, the graph is its own (see
    // EngineThread): `busy` is set as one is sent and cleared once Qt's thread sees the queue
    // idle; until then the windows are answered with what the commands will leave.
    bool busy = false;
    std::optional<EngineState> intendedState;
    std::optional<std::int64_t> intendedPosition; // from the first frame
    std::optional<int> intendedVolume;
    // What the windows ask of the film, read where nothing else runs on the graph: by the engine's
    // thread after each command, and by Qt's thread while it has the graph. While the engine's
    // thread is busy, Qt's reads the last of them: a query of the pipeline may wait on the very
    // state change under way.
    struct Facts {
        std::optional<std::int64_t> position; // from the first frame
        std::optional<std::int64_t> duration;
        std::uint32_t seekingCapabilities = 0;
        std::int32_t bitRate = 0;
        int volume = 0; // 0 without sound
        bool hasAudio = false;
        std::optional<QDateTime> filmMade; // from the container's tags (StillOrigin.cpp)
    };
    Facts readFacts() const;
    mutable std::mutex publishedMutex;
    Facts published;     // guarded by publishedMutex
    Facts facts() const; // Qt's thread: live while it has the graph, else the last published

    // Every call of the graph comes from the thread it lives in: GStreamer's threads only
    // reach the frame store.
    void assertQtThread() const {
        Q_ASSERT_X(QThread::currentThread() == q->thread(), "TFilterGraph",
                   "called from a thread other than the graph's");
    }

    // While a render waits: what the streaming threads hand Qt's thread meanwhile, and the
    // film's size as soon as its stream states it. Before the engine's thread, which posts.
    Errands errands;
    EarlySize earlySize{errands};

    // FilterGraph.cpp
    // Runs `work` on the engine's thread and waits for it, at most `bound`; throws what it
    // throws, and EngineError::timedOut() when the bound passes first. With `meanwhile`, runs
    // what is posted there meanwhile.
    void callEngine(const EngineThread::Work& work,
                    std::chrono::nanoseconds bound = kEngineCallBound,
                    Errands* meanwhile = nullptr);
    // The film at `uri` rendered on the engine's thread (TFilterGraph::renderFile), telling
    // `sizeKnown` the picture's size meanwhile as soon as the stream states it.
    void renderOnEngine(const char* uri, const std::function<void(QSize)>& sizeKnown);
    // What a command sent may merge with: one still waiting of the same kind.
    enum Merge : int { NoMerge = 0, MergeMoves = 1, MergeFrameSteps = 2, MergeSteps = 3 };
    void sendEngine(EngineThread::Work work, Merge merge);
    // Frame steps pressed and not yet taken by the engine's thread: one command takes them all.
    std::atomic<int> pendingFrameSteps = 0;
    // The same for steps by time, counted from where the commands before them leave the picture.
    std::atomic<std::int64_t> pendingStepNs = 0;
    // A move to `ns`, clamped to the film as the move will be; on the engine's thread too.
    std::int64_t clampedTarget(std::int64_t ns, const Facts& facts) const;
    // Engine's thread: steps one picture at a time, as many as were asked; false where one
    // could not.
    bool stepFrames(int steps);
    // Qt's thread takes the graph back once the engine's thread is idle.
    void reclaim();
    void publishFacts();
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

    // How long a window's call waits for the engine to do what it asked: a render's own
    // time-out, and some.
    static constexpr std::chrono::nanoseconds kEngineCallBound = std::chrono::seconds(25);
    // How long closing waits for the engine before leaving it to the process's exit.
    static constexpr std::chrono::nanoseconds kTeardownBound = std::chrono::milliseconds(1500);
    // A teardown that did not come back leaves its graph and thread to the process's exit.
    bool abandoned = false;
    void abandonEngine();
    std::unique_ptr<EngineThread> makeEngine();
    void becomeBusy();
    // Last: its thread runs the commands on everything above, and is stopped first.
    std::unique_ptr<EngineThread> engine;
};

} // namespace media
