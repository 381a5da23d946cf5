#include "FilterGraph.h"

#include "EngineError.h"
#include "EngineErrorCodes.h"
#include "GraphPrivate.h"
#include "Logging.h"
#include "Units.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <limits>

namespace media {

Q_LOGGING_CATEGORY(lcEngine, "framelux.media")

TFilterGraph::TFilterGraph(QObject* parent)
    : VideoOutput(parent), d(std::make_unique<Private>(this)) {
    // Connected first, so it runs before any receiver reads the frame: a frame stored after
    // that gets a notice of its own.
    connect(this, &TFilterGraph::frameReady, this, [this] { d->frames.noticeDelivered(); });
}

// Controls are not told: at destruction they may already be half gone.
TFilterGraph::~TFilterGraph() {
    blockSignals(true);
    d->dropGraph();
    if (d->abandoned) {
        // A stuck streaming thread may still reach the frame store: it stays for the exit.
        (void)d.release();
    }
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

void TFilterGraph::Private::changeState(GraphEvent event) {
    assertQtThread();
    notify(event);
    if (!graph || !graph->hasFilm) {
        return; // an empty graph has nothing to run
    }
    callEngine([this, event] {
        states->change(event);
        dumpGraph();
    });
}

std::optional<std::int64_t> TFilterGraph::Private::durationNs() const {
    return graph ? facts().duration : std::nullopt;
}

std::optional<std::int64_t> TFilterGraph::Private::positionNs() const {
    return seeking ? facts().position : std::nullopt;
}

bool TFilterGraph::Private::setPositionNs(std::int64_t ns) {
    assertQtThread();
    if (!seeking) {
        return false;
    }
    bool landed = false;
    callEngine([this, ns, &landed] { landed = seeking->setPosition(ns); });
    return landed;
}

TFilterGraph::Private::Facts TFilterGraph::Private::readFacts() const {
    Facts read;
    if (!graph) {
        return read;
    }
    read.duration = graph->durationNs();
    read.position = seeking ? seeking->position() : std::nullopt;
    if (!graph->hasFilm) {
        return read;
    }
    // A seekable film: absolute, forwards, backwards, and all positions. Any film with a graph:
    // current and stop position. A known duration adds CanGetDuration. Asked of the film each
    // time, not fixed when it opened: a raw video stream, whose length is unknown until it has
    // been read, seeks all the same.
    read.seekingCapabilities = CanGetCurrentPos | CanGetStopPos;
    if (seeking->seekable()) {
        read.seekingCapabilities |= CanSeekAbsolute | CanSeekForwards | CanSeekBackwards;
    }
    if (gint64 ns = 0; gst_element_query_duration(graph->playbin.get(), GST_FORMAT_TIME, &ns)) {
        read.seekingCapabilities |= CanGetDuration;
    }
    if (graph->hasAudio()) {
        gdouble linear = 0; // playbin's linear soft volume
        g_object_get(asObject(graph->playbin.get()), "volume", &linear, nullptr);
        read.volume = units::linearToVolume(linear);
        read.hasAudio = true;
    }
    if (graph->videoCaps()) {
        gint current = 0;
        g_object_get(asObject(graph->playbin.get()), "current-video", &current, nullptr);
        GstTagList* rawTags = nullptr;
        g_signal_emit_by_name(graph->playbin.get(), "get-video-tags", std::max(current, 0),
                              &rawTags);
        gst::TagListPtr tags(rawTags);
        guint rate = 0;
        if (tags && !gst_tag_list_get_uint(tags.get(), GST_TAG_BITRATE, &rate)) {
            gst_tag_list_get_uint(tags.get(), GST_TAG_NOMINAL_BITRATE, &rate);
        }
        read.bitRate = static_cast<std::int32_t>(
            std::min<guint>(rate, std::numeric_limits<std::int32_t>::max()));
        read.filmMade = filmMadeIn(tags.get());
    }
    return read;
}

gst::CapsPtr TFilterGraph::Private::videoCaps() const {
    assertQtThread();
    return graph ? graph->videoCaps() : nullptr;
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

void TFilterGraph::renderFile(const QString& path, const std::function<void(QSize)>& sizeKnown) {
    d->assertQtThread();
    if (!d->graph) {
        throw makeEngineError(errorCode(ErrorDomain::Engine, OwnError::NotActive));
    }
    if (d->graph->hasFilm) {
        clearGraph();
    }
    d->forgetFilm();
    const gst::StringPtr uri = GraphState::filmUri(path);
    d->ensurePipeline();
    d->renderOnEngine(uri.get(), sizeKnown);
    d->filmPath = QFile::encodeName(QFileInfo(path).absoluteFilePath());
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

void TFilterGraph::clearGraph() {
    if (!d->graph) {
        return;
    }
    d->forgetFilm();
    // Moves still waiting mean nothing for a film on its way out.
    d->engine->dropWaiting();
    const bool hadFilm = d->graph->hasFilm;
    if (hadFilm) {
        d->notify(GraphEvent::Stop);
    }
    try {
        d->callEngine(
            [this, hadFilm] {
                if (hadFilm) {
                    // The film goes whatever its stop says: a film whose stream failed may
                    // refuse to stop, and a window that cannot let go of its film could never
                    // close.
                    try {
                        d->states->change(GraphEvent::Stop);
                    } catch (const EngineError& error) {
                        qCDebug(lcEngine)
                            << "the film would not stop before it was cleared:" << error.message();
                    }
                }
                d->states->unload();
                d->dumpGraph();
            },
            Private::kTeardownBound);
    } catch (const EngineError& error) {
        if (error.code() != EngineError::timedOut().code()) {
            throw;
        }
        // Stuck for good: the film is left behind with its thread, and an empty graph is
        // ready for the next one.
        d->abandonEngine();
        d->buildGraph();
    }
}

EngineState TFilterGraph::state() const {
    if (d->busy) {
        return d->intendedState.value_or(NotReady);
    }
    return d->states ? d->states->current() : NotReady;
}

// 0..10000 on playbin's linear soft volume.
int TFilterGraph::volume() const {
    return d->facts().volume;
}

void TFilterGraph::setVolume(int volume) {
    if (volume < 0 || volume > 10000 || !d->facts().hasAudio) {
        return;
    }
    auto set = [this, volume] {
        g_object_set(asObject(d->graph->playbin.get()), "volume", units::volumeToLinear(volume),
                     nullptr);
    };
    if (d->busy) {
        // The playbin's properties wait for a state change under way.
        d->intendedVolume = volume;
        d->sendEngine(set, Private::NoMerge);
    } else {
        set();
    }
}

bool TFilterGraph::hasSeeking() const {
    return active();
}

std::uint32_t TFilterGraph::seekingCapabilities() const {
    return d->facts().seekingCapabilities;
}

std::optional<std::int64_t> TFilterGraph::currentPositionTicks() const {
    const auto ns = d->positionNs();
    return ns ? std::optional(units::nsToTicks(*ns)) : std::nullopt;
}

std::optional<std::int64_t> TFilterGraph::durationTicks() const {
    const auto ns = d->durationNs();
    return ns ? std::optional(units::nsToTicks(*ns)) : std::nullopt;
}

// No stop position is ever set, so it is the end.
std::optional<std::int64_t> TFilterGraph::stopPositionTicks() const {
    return durationTicks();
}

bool TFilterGraph::setPositionTicks(std::int64_t ticks) {
    return d->setPositionNs(units::ticksToNs(ticks));
}

bool TFilterGraph::hasPosition() const {
    return active();
}

std::optional<double> TFilterGraph::duration() const {
    const auto ns = d->durationNs();
    return ns ? std::optional(units::nsToSeconds(*ns)) : std::nullopt;
}

std::optional<double> TFilterGraph::currentPosition() const {
    const auto ns = d->positionNs();
    return ns ? std::optional(units::nsToSeconds(*ns)) : std::nullopt;
}

bool TFilterGraph::setCurrentPosition(double seconds) {
    const auto ns = units::secondsToNs(seconds);
    return ns && d->setPositionNs(*ns);
}

std::optional<double> TFilterGraph::avgTimePerFrame() const {
    d->assertQtThread();
    return d->graph ? d->graph->frameTime() : std::nullopt;
}

std::optional<std::int32_t> TFilterGraph::bitRate() const {
    if (!hasVideo()) {
        return std::nullopt;
    }
    return d->facts().bitRate;
}

std::optional<QSize> TFilterGraph::videoSize() const {
    gst::CapsPtr caps = d->videoCaps();
    // A stream that failed after its pictures came has lost the renderer's caps; the picture on
    // screen, which a still saves, keeps its own.
    if (!caps) {
        if (const gst::SamplePtr shown = d->frames.newestSample()) {
            if (GstCaps* own = gst_sample_get_caps(shown.get())) {
                caps = gst::CapsPtr(gst_caps_ref(own));
            }
        }
    }
    gint width = 0;
    gint height = 0;
    if (!caps || !gst_structure_get_int(gst_caps_get_structure(caps.get(), 0), "width", &width) ||
        !gst_structure_get_int(gst_caps_get_structure(caps.get(), 0), "height", &height)) {
        return std::nullopt;
    }
    return uprightSize(QSize(width, height), d->frames.orientation());
}

bool TFilterGraph::hasVideo() const {
    return d->videoCaps() != nullptr;
}

QImage TFilterGraph::currentFrame() const {
    d->assertQtThread();
    return d->frames.newestPicture();
}

QImage TFilterGraph::currentFrameAtFilmDepth() const {
    d->assertQtThread();
    return d->frames.newestPictureAtFilmDepth();
}

bool TFilterGraph::convertCurrentFrameInto(const PictureMemory& target) const {
    d->assertQtThread();
    return d->frames.convertNewest(target);
}

} // namespace media
