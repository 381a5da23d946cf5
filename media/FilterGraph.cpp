#include "media/FilterGraph.h"

#include "media/EngineError.h"
#include "media/EngineErrorCodes.h"
#include "media/GstHandle.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace media {

Q_LOGGING_CATEGORY(lcEngine, "framelux.media")

namespace {

using namespace std::chrono_literals;

// Render waits this long for the film to preroll; a seek on a paused film this long
// for its new frame.
constexpr std::chrono::nanoseconds kPrerollTimeout = 20s;
constexpr std::chrono::nanoseconds kSeekTimeout = 5s;
// Larger frames are refused before a decoder allocates them: a 1 MB PNG of 20000 x 20000
// would otherwise take gigabytes and many seconds to preroll. An 8K film is a third of it.
constexpr double kMaxFramePixels = 100e6;
constexpr const char* kRefusedKey = "framelux-frame-too-large";
constexpr std::int64_t kNsPerTick = 100;

void ensureGstreamer() {
    if (!gst_is_initialized()) {
        gst_init(nullptr, nullptr);
    }
}

GObject* asObject(gpointer object) {
    return static_cast<GObject*>(object);
}

gst::Element makeElement(const char* factory, const char* name = nullptr) {
    gst::Element element = gst::Element::adopt(gst_element_factory_make(factory, name));
    if (!element) {
        throw makeEngineError(errorCode(ErrorDomain::Engine, OwnError::MissingElement));
    }
    return element;
}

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

EngineState fromGstState(GstState state, bool stopped) {
    switch (state) {
    case GST_STATE_PLAYING:
        return Running;
    case GST_STATE_PAUSED:
        return stopped ? Stopped : Paused;
    case GST_STATE_READY:
    case GST_STATE_NULL:
        return Stopped; // an active graph without a film
    default:
        return NotReady;
    }
}

// The image a sample holds, wrapped without a copy: the QImage owns the mapped frame and
// with it a reference to the sample, released when the last copy of the QImage goes.
QImage wrapSample(gst::SamplePtr sample) {
    auto mapped = std::make_unique<gst::MappedFrame>(std::move(sample));
    if (!mapped->isMapped()) {
        return {};
    }
    const GstVideoFrame& frame = mapped->frame();
    const auto* pixels = static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const int width = GST_VIDEO_FRAME_WIDTH(&frame);
    const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
    const auto stride = static_cast<qsizetype>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
    return QImage(
        pixels, width, height, stride, QImage::Format_RGB32,
        [](void* owner) { delete static_cast<gst::MappedFrame*>(owner); }, mapped.release());
}

// Streaming thread: a video size in a caps event on a decoder's input (parsers announce it
// before anything is decoded) or on our bin's input. Too large: post our error once and
// keep that caps event and every buffer after it from the pad, so nothing decodes or
// allocates the frame. Other events pass: a pad that saw no segment would warn at the
// next buffer. The error is posted on the playbin itself, because decodebin drops errors of
// an element it is still trying out.
GstPadProbeReturn refuseHugeFrames(GstPad* pad, GstPadProbeInfo* info, gpointer playbin) {
    const bool refused = g_object_get_data(asObject(pad), kRefusedKey) != nullptr;
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) == 0) {
        return refused ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK; // a buffer or buffer list
    }
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_CAPS) {
        return GST_PAD_PROBE_OK;
    }
    if (refused) {
        return GST_PAD_PROBE_DROP;
    }
    GstCaps* caps = nullptr;
    gst_event_parse_caps(GST_PAD_PROBE_INFO_EVENT(info), &caps);
    const GstStructure* structure =
        caps != nullptr && !gst_caps_is_empty(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
    gint width = 0;
    gint height = 0;
    if (structure == nullptr || !gst_structure_get_int(structure, "width", &width) ||
        !gst_structure_get_int(structure, "height", &height) ||
        static_cast<double>(width) * height <= kMaxFramePixels) {
        return GST_PAD_PROBE_OK;
    }
    g_object_set_data(asObject(pad), kRefusedKey, pad);
    auto* pipeline = static_cast<GstElement*>(playbin);
    gst::ErrorPtr error(g_error_new(ownErrorQuark(), OwnError::FrameTooLarge,
                                    "frame of %d x %d pixels", width, height));
    gst_element_post_message(
        pipeline, gst_message_new_error(GST_OBJECT_CAST(pipeline), error.get(), nullptr));
    return GST_PAD_PROBE_DROP;
}

void watchFrameSize(GstPad* pad, GstElement* playbin) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM, &refuseHugeFrames, playbin, nullptr);
}

// Streaming thread (decodebin adds its elements there). The playbin outlives its elements.
void onElementAdded(GstBin*, GstBin*, GstElement* element, gpointer playbin) {
    GstElementFactory* factory = gst_element_get_factory(element);
    const gchar* klass = factory != nullptr
                             ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS)
                             : nullptr;
    if (klass != nullptr && std::strstr(klass, "Decoder") != nullptr &&
        (std::strstr(klass, "Video") != nullptr || std::strstr(klass, "Image") != nullptr)) {
        gst_element_foreach_sink_pad(
            element,
            [](GstElement*, GstPad* pad, gpointer pipeline) -> gboolean {
                watchFrameSize(pad, static_cast<GstElement*>(pipeline));
                return TRUE;
            },
            playbin);
    }
}

} // namespace

// The newest frame that reached the renderer, and whether a notice of it is on its way to
// Qt's thread. Shared by the streaming thread (stores) and Qt's thread (reads, clears).
// Everything the streaming thread does with our data happens under the lock, so taking the
// lock after the streaming threads have stopped orders all of it before teardown.
class FrameStore {
public:
    // Streaming thread. `notify` runs under the lock, only when no notice is pending: a
    // slow Qt thread then sees the newest frame once, not a backlog.
    template <typename Notify> void store(gst::SamplePtr sample, Notify notify) {
        QImage replacedPicture;
        std::lock_guard lock(m_mutex);
        std::swap(m_newest, sample);
        std::swap(m_picture, replacedPicture);
        if (!m_noticePending.exchange(true)) {
            notify();
        }
    } // the replaced sample and picture are released here, after the lock
    // Qt's thread. The newest frame, mapped once however many copies are asked for and
    // kept: GStreamer counts a memory's concurrent maps in 8 bits, and a count past 255
    // wraps, unlocking the memory while it is still mapped.
    QImage newestPicture() {
        std::lock_guard lock(m_mutex);
        if (m_picture.isNull() && m_newest) {
            m_picture = wrapSample(gst::refSample(m_newest.get()));
        }
        return m_picture;
    }
    void clear() {
        gst::SamplePtr droppedSample;
        QImage droppedPicture;
        std::lock_guard lock(m_mutex);
        std::swap(m_newest, droppedSample);
        std::swap(m_picture, droppedPicture);
    }
    void noticeDelivered() { m_noticePending = false; }

private:
    std::mutex m_mutex;
    gst::SamplePtr m_newest;                   // guarded by m_mutex
    QImage m_picture;                          // guarded by m_mutex: m_newest mapped, or null
    std::atomic<bool> m_noticePending = false; // set by the streaming thread, cleared by Qt's
};

// One activation of the graph: the playbin and our video bin.
struct Graph {
    gst::Element playbin;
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
    FrameStore frames;                            // both threads
    std::atomic<bool> frameNotifyPending = false; // both threads
    std::unique_ptr<Graph> graph;                 // Qt's thread only

    void buildGraph();
    void dropGraph();
    void drainBus();
    void handleMessage(GstMessage* message);
    void dumpGraph() const;
    void notify(GraphEvent event);
    void changeState(GraphEvent event);
    void unloadFilm();
    std::optional<std::int64_t> queryNs(bool duration) const;
    GstCaps* videoCaps() const; // transfer full, or null
    bool hasAudio() const;
    bool seekNs(std::int64_t ns);

    // Streaming thread.
    static GstFlowReturn onNewSample(GstAppSink* sink, gpointer self);
    static GstFlowReturn onNewPreroll(GstAppSink* sink, gpointer self);
    void frameArrived(GstSample* sample);
};

void TFilterGraph::Private::buildGraph() {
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

    g_signal_connect(built->playbin.get(), "deep-element-added", G_CALLBACK(&onElementAdded),
                     built->playbin.get());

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

void TFilterGraph::Private::unloadFilm() {
    if (gst_element_set_state(graph->playbin.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
        throw makeEngineError(errorCode(ErrorDomain::Engine, OwnError::StateChange));
    }
    g_object_set(asObject(graph->playbin.get()), "uri", nullptr, nullptr);
    // Messages of the old film mean nothing now.
    gst_bus_set_flushing(graph->bus.get(), TRUE);
    gst_bus_set_flushing(graph->bus.get(), FALSE);
    graph->hasFilm = false;
    graph->stopped = true;
    graph->seekable = false;
    frames.clear();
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
        GError* raw = nullptr;
        gchar* rawDebug = nullptr;
        gst_message_parse_error(message, &raw, &rawDebug);
        gst::ErrorPtr error(raw);
        gst::StringPtr debug(rawDebug);
        qCDebug(lcEngine) << "stream error:" << error->message << debug.get();
        break;
    }
    case GST_MESSAGE_WARNING: {
        GError* raw = nullptr;
        gchar* rawDebug = nullptr;
        gst_message_parse_warning(message, &raw, &rawDebug);
        gst::ErrorPtr error(raw);
        gst::StringPtr debug(rawDebug);
        qCWarning(lcEngine) << "engine warning:" << error->message << debug.get();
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
    if (graph && qEnvironmentVariableIsSet("GST_DEBUG_DUMP_DOT_DIR")) {
        const QByteArray name = QStringLiteral("FilterGraph %1 pid %2")
                                    .arg(QString::asprintf("%p", static_cast<const void*>(q)),
                                         QString::number(static_cast<qulonglong>(getpid()), 16))
                                    .toUtf8();
        gst_debug_bin_to_dot_file(graph->playbin.as<GstBin>(), GST_DEBUG_GRAPH_SHOW_ALL,
                                  name.constData());
    }
}

std::optional<std::int64_t> TFilterGraph::Private::queryNs(bool duration) const {
    if (!graph) {
        return std::nullopt;
    }
    gint64 ns = 0;
    const bool known =
        graph->hasFilm &&
        (duration ? gst_element_query_duration(graph->playbin.get(), GST_FORMAT_TIME, &ns)
                  : gst_element_query_position(graph->playbin.get(), GST_FORMAT_TIME, &ns));
    return known && ns >= 0 ? ns : 0;
}

GstCaps* TFilterGraph::Private::videoCaps() const {
    if (!graph || !graph->hasFilm) {
        return nullptr;
    }
    gst::Pad sink = gst::Pad::adopt(gst_element_get_static_pad(graph->renderer.get(), "sink"));
    return sink ? gst_pad_get_current_caps(sink.get()) : nullptr;
}

bool TFilterGraph::Private::hasAudio() const {
    if (!graph || !graph->hasFilm) {
        return false;
    }
    gint streams = 0;
    g_object_get(asObject(graph->playbin.get()), "n-audio", &streams, nullptr);
    return streams > 0;
}

bool TFilterGraph::Private::seekNs(std::int64_t ns) {
    if (!graph || !graph->hasFilm || !graph->seekable) {
        return false; // a still image never completes a seek
    }
    // GStreamer reads a negative start as a huge unsigned time and ends the film, and an
    // accurate seek to the very end shows no frame; both ends are clamped here.
    ns = std::max<std::int64_t>(ns, 0);
    if (const auto end = queryNs(true); end && *end > 0 && ns >= *end) {
        ns = *end - 1;
    }
    const auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
    if (!gst_element_seek_simple(graph->playbin.get(), GST_FORMAT_TIME, flags, ns)) {
        return false;
    }
    // A paused film then holds the frame at that time once this returns.
    gst_element_get_state(graph->playbin.get(), nullptr, nullptr, kSeekTimeout.count());
    return true;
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
        // Queued by name: Qt allocates and delivers the call, nothing of ours crosses over.
        QMetaObject::invokeMethod(q, "frameReady", Qt::QueuedConnection);
    });
}

TFilterGraph::TFilterGraph(QObject* parent) : QObject(parent), d(std::make_unique<Private>(this)) {
    ensureGstreamer();
    // Connected first, so it runs before any receiver reads the frame: a frame stored after
    // that gets a notice of its own.
    connect(this, &TFilterGraph::frameReady, this, [this] { d->frames.noticeDelivered(); });
}

// Controls are not told: at destruction they may already be half gone.
TFilterGraph::~TFilterGraph() {
    d->dropGraph();
}

void TFilterGraph::bind(TBoundControl* control) {
    if (control != nullptr &&
        std::find(m_controls.begin(), m_controls.end(), control) == m_controls.end()) {
        m_controls.push_back(control);
    }
}

void TFilterGraph::unbind(TBoundControl* control) {
    std::erase(m_controls, control);
}

void TFilterGraph::Private::notify(GraphEvent event) {
    // A copy: a control may unbind itself while being told.
    const std::vector<TBoundControl*> controls = q->m_controls;
    for (TBoundControl* control : controls) {
        control->graphEvent(event);
    }
}

void TFilterGraph::setActive(bool active) {
    if (active == this->active()) {
        return;
    }
    d->notify(active ? GraphEvent::Activate : GraphEvent::Deactivate);
    if (active) {
        d->buildGraph();
    } else {
        d->dropGraph();
    }
}

bool TFilterGraph::active() const {
    return d->graph != nullptr;
}

void TFilterGraph::renderFile(const QString& path) {
    if (!d->graph) {
        throw makeEngineError(errorCode(ErrorDomain::Engine, OwnError::NotActive));
    }
    Graph& graph = *d->graph;
    if (graph.hasFilm) {
        clearGraph();
    }
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const QByteArray localName = QFile::encodeName(absolute);
    // A fifo without a writer blocks the state change itself, so anything but a regular
    // file is refused before GStreamer sees it. A missing file is GStreamer's to report.
    std::error_code statError;
    const auto status = std::filesystem::status(localName.toStdString(), statError);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        throw EngineError::notAFile(absolute);
    }
    GError* rawError = nullptr;
    gst::StringPtr uri(gst_filename_to_uri(localName.constData(), &rawError));
    gst::ErrorPtr uriError(rawError);
    if (!uri) {
        throw engineErrorFrom(uriError.get());
    }
    g_object_set(asObject(graph.playbin.get()), "uri", uri.get(), nullptr);
    // Streaming starts now. Taking the store's lock first also orders everything Qt's thread
    // did to the store before the first frame (GStreamer's own hand-over is invisible to
    // the thread sanitizer).
    d->frames.clear();

    auto fail = [&](const GError* error) {
        // The stream's threads must be gone before the error leaves.
        d->unloadFilm();
        return engineErrorFrom(error);
    };
    const GstStateChangeReturn change =
        gst_element_set_state(graph.playbin.get(), GST_STATE_PAUSED);
    if (change == GST_STATE_CHANGE_FAILURE || change == GST_STATE_CHANGE_ASYNC) {
        const auto deadline = std::chrono::steady_clock::now() + kPrerollTimeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ns) {
                d->unloadFilm();
                throw EngineError::timedOut();
            }
            const auto types =
                static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_ASYNC_DONE);
            gst::MessagePtr message{gst_bus_timed_pop_filtered(
                graph.bus.get(), change == GST_STATE_CHANGE_FAILURE ? 0 : left.count(), types)};
            if (!message) {
                if (change == GST_STATE_CHANGE_FAILURE) {
                    throw fail(nullptr);
                }
                continue;
            }
            if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
                GError* raw = nullptr;
                gst_message_parse_error(message.get(), &raw, nullptr);
                gst::ErrorPtr error(raw);
                qCDebug(lcEngine) << "render failed:" << error->message;
                throw fail(error.get());
            }
            break; // ASYNC_DONE: prerolled
        }
    }
    graph.hasFilm = true;
    graph.stopped = true;
    gst::QueryPtr seeking(gst_query_new_seeking(GST_FORMAT_TIME));
    if (gst_element_query(graph.playbin.get(), seeking.get())) {
        gboolean seekable = FALSE;
        gint64 end = -1;
        gst_query_parse_seeking(seeking.get(), nullptr, &seekable, nullptr, &end);
        // A still image answers "seekable" with no end, and its seeks never complete.
        graph.seekable = seekable && end > 0;
    }
    d->dumpGraph();
}

void TFilterGraph::run() {
    d->changeState(GraphEvent::Run);
}

void TFilterGraph::pause() {
    d->changeState(GraphEvent::Pause);
}

void TFilterGraph::stop() {
    d->changeState(GraphEvent::Stop);
}

void TFilterGraph::Private::changeState(GraphEvent event) {
    notify(event);
    if (!graph || !graph->hasFilm) {
        return; // an empty graph has nothing to run
    }
    const GstState target = event == GraphEvent::Run ? GST_STATE_PLAYING : GST_STATE_PAUSED;
    if (gst_element_set_state(graph->playbin.get(), target) == GST_STATE_CHANGE_FAILURE) {
        // The element that failed has posted why.
        gst::MessagePtr message{gst_bus_pop_filtered(graph->bus.get(), GST_MESSAGE_ERROR)};
        GError* raw = nullptr;
        if (message) {
            gst_message_parse_error(message.get(), &raw, nullptr);
        }
        gst::ErrorPtr error(raw);
        throw engineErrorFrom(error.get());
    }
    graph->stopped = event == GraphEvent::Stop;
    dumpGraph();
}

void TFilterGraph::clearGraph() {
    if (!d->graph) {
        return;
    }
    if (d->graph->hasFilm) {
        stop();
    }
    d->unloadFilm();
    d->dumpGraph();
}

EngineState TFilterGraph::state() const {
    if (!d->graph) {
        return NotReady;
    }
    GstState current = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    const GstStateChangeReturn answer =
        gst_element_get_state(d->graph->playbin.get(), &current, &pending, 0);
    if (answer == GST_STATE_CHANGE_FAILURE) {
        return NotReady;
    }
    // A change under way reports where it is going.
    const GstState reported =
        answer == GST_STATE_CHANGE_ASYNC && pending != GST_STATE_VOID_PENDING ? pending : current;
    return fromGstState(reported, d->graph->stopped);
}

// Volume: 100 x dB + 10000 on playbin's linear soft volume, so linear = 10^((v - 10000) / 2000).
int TFilterGraph::volume() const {
    if (!d->hasAudio()) {
        return 0;
    }
    gdouble linear = 0;
    g_object_get(asObject(d->graph->playbin.get()), "volume", &linear, nullptr);
    if (linear <= 0) {
        return 0;
    }
    const long value = std::lround(2000.0 * std::log10(linear) + 10000.0);
    return static_cast<int>(std::clamp(value, 0L, 10000L));
}

void TFilterGraph::setVolume(int volume) {
    if (volume < 0 || volume > 10000 || !d->hasAudio()) {
        return;
    }
    const gdouble linear = std::pow(10.0, (volume - 10000) / 2000.0);
    g_object_set(asObject(d->graph->playbin.get()), "volume", linear, nullptr);
}

bool TFilterGraph::hasSeeking() const {
    return active();
}

// A seekable film: absolute, forwards, backwards, and all positions. Any film with a graph:
// current and stop position. A known duration adds CanGetDuration. An empty graph: none.
std::uint32_t TFilterGraph::seekingCapabilities() const {
    if (!d->graph || !d->graph->hasFilm) {
        return 0;
    }
    std::uint32_t caps = CanGetCurrentPos | CanGetStopPos;
    if (d->graph->seekable) {
        caps |= CanSeekAbsolute | CanSeekForwards | CanSeekBackwards;
    }
    if (gint64 ns = 0; gst_element_query_duration(d->graph->playbin.get(), GST_FORMAT_TIME, &ns)) {
        caps |= CanGetDuration;
    }
    return caps;
}

std::optional<std::int64_t> TFilterGraph::currentPositionTicks() const {
    const auto ns = d->queryNs(false);
    return ns ? std::optional(*ns / kNsPerTick) : std::nullopt;
}

std::optional<std::int64_t> TFilterGraph::durationTicks() const {
    const auto ns = d->queryNs(true);
    return ns ? std::optional(*ns / kNsPerTick) : std::nullopt;
}

// No stop position is ever set, so it is the end.
std::optional<std::int64_t> TFilterGraph::stopPositionTicks() const {
    return durationTicks();
}

bool TFilterGraph::setPositionTicks(std::int64_t ticks) {
    const std::int64_t limit = std::numeric_limits<std::int64_t>::max() / kNsPerTick;
    return d->seekNs(std::clamp(ticks, -limit, limit) * kNsPerTick);
}

bool TFilterGraph::hasPosition() const {
    return active();
}

std::optional<double> TFilterGraph::duration() const {
    const auto ns = d->queryNs(true);
    return ns ? std::optional(static_cast<double>(*ns) / 1e9) : std::nullopt;
}

std::optional<double> TFilterGraph::currentPosition() const {
    const auto ns = d->queryNs(false);
    return ns ? std::optional(static_cast<double>(*ns) / 1e9) : std::nullopt;
}

bool TFilterGraph::setCurrentPosition(double seconds) {
    if (!std::isfinite(seconds)) {
        return false;
    }
    const double limit = static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 2e9;
    return d->seekNs(std::llround(std::clamp(seconds, -limit, limit) * 1e9));
}

std::optional<double> TFilterGraph::avgTimePerFrame() const {
    gst::CapsPtr caps(d->videoCaps());
    if (!caps) {
        return std::nullopt;
    }
    gint num = 0;
    gint den = 1;
    if (!gst_structure_get_fraction(gst_caps_get_structure(caps.get(), 0), "framerate", &num,
                                    &den) ||
        num <= 0) {
        return 0.0; // a still picture (0/1) has no frame time
    }
    return static_cast<double>(den) / num;
}

std::optional<std::int32_t> TFilterGraph::bitRate() const {
    if (!hasVideo()) {
        return std::nullopt;
    }
    gint current = 0;
    g_object_get(asObject(d->graph->playbin.get()), "current-video", &current, nullptr);
    GstTagList* rawTags = nullptr;
    g_signal_emit_by_name(d->graph->playbin.get(), "get-video-tags", std::max(current, 0),
                          &rawTags);
    gst::TagListPtr tags(rawTags);
    guint rate = 0;
    if (tags && !gst_tag_list_get_uint(tags.get(), GST_TAG_BITRATE, &rate)) {
        gst_tag_list_get_uint(tags.get(), GST_TAG_NOMINAL_BITRATE, &rate);
    }
    return static_cast<std::int32_t>(
        std::min<guint>(rate, std::numeric_limits<std::int32_t>::max()));
}

std::optional<QSize> TFilterGraph::videoSize() const {
    gst::CapsPtr caps(d->videoCaps());
    gint width = 0;
    gint height = 0;
    if (!caps || !gst_structure_get_int(gst_caps_get_structure(caps.get(), 0), "width", &width) ||
        !gst_structure_get_int(gst_caps_get_structure(caps.get(), 0), "height", &height)) {
        return std::nullopt;
    }
    return QSize(width, height);
}

bool TFilterGraph::hasVideo() const {
    return gst::CapsPtr(d->videoCaps()) != nullptr;
}

QImage TFilterGraph::currentFrame() const {
    return d->frames.newestPicture();
}

} // namespace media
