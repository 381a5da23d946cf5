#include "EarlySize.h"

#include "Elements.h"
#include "FrameConverter.h"
#include "FrameSizeGuard.h"
#include "GstHandle.h"

#include <gst/video/video.h>

#include <utility>

namespace media {

namespace {

// The orientation the pad's sticky tags give the stream (the last that says one), upright where
// none does.
GstVideoOrientationMethod stickyOrientation(GstPad* pad) {
    GstVideoOrientationMethod orientation = GST_VIDEO_ORIENTATION_IDENTITY;
    for (guint index = 0;; ++index) {
        const gst::EventPtr event(gst_pad_get_sticky_event(pad, GST_EVENT_TAG, index));
        if (!event) {
            return orientation;
        }
        GstTagList* tags = nullptr;
        gst_event_parse_tag(event.get(), &tags);
        GstVideoOrientationMethod method = GST_VIDEO_ORIENTATION_IDENTITY;
        if (tags != nullptr && gst_video_orientation_from_tag(tags, &method)) {
            orientation = method;
        }
    }
}

} // namespace

void EarlySize::arm(std::function<void(QSize)> told) {
    m_told = std::move(told);
    m_armed = static_cast<bool>(m_told);
}

void EarlySize::disarm() {
    m_armed = false;
    m_told = {};
}

void EarlySize::watchDecoders(GstElement* playbin) {
    g_signal_connect(playbin, "deep-element-added", G_CALLBACK(&EarlySize::onElementAdded), this);
}

// Streaming thread (decodebin adds its elements there), before the element is linked.
void EarlySize::onElementAdded(GstBin*, GstBin*, GstElement* element, gpointer self) {
    if (!klassHas(element, "Decoder") || !klassHas(element, "Video")) {
        return;
    }
    const gst::Pad input = gst::Pad::adopt(gst_element_get_static_pad(element, "sink"));
    if (input) {
        gst_pad_add_probe(input.get(), GST_PAD_PROBE_TYPE_BUFFER, &EarlySize::onFirstInput, self,
                          nullptr);
    }
}

// Streaming thread: the caps and tags are in place before the first buffer.
GstPadProbeReturn EarlySize::onFirstInput(GstPad* pad, GstPadProbeInfo*, gpointer self) {
    auto& early = *static_cast<EarlySize*>(self);
    if (!early.m_armed) {
        return GST_PAD_PROBE_REMOVE;
    }
    const gst::CapsPtr caps(gst_pad_get_current_caps(pad));
    const GstStructure* structure =
        caps && !gst_caps_is_empty(caps.get()) ? gst_caps_get_structure(caps.get(), 0) : nullptr;
    gint width = 0;
    gint height = 0;
    if (structure == nullptr || !gst_structure_get_int(structure, "width", &width) ||
        !gst_structure_get_int(structure, "height", &height) || width <= 0 || height <= 0 ||
        !frameSizeAllowed(width, height)) {
        return GST_PAD_PROBE_REMOVE; // the decoder tells it only once it has decoded
    }
    const QSize size = uprightSize(QSize(width, height), stickyOrientation(pad));
    if (early.m_armed.exchange(false)) {
        EarlySize* target = &early;
        early.m_errands.post([target, size] {
            if (target->m_told) {
                target->m_told(size);
            }
        });
    }
    return GST_PAD_PROBE_REMOVE;
}

} // namespace media
