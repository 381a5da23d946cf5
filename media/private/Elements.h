#pragma once

// Private to the engine: what an element is, for the watchers of the elements the playbin
// adds (the demuxer relay, the decoder choice, the frame size guard).

#include "GstHandle.h"

#include <gst/gst.h>

#include <string_view>

namespace media {

inline GObject* asObject(gpointer object) {
    return static_cast<GObject*>(object);
}

// Made by the factory of that name.
inline bool madeBy(GstElement* element, std::string_view factoryName) {
    GstElementFactory* factory = element != nullptr ? gst_element_get_factory(element) : nullptr;
    return factory != nullptr &&
           factoryName == gst_plugin_feature_get_name(GST_PLUGIN_FEATURE_CAST(factory));
}

// The word is part of the element's class ("Codec/Decoder/Video", "Codec/Demuxer", ...).
inline bool klassHas(GstElement* element, std::string_view word) {
    GstElementFactory* factory = element != nullptr ? gst_element_get_factory(element) : nullptr;
    const gchar* klass = factory != nullptr
                             ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS)
                             : nullptr;
    return klass != nullptr && std::string_view(klass).find(word) != std::string_view::npos;
}

inline bool isDemuxer(GstElement* element) {
    return klassHas(element, "Demux");
}

// The bin (decodebin) holds an element of that factory, among its own children.
inline bool holdsElementMadeBy(GstElement* bin, const char* factoryName) {
    const gst::IteratorPtr elements(gst_bin_iterate_elements(GST_BIN(bin)));
    gst::Value found;
    return gst_iterator_find_custom(
               elements.get(),
               [](gconstpointer value, gconstpointer name) -> gint {
                   const auto* element = static_cast<const GValue*>(value);
                   return madeBy(static_cast<GstElement*>(g_value_get_object(element)),
                                 static_cast<const char*>(name))
                              ? 0
                              : 1;
               },
               found.get(), const_cast<char*>(factoryName)) != FALSE;
}

} // namespace media
