#pragma once

// The players that paint, beside which the program's playing is measured, and how each one's
// lost frames are read: a bare playbin painting through ximagesink (its own converter, X shared
// memory), frames counted by fpsdisplaysink; mpv's drop counters, read by a script of its own.
#include "GstHandle.h"

#include <cstdio>
#include <string>

namespace bench {

// bench_player bare-paint FILM: the film played to its end by playbin, painted through
// ximagesink on $DISPLAY, sound to a clocked fake sink (as the program without a sound server).
// Prints "RENDERED DROPPED" as fpsdisplaysink counted them.
inline int barePaint(const char* film) {
    gst_init(nullptr, nullptr);
    using media::gst::Element;
    const Element playbin = Element::adopt(gst_element_factory_make("playbin", nullptr));
    const Element counter = Element::adopt(gst_element_factory_make("fpsdisplaysink", nullptr));
    const Element painter = Element::adopt(gst_element_factory_make("ximagesink", nullptr));
    const Element audio = Element::adopt(gst_element_factory_make("fakesink", nullptr));
    if (!playbin || !counter || !painter || !audio) {
        std::fprintf(stderr, "bare-paint: missing elements\n");
        return 1;
    }
    g_object_set(counter.get(), "video-sink", painter.get(), "text-overlay", FALSE,
                 "signal-fps-measurements", TRUE, nullptr);
    g_object_set(audio.get(), "sync", TRUE, nullptr);
    const media::gst::StringPtr uri(gst_filename_to_uri(film, nullptr));
    g_object_set(playbin.get(), "uri", uri.get(), "video-sink", counter.get(), "audio-sink",
                 audio.get(), nullptr);
    const media::gst::Bus bus = media::gst::Bus::adopt(gst_element_get_bus(playbin.get()));
    gst_element_set_state(playbin.get(), GST_STATE_PLAYING);
    const auto types = static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
    const media::gst::MessagePtr message{
        gst_bus_timed_pop_filtered(bus.get(), GST_CLOCK_TIME_NONE, types)};
    guint64 rendered = 0;
    guint64 dropped = 0;
    g_object_get(counter.get(), "frames-rendered", &rendered, "frames-dropped", &dropped, nullptr);
    gst_element_set_state(playbin.get(), GST_STATE_NULL);
    if (!message || GST_MESSAGE_TYPE(message.get()) != GST_MESSAGE_EOS) {
        std::fprintf(stderr, "bare-paint: the film did not play to its end\n");
        return 1;
    }
    std::printf("%llu %llu\n", static_cast<unsigned long long>(rendered),
                static_cast<unsigned long long>(dropped));
    return 0;
}

// An mpv script that prints "OUTPUT-DROPS DECODER-DROPS" as mpv shuts down: frames its video
// output dropped (frame-drop-count, which mpv 0.35 also gives as vo-drop-frame-count: one
// counter under two names, so it is taken once) and frames its decoder dropped
// (decoder-frame-drop-count). Read now and then and at the end of the file, as the counters
// may be gone by the time mpv shuts down.
inline const char* const kMpvDropsScript = R"(local output, decoder = 0, 0
local function read()
    local vo = math.max(mp.get_property_number("frame-drop-count") or 0,
                        mp.get_property_number("vo-drop-frame-count") or 0)
    if vo > output then output = vo end
    local dec = mp.get_property_number("decoder-frame-drop-count") or 0
    if dec > decoder then decoder = dec end
end
mp.add_periodic_timer(0.1, read)
mp.register_event("end-file", read)
mp.register_event("shutdown", function()
    io.stdout:write(string.format("%d %d\n", output, decoder))
    io.stdout:flush()
end)
)";

} // namespace bench
