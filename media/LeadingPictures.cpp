#include "LeadingPictures.h"

#include "Elements.h"

#include <algorithm>

namespace media {

void LeadingPictures::watch(GstElement* playbin) {
    g_signal_connect(playbin, "deep-element-added", G_CALLBACK(&onElementAdded), this);
}

std::optional<std::int64_t> LeadingPictures::demuxerStart() const {
    std::lock_guard lock(m_mutex);
    return m_demuxerStart;
}

void LeadingPictures::forget() {
    std::lock_guard lock(m_mutex);
    m_demuxerStart.reset();
}

// Streaming thread (decodebin adds its elements there), before the demuxer makes its pads and
// before the decoder is linked.
void LeadingPictures::onElementAdded(GstBin*, GstBin* parent, GstElement* element, gpointer self) {
    if (madeBy(element, "tsdemux")) {
        g_signal_connect(element, "pad-added", G_CALLBACK(&onPadAdded), self);
    } else if (madeBy(element, "avdec_h264") && madeBy(GST_ELEMENT_CAST(parent), "decodebin") &&
               holdsElementMadeBy(GST_ELEMENT_CAST(parent), "tsdemux")) {
        // Only the leading pictures of an IDR picture need nothing before it; those of an open
        // group's I-picture were predicted from pictures a cut recording no longer holds, and
        // libav decodes them against grey. It holds back what it cannot vouch for, as on its
        // own.
        g_object_set(asObject(element), "output-corrupt", FALSE, nullptr);
    }
}

// The demuxer's thread, before anything goes out of the pad.
void LeadingPictures::onPadAdded(GstElement*, GstPad* pad, gpointer self) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &startFirstSegmentEarlier, self,
                      nullptr);
}

GstPadProbeReturn LeadingPictures::startFirstSegmentEarlier(GstPad*, GstPadProbeInfo* info,
                                                            gpointer self) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
        return GST_PAD_PROBE_REMOVE; // a seek came first: its segment stays as it asked
    }
    if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) {
        return GST_PAD_PROBE_OK;
    }
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    // Only forward at normal speed does a stream time move as the buffer times do.
    if (segment->format != GST_FORMAT_TIME || segment->rate < 1.0 || segment->rate > 1.0 ||
        segment->applied_rate < 1.0 || segment->applied_rate > 1.0) {
        return GST_PAD_PROBE_REMOVE;
    }
    // Back to stream time 0 at most: stream times are unsigned.
    const guint64 by = std::min(segment->start, segment->time);
    if (by == 0) {
        return GST_PAD_PROBE_REMOVE;
    }
    GstSegment earlier;
    gst_segment_copy_into(segment, &earlier);
    earlier.start -= by;
    earlier.time -= by;
    {
        auto* leading = static_cast<LeadingPictures*>(self);
        std::lock_guard lock(leading->m_mutex);
        const auto start = static_cast<std::int64_t>(segment->time);
        leading->m_demuxerStart = std::min(leading->m_demuxerStart.value_or(start), start);
    }
    GstEvent* replacement = gst_event_new_segment(&earlier);
    gst_event_set_seqnum(replacement, gst_event_get_seqnum(event));
    gst_event_unref(event);
    GST_PAD_PROBE_INFO_DATA(info) = replacement;
    return GST_PAD_PROBE_REMOVE;
}

} // namespace media
