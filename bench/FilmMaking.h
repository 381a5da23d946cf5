#pragma once

// What the benchmarks share: running a pipeline that makes a film to its end.
#include "GstHandle.h"

#include <QString>

namespace bench {

// Runs the pipeline until it ends; true when it ended without an error within the time.
inline bool runToEnd(const QString& description, GstClockTime timeout = 600 * GST_SECOND) {
    const media::gst::Element pipeline =
        media::gst::Element::adopt(gst_parse_launch(description.toUtf8().constData(), nullptr));
    if (!pipeline) {
        return false;
    }
    const media::gst::Bus bus = media::gst::Bus::adopt(gst_element_get_bus(pipeline.get()));
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    const auto types = static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
    const media::gst::MessagePtr message{gst_bus_timed_pop_filtered(bus.get(), timeout, types)};
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return message && GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_EOS;
}

} // namespace bench
