/*
 * Collects the start time of each picture in a film's first video stream by demuxing without
 * decoding, then turns a start into a frame number by its rank. start() builds and runs the
 * pipeline, whose streaming threads record starts in the pad probe until the end of the stream or
 * an error reaches finish(). Numbers are given only once the whole stream has been read and
 * sorted. The mutex guards what those threads share with callers, and the destructor stops them
 * before the members go.
 */
#include "FrameIndex.h"

#include "FrameSelector.h"
#include "Logging.h"

#include <QFile>

#include <gst/base/gsttypefindhelper.h>

#include <algorithm>
#include <cstring>

namespace media {

namespace {

// The demuxer of a container that times each picture on its own, or null.
const char* indexingDemuxer(const QByteArray& path) {
    // The type comes from the first 64 KiB of content, not from the file's name.
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly)) {
        return nullptr;
    }
    const QByteArray head = file.read(64 * 1024);
    GstTypeFindProbability probability = GST_TYPE_FIND_NONE;
    const gst::CapsPtr caps(
        gst_type_find_helper_for_data(nullptr, reinterpret_cast<const guint8*>(head.constData()),
                                      static_cast<gsize>(head.size()), &probability));
    if (!caps || gst_caps_is_empty(caps.get())) {
        return nullptr;
    }
    const char* type = gst_structure_get_name(gst_caps_get_structure(caps.get(), 0));
    if (std::strcmp(type, "video/quicktime") == 0) {
        return "qtdemux";
    }
    if (std::strcmp(type, "video/x-matroska") == 0 || std::strcmp(type, "video/webm") == 0) {
        return "matroskademux";
    }
    return nullptr;
}

// Two starts this close are one: containers round to their own clock, at most a millisecond.
constexpr std::int64_t kSameStartNs = FrameSelector::kOffGridNs;

} // namespace

// The segment is in time format from the start, because onData() clips against it in that format.
FrameIndex::FrameIndex(std::function<void()> ready) : m_ready(std::move(ready)) {
    gst_segment_init(&m_segment, GST_FORMAT_TIME);
}

// Null means that no index can be had, whether for the container, a missing element or a pipeline
// that will not start. `ready` is called at most once, and not at all if reading fails later.
std::unique_ptr<FrameIndex> FrameIndex::start(const QByteArray& path, std::function<void()> ready) {
    const char* demuxerName = indexingDemuxer(path);
    if (demuxerName == nullptr) {
        return nullptr;
    }
    std::unique_ptr<FrameIndex> index(new FrameIndex(std::move(ready)));
    index->m_pipeline = gst::Element::adopt(gst_pipeline_new("framelux-frame-index"));
    GstElement* source = gst_element_factory_make("filesrc", nullptr);
    GstElement* demuxer = gst_element_factory_make(demuxerName, nullptr);
    if (!index->m_pipeline || source == nullptr || demuxer == nullptr) {
        // Not yet in a bin, a new element has only a floating reference: it is sunk first so that
        // the unref frees it.
        if (source != nullptr) {
            gst_object_unref(gst_object_ref_sink(source));
        }
        if (demuxer != nullptr) {
            gst_object_unref(gst_object_ref_sink(demuxer));
        }
        return nullptr;
    }
    g_object_set(source, "location", path.constData(), nullptr);
    // The bin owns both from here.
    gst_bin_add_many(index->m_pipeline.as<GstBin>(), source, demuxer, nullptr);
    if (!gst_element_link(source, demuxer)) {
        return nullptr;
    }
    // The demuxer has no stream pads until it has read the headers, so its output is linked from
    // this signal. The callbacks keep the bare pointer, which stays valid when the unique_ptr is
    // moved to the caller.
    g_signal_connect(demuxer, "pad-added", G_CALLBACK(&FrameIndex::onPadAdded), index.get());
    const gst::Bus bus = gst::Bus::adopt(gst_element_get_bus(index->m_pipeline.get()));
    gst_bus_set_sync_handler(bus.get(), &FrameIndex::onMessage, index.get(), nullptr);
    if (gst_element_set_state(index->m_pipeline.get(), GST_STATE_PLAYING) ==
        GST_STATE_CHANGE_FAILURE) {
        return nullptr;
    }
    return index;
}

FrameIndex::~FrameIndex() {
    if (m_pipeline) {
        // Joins the streaming threads: nothing of ours runs after this.
        gst_element_set_state(m_pipeline.get(), GST_STATE_NULL);
        const gst::Bus bus = gst::Bus::adopt(gst_element_get_bus(m_pipeline.get()));
        gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    }
}

void FrameIndex::onPadAdded(GstElement*, GstPad* pad, gpointer self) {
    auto* index = static_cast<FrameIndex*>(self);
    const gst::CapsPtr caps(gst_pad_query_caps(pad, nullptr));
    const char* type = caps && !gst_caps_is_empty(caps.get())
                           ? gst_structure_get_name(gst_caps_get_structure(caps.get(), 0))
                           : "";
    {
        // The lock covers the test and the claim together, so only one video pad is taken. It ends
        // with this block because finish() locks the same mutex.
        std::lock_guard lock(index->m_mutex);
        if (index->m_linked || !g_str_has_prefix(type, "video/")) {
            return; // left unlinked: the demuxer goes on while one stream is linked
        }
        index->m_linked = true;
    }
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (sink == nullptr) {
        index->finish(false);
        return;
    }
    // The sink neither waits for the clock, so the film is read as fast as it demuxes, nor for a
    // first buffer, which the probe would never let through.
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    GstElement* pipeline = index->m_pipeline.get();
    gst_bin_add(GST_BIN(pipeline), sink);
    const gst::Pad sinkPad = gst::Pad::adopt(gst_element_get_static_pad(sink, "sink"));
    // The probe is in place before the pads are linked, so the segment event ahead of the first
    // picture is not missed.
    gst_pad_add_probe(sinkPad.get(),
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                   GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      &FrameIndex::onData, index, nullptr);
    // The pipeline is already on its way to playing; a sink added now stays in the null state
    // unless it is brought along.
    gst_element_sync_state_with_parent(sink);
    if (gst_pad_link(pad, sinkPad.get()) != GST_PAD_LINK_OK) {
        index->finish(false);
    }
}

// Buffers are noted and dropped, which the demuxer sees as a successful push, so it keeps reading.
// Events pass on to the sink.
GstPadProbeReturn FrameIndex::onData(GstPad*, GstPadProbeInfo* info, gpointer self) {
    auto* index = static_cast<FrameIndex*>(self);
    if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        std::lock_guard lock(index->m_mutex);
        if (!GST_BUFFER_PTS_IS_VALID(buffer)) {
            return GST_PAD_PROBE_DROP;
        }
        // Only what the renderer would show: a picture wholly outside the segment (before an
        // edit list's start) is cut by the decoder and the sink.
        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        // Without a duration the picture counts as one nanosecond long, which gives the clip a
        // range to test.
        const GstClockTime end =
            GST_BUFFER_DURATION_IS_VALID(buffer) ? pts + GST_BUFFER_DURATION(buffer) : pts + 1;
        if (!gst_segment_clip(&index->m_segment, GST_FORMAT_TIME, pts, end, nullptr, nullptr)) {
            return GST_PAD_PROBE_DROP;
        }
        if (const auto start = FrameSelector::startOf(index->m_segment, buffer)) {
            index->m_starts.push_back(*start);
        }
        return GST_PAD_PROBE_DROP;
    }
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(event, &segment);
        std::lock_guard lock(index->m_mutex);
        if (segment->format == GST_FORMAT_TIME) {
            gst_segment_copy_into(segment, &index->m_segment);
        }
    } else if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
        index->finish(true);
    }
    return GST_PAD_PROBE_OK;
}

// Runs in whichever thread posts the message. All messages are dropped, so none pile up on a bus
// that is not polled here.
GstBusSyncReply FrameIndex::onMessage(GstBus*, GstMessage* message, gpointer self) {
    auto* index = static_cast<FrameIndex*>(self);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        const gst::ParsedError error = gst::parseError(message);
        qCDebug(lcEngine) << "the film's frame times could not be read:"
                          << (error.error ? error.error->message : "");
        index->finish(false);
    }
    // Dropped, the message is ours to release.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// The first call decides: an error after the end of the stream does not undo a whole index. A
// partial list would give wrong ranks, so it is thrown away, and an empty one counts as a failure.
void FrameIndex::finish(bool whole) {
    {
        std::lock_guard lock(m_mutex);
        if (m_done) {
            return;
        }
        m_done = true;
        m_whole = whole && !m_starts.empty();
        if (!m_whole) {
            m_starts.clear();
            return;
        }
        // Pictures arrive in decoding order, for example 0, 120, 40, 80 where some depend on later
        // ones; ranks need the order of showing, 0, 40, 80, 120.
        std::sort(m_starts.begin(), m_starts.end());
    }
    // Called with the mutex released, so the callback may ask complete() or numberOf(). It runs on
    // a streaming thread and must not destroy this index, as the destructor waits for that thread.
    m_ready();
}

bool FrameIndex::complete() const {
    std::lock_guard lock(m_mutex);
    return m_whole;
}

// The caller holds the mutex and has checked that the index is whole, since the binary search
// needs sorted starts.
std::optional<std::size_t> FrameIndex::rankOf(std::int64_t start) const {
    const auto after = std::lower_bound(m_starts.begin(), m_starts.end(), start - kSameStartNs);
    if (after == m_starts.end() || *after > start + kSameStartNs) {
        return std::nullopt;
    }
    // Two pictures of one start: which of them is shown, the start cannot tell.
    if (std::next(after) != m_starts.end() && *std::next(after) <= start + kSameStartNs) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(after - m_starts.begin());
}

// Counts from zero at `first`: with starts at 0, 40 and 80 ms, 80 is number 2 from 0 and number 1
// from 40. A start before `first` has no number; the unsigned subtraction would wrap.
std::optional<std::int64_t> FrameIndex::numberOf(std::int64_t start, std::int64_t first) const {
    std::lock_guard lock(m_mutex);
    if (!m_whole) {
        return std::nullopt;
    }
    const auto shown = rankOf(start);
    const auto head = rankOf(first);
    if (!shown || !head || *shown < *head) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*shown - *head);
}

} // namespace media
