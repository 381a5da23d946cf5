#include "GraphPrivate.h"

#include "ChromaSiting.h"
#include "DecoderChoice.h"
#include "DemuxerRelay.h"
#include "Engine.h"
#include "EngineError.h"
#include "EngineErrorCodes.h"
#include "FramePool.h"
#include "FrameSizeGuard.h"
#include "Logging.h"

#include <unistd.h>

namespace media {

gst::Element makeElement(const char* factory, const char* name) {
    gst::Element element = gst::Element::adopt(gst_element_factory_make(factory, name));
    if (!element) {
        throw makeEngineError(errorCode(ErrorDomain::Engine, OwnError::MissingElement));
    }
    return element;
}

namespace {

// As GStreamer's own video sinks.
constexpr gint64 kMaxLateness = 20 * GST_MSECOND;

// The sound output, or a fakesink that keeps time on the system clock when none answers
// (servers, CI, a desktop without a sound server). Probing the outputs ourselves keeps
// autoaudiosink's fallback chain, and its warnings on stderr, out of the way.
gst::Element chooseAudioSink() {
    for (const char* factory : {"pulsesink", "alsasink"}) {
        gst::Element sink = gst::Element::adopt(gst_element_factory_make(factory, nullptr));
        if (!sink) {
            continue;
        }
        const bool answers =
            gst_element_set_state(sink.get(), GST_STATE_READY) == GST_STATE_CHANGE_SUCCESS;
        gst_element_set_state(sink.get(), GST_STATE_NULL);
        if (answers) {
            return sink;
        }
    }
    gst::Element sink = makeElement("fakesink", "silent-audio");
    g_object_set(asObject(sink.get()), "sync", TRUE, nullptr);
    return sink;
}

// Streaming thread (decodebin adds its elements there), before the element is linked. The
// selector outlives the playbin.
void keepLeadInOfDecoders(GstBin*, GstBin*, GstElement* element, gpointer selector) {
    if (!klassHas(element, "Decoder") || !klassHas(element, "Video")) {
        return;
    }
    gst::Pad input = gst::Pad::adopt(gst_element_get_static_pad(element, "sink"));
    if (input) {
        static_cast<FrameSelector*>(selector)->watchDecoder(input.get());
    }
}

} // namespace

void TFilterGraph::Private::buildGraph() {
    assertQtThread();
    graph = std::make_unique<Graph>();
    seeking = std::make_unique<Seeking>(*graph, selector,
                                        [this](gst::SamplePtr sample) { show(std::move(sample)); });
    states = std::make_unique<GraphState>(*graph, frames, selector, takePreroll, leading, *seeking);
}

// Built on the first render, not on activation: the window activates its graph at start-up
// and again before each film, and a pipeline built then would only be thrown away.
void TFilterGraph::Private::ensurePipeline() {
    assertQtThread();
    if (graph->playbin) {
        return;
    }
    // The program waits for the engine's start only after its window is painted; a film opened
    // before that waits here, on GStreamer's own start, instead of racing it.
    InitEngine(nullptr, nullptr);
    // Built aside and put in place at the end, so a part that fails leaves the graph empty.
    Graph built;
    built.playbin = makeElement("playbin", "framelux-playbin");

    // Our video path: hand the decoder's frames to the renderer as they are, in whatever raw
    // format. The frame store converts to BGRx, through its FrameConverter, exactly and turned
    // as the film's orientation tag says, only the frames it shows, into pictures it reuses,
    // and nothing for a frame dropped as late. The videoconvert here stays for what the decoder
    // gives in memory of another kind.
    gst::Element bin = gst::Element::adopt(gst_bin_new("framelux-video"));
    gst::Element convert = makeElement("videoconvert", "convert");
    gst::Element format = makeElement("capsfilter", "formats");
    built.renderer = makeElement("appsink", "renderer");

    gst::CapsPtr formats(gst_caps_from_string("video/x-raw"));
    g_object_set(asObject(format.get()), "caps", formats.get(), nullptr);
    // A picture later than this is dropped, and the decoder told to skip ahead, so that on a
    // loaded machine the picture keeps up with the sound instead of falling behind it.
    g_object_set(asObject(built.renderer.get()), "sync", TRUE, "max-buffers", 1u, "drop", TRUE,
                 "enable-last-sample", FALSE, "caps", formats.get(), "qos", TRUE, "max-lateness",
                 kMaxLateness, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &Private::onNewSample;
    callbacks.new_preroll = &Private::onNewPreroll;
    gst_app_sink_set_callbacks(built.renderer.as<GstAppSink>(), &callbacks, this, nullptr);

    // Our handles hold plain (sunk) references, so the bin adds one of its own to each.
    for (const gst::Element* element : {&convert, &format, &built.renderer}) {
        gst_bin_add(bin.as<GstBin>(), element->get());
    }
    if (!gst_element_link_many(convert.get(), format.get(), built.renderer.get(), nullptr)) {
        throw makeEngineError(errorCode(ErrorDomain::Engine, OwnError::MissingElement));
    }
    gst::Pad rendererSink =
        gst::Pad::adopt(gst_element_get_static_pad(built.renderer.get(), "sink"));
    selector.attach(rendererSink.get(), built.playbin.get());
    // The decoder asks here for the memory to write its frames into: ours is made before the
    // film plays, so that the first second of playing takes no fresh memory.
    FramePoolOffer::attach(rendererSink.get());
    gst::Pad convertSink = gst::Pad::adopt(gst_element_get_static_pad(convert.get(), "sink"));
    // A decoder without a parser in front tells the size only here, after decoding.
    watchFrameSize(convertSink.get(), built.playbin.get());
    // The frame store outlives the pipeline.
    gst_pad_add_probe(convertSink.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
                      &FrameStore::readOrientation, &frames, nullptr);
    gst_element_add_pad(bin.get(), gst_ghost_pad_new("sink", convertSink.get()));

    g_object_set(asObject(built.playbin.get()), "video-sink", bin.get(), "audio-sink",
                 chooseAudioSink().get(), nullptr);
    // Subtitles and playbin's own converters are not ours to show; our bin converts.
    gst_util_set_object_arg(asObject(built.playbin.get()), "flags",
                            "video+audio+soft-volume+native-video");

    watchDecoders(built.playbin.get());
    earlySize.watchDecoders(built.playbin.get());
    siteChromaByCodec(built.playbin.get());
    leading.watch(built.playbin.get());
    watchDemuxerErrors(built.playbin.get());
    plugMpeg4InAviUnparsed(built.playbin.get());
    decodeJpegAtItsSampling(built.playbin.get());
    g_signal_connect(built.playbin.get(), "deep-element-added", G_CALLBACK(&keepLeadInOfDecoders),
                     &selector);

    built.bus = gst::Bus::adopt(gst_element_get_bus(built.playbin.get()));
    GPollFD pollFd{};
    gst_bus_get_pollfd(built.bus.get(), &pollFd);
    built.busWatch = std::make_unique<QSocketNotifier>(pollFd.fd, QSocketNotifier::Read);
    QObject::connect(built.busWatch.get(), &QSocketNotifier::activated, q, [this] { drainBus(); });
    // In place: the state changes and the seeks hold references to the graph.
    graph->playbin = std::move(built.playbin);
    graph->renderer = std::move(built.renderer);
    graph->bus = std::move(built.bus);
    graph->busWatch = std::move(built.busWatch);
}

void TFilterGraph::Private::dropGraph() {
    if (!graph || !graph->playbin) {
        if (!engine->waitIdle(kTeardownBound)) {
            abandonEngine();
        }
        states.reset();
        seeking.reset();
        graph.reset();
        return;
    }
    graph->busWatch.reset();
    engine->dropWaiting();
    // NULL stops the streaming threads: after this no callback can reach us, and taking
    // the frame store's lock orders their last store before everything that follows. On the
    // engine's thread, after whatever it still has to do, and only so long: a platform element
    // that never comes back must not keep the window, or the program, from closing.
    try {
        callEngine(
            [this] {
                gst_element_set_state(graph->playbin.get(), GST_STATE_NULL);
                frames.clear();
                selector.forget();
                gst_bus_set_flushing(graph->bus.get(), TRUE);
            },
            kTeardownBound);
    } catch (const EngineError&) {
        abandonEngine();
        return;
    }
    states.reset();
    seeking.reset();
    graph.reset();
}

void TFilterGraph::Private::drainBus() {
    if (!graph) {
        return;
    }
    while (gst::MessagePtr message{gst_bus_pop(graph->bus.get())}) {
        handleMessage(message.get());
    }
}

void TFilterGraph::Private::handleMessage(GstMessage* message) {
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
        // After a successful render an error (a corrupt middle) has already stopped the
        // stream; nobody handles engine events, so it is only logged.
        const gst::ParsedError parsed = gst::parseError(message);
        qCDebug(lcEngine) << "stream error:" << parsed.error->message << parsed.debug.get();
        break;
    }
    case GST_MESSAGE_WARNING: {
        const gst::ParsedError parsed = gst::parseWarning(message);
        qCWarning(lcEngine) << "engine warning:" << parsed.error->message << parsed.debug.get();
        break;
    }
    case GST_MESSAGE_STATE_CHANGED:
        if (GST_MESSAGE_SRC(message) == GST_OBJECT_CAST(graph->playbin.get())) {
            dumpGraph();
        }
        break;
    default:
        break;
    }
}

void TFilterGraph::Private::dumpGraph() const {
    // Costs nothing unless GST_DEBUG_DUMP_DOT_DIR is set.
    if (graph && graph->playbin && qEnvironmentVariableIsSet("GST_DEBUG_DUMP_DOT_DIR")) {
        const QByteArray name = QStringLiteral("FilterGraph %1 pid %2")
                                    .arg(QString::asprintf("%p", static_cast<const void*>(q)),
                                         QString::number(static_cast<qulonglong>(getpid()), 16))
                                    .toUtf8();
        gst_debug_bin_to_dot_file(graph->playbin.as<GstBin>(), GST_DEBUG_GRAPH_SHOW_ALL,
                                  name.constData());
    }
}

GstFlowReturn TFilterGraph::Private::onNewSample(GstAppSink* sink, gpointer self) {
    static_cast<Private*>(self)->frameArrived(gst_app_sink_pull_sample(sink));
    return GST_FLOW_OK;
}

// Only a film's first frame is shown as it prerolls: otherwise the paused renderer holds the
// frame after the one shown (where playing stopped, or after a frame-exact selection).
GstFlowReturn TFilterGraph::Private::onNewPreroll(GstAppSink* sink, gpointer self) {
    auto* d = static_cast<Private*>(self);
    gst::SamplePtr sample(gst_app_sink_pull_preroll(sink));
    if (d->takePreroll.exchange(false)) {
        d->frameArrived(sample.release());
    }
    return GST_FLOW_OK;
}

void TFilterGraph::Private::frameArrived(GstSample* pulled) {
    const gst::SamplePtr sinkSample(pulled);
    if (!sinkSample) {
        return;
    }
    // The store keeps a sample of its own around the frame's buffer, caps and segment: the
    // renderer reuses the sample it hands out and changes it in place (after a flush it sets
    // its caps without asking whether anyone else holds it), and our pictures outlive it.
    show(gst::SamplePtr(gst_sample_new(gst_sample_get_buffer(sinkSample.get()),
                                       gst_sample_get_caps(sinkSample.get()),
                                       gst_sample_get_segment(sinkSample.get()), nullptr)));
}

void TFilterGraph::Private::show(gst::SamplePtr sample) {
    frames.store(std::move(sample), [this] {
        // Queued: Qt's thread emits the signal; nothing of ours crosses over.
        QMetaObject::invokeMethod(q, &TFilterGraph::frameReady, Qt::QueuedConnection);
    });
}

} // namespace media
