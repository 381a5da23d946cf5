// Where the shown frame lies in the film, for the windows' readout.

#include "GraphPrivate.h"

#include <cstdlib>

namespace media {

namespace {

// A start this close to the rate's grid counts as on it: containers round times to their own
// clock (a millisecond in Matroska and FLV, 1/90000 s in MPEG streams).
constexpr std::int64_t kOnGridNs = FrameSelector::kOffGridNs;

} // namespace

std::optional<TFilterGraph::ShownFrame> TFilterGraph::shownFrame() const {
    d->assertQtThread();
    // The first frame's start is set only while a film opens, never by the engine's thread
    // meanwhile; the store answers under its own lock.
    if (!d->graph || !d->graph->hasFilm) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> start = d->frames.newestStart();
    if (!start) {
        return std::nullopt;
    }
    ShownFrame shown;
    shown.startNs = std::max<std::int64_t>(*start - d->graph->position.firstStart(), 0);
    if (const auto counted = d->indexedNumber(*start)) {
        shown.number = *counted;
        shown.exactNumber = true;
        return shown;
    }
    const gst::CapsPtr caps = d->videoCaps();
    gint num = 0;
    gint den = 1;
    if (!caps ||
        !gst_structure_get_fraction(gst_caps_get_structure(caps.get(), 0), "framerate", &num,
                                    &den) ||
        num <= 0 || den <= 0) {
        return shown; // no rate: no number worth showing but 0, an estimate
    }
    // The nearest whole frame at that rate, and where that frame would start.
    const guint64 perFrame = static_cast<guint64>(den) * GST_SECOND;
    const guint64 number =
        gst_util_uint64_scale_round(static_cast<guint64>(shown.startNs), num, perFrame);
    const guint64 grid = gst_util_uint64_scale_round(number, perFrame, num);
    shown.number = static_cast<std::int64_t>(number);
    // A container that times every picture is the one to ask: its pictures may leave the grid
    // (a phone drops or holds some) where no frame seen so far did.
    shown.exactNumber = !d->frameIndex && !d->selector.irregularRate() &&
                        std::llabs(static_cast<long long>(grid) - shown.startNs) <= kOnGridNs;
    return shown;
}

// Counted in the container's own per-frame times, once they are read; the first time the
// picture stands still starts the reading.
std::optional<std::int64_t> TFilterGraph::Private::indexedNumber(std::int64_t start) {
    if (!frameIndexTried && !filmPath.isEmpty()) {
        frameIndexTried = true;
        frameIndex = FrameIndex::start(filmPath, [owner = q] {
            QMetaObject::invokeMethod(
                owner, [owner] { emit owner->frameNumbersKnown(); }, Qt::QueuedConnection);
        });
    }
    if (!frameIndex) {
        return std::nullopt;
    }
    return frameIndex->numberOf(start, graph->position.firstStart());
}

void TFilterGraph::Private::forgetFilm() {
    frameIndex.reset();
    frameIndexTried = false;
    filmPath.clear();
}

} // namespace media
