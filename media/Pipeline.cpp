#include "GraphPrivate.h"

#include "EngineErrorCodes.h"
#include "FrameSizeGuard.h"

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

} // namespace

void TFilterGraph::Private::buildGraph() {
    assertQtThread();
    auto built = std::make_unique<Graph>();
    built->playbin = makeElement("playbin", "framelux-playbin");

    // Our video path: convert to BGRx, stand the picture upright, hand it to the renderer.
    gst::Element bin = gst::Element::adopt(gst_bin_new("framelux-video"));
    gst::Element convert = makeElement("videoconvert", "convert");
    gst::Element format = makeElement("capsfilter", "bgrx");
    gst::Element flip = makeElement("videoflip", "upright");
    built->renderer = makeElement("appsink", "renderer");

    gst::CapsPtr bgrx(gst_caps_from_string("video/x-raw,format=BGRx"));
    g_object_set(asObject(format.get()), "caps", bgrx.get(), nullptr);
    gst_util_set_object_arg(asObject(flip.get()), "video-direction", "auto");
    g_object_set(asObject(built->renderer.get()), "sync", TRUE, "max-buffers", 1u, "drop", TRUE,
                 "enable-last-sample", FALSE, "caps", bgrx.get(), nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &Private::onNewSample;
    callbacks.new_preroll = &Private::onNewPreroll;
    gst_app_sink_set_callbacks(built->renderer.as<GstAppSink>(), &callbacks, this, nullptr);

    // Our handles hold plain (sunk) references, so the bin adds one of its own to each.
    for (const gst::Element* element : {&convert, &format, &flip, &built->renderer}) {
        gst_bin_add(bin.as<GstBin>(), element->get());
    }
    if (!gst_element_link_many(convert.get(), format.get(), flip.get(), built->renderer.get(),
                               nullptr)) {
        throw makeEngineError(errorCode(ErrorDomain::Engine, OwnError::MissingElement));
    }
    gst::Pad convertSink = gst::Pad::adopt(gst_element_get_static_pad(convert.get(), "sink"));
    // A decoder without a parser in front tells the size only here, after decoding.
    watchFrameSize(convertSink.get(), built->playbin.get());
    gst_element_add_pad(bin.get(), gst_ghost_pad_new("sink", convertSink.get()));

    g_object_set(asObject(built->playbin.get()), "video-sink", bin.get(), "audio-sink",
                 chooseAudioSink().get(), nullptr);
    // Subtitles and playbin's own converters are not ours to show; our bin converts.
    gst_util_set_object_arg(asObject(built->playbin.get()), "flags",
                            "video+audio+soft-volume+native-video");

    watchDecoders(built->playbin.get());

    built->bus = gst::Bus::adopt(gst_element_get_bus(built->playbin.get()));
    GPollFD pollFd{};
    gst_bus_get_pollfd(built->bus.get(), &pollFd);
    built->busWatch = std::make_unique<QSocketNotifier>(pollFd.fd, QSocketNotifier::Read);
    QObject::connect(built->busWatch.get(), &QSocketNotifier::activated, q, [this] { drainBus(); });
    graph = std::move(built);
}

void TFilterGraph::Private::dropGraph() {
    if (!graph) {
        return;
    }
    graph->busWatch.reset();
    // NULL stops the streaming threads: after this no callback can reach us, and taking
    // the frame store's lock orders their last store before everything that follows.
    gst_element_set_state(graph->playbin.get(), GST_STATE_NULL);
    frames.clear();
    gst_bus_set_flushing(graph->bus.get(), TRUE);
    graph.reset();
}

void TFilterGraph::Private::dumpGraph() const {
    // Costs nothing unless GST_DEBUG_DUMP_DOT_DIR is set.
    if (graph && qEnvironmentVariableIsSet("GST_DEBUG_DUMP_DOT_DIR")) {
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

GstFlowReturn TFilterGraph::Private::onNewPreroll(GstAppSink* sink, gpointer self) {
    static_cast<Private*>(self)->frameArrived(gst_app_sink_pull_preroll(sink));
    return GST_FLOW_OK;
}

void TFilterGraph::Private::frameArrived(GstSample* sample) {
    if (sample == nullptr) {
        return;
    }
    frames.store(gst::SamplePtr(sample), [this] {
        // Queued: Qt's thread emits the signal; nothing of ours crosses over.
        QMetaObject::invokeMethod(q, &TFilterGraph::frameReady, Qt::QueuedConnection);
    });
}

} // namespace media
