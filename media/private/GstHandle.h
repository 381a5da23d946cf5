#pragma once

// Private to the engine: owners for every GStreamer and GLib resource the engine holds.
// No other file unrefs, frees or unmaps by hand.

#include "ChromaSiting.h"

#include <glib.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <memory>
#include <utility>

namespace media::gst {

// One reference to a GObject-derived GStreamer object (element, bin, bus, pad, ...).
template <typename T> class Handle {
public:
    Handle() = default;
    ~Handle() { reset(); }

    // Takes over a reference the caller owns (a "transfer full" result). A floating
    // reference (a fresh element) is sunk, so the handle holds a plain one either way.
    static Handle adopt(T* object) {
        if (object != nullptr && g_object_is_floating(object)) {
            g_object_ref_sink(object);
        }
        return Handle(object);
    }
    // Adds a reference of our own to an object someone else keeps ("transfer none").
    static Handle ref(T* object) {
        if (object != nullptr) {
            g_object_ref(object);
        }
        return Handle(object);
    }

    Handle(const Handle& other) : Handle(ref(other.m_object).release()) {}
    Handle(Handle&& other) noexcept : m_object(other.release()) {}
    Handle& operator=(Handle other) noexcept {
        std::swap(m_object, other.m_object);
        return *this;
    }

    T* get() const noexcept { return m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }
    T* release() noexcept { return std::exchange(m_object, nullptr); }
    void reset() noexcept {
        if (T* object = release()) {
            g_object_unref(object);
        }
    }

    // The same object seen as one of its GObject base types, e.g. as<GstBin>() for a
    // pipeline; no check, the caller knows the type (as the C macros would).
    template <typename Base> Base* as() const noexcept { return reinterpret_cast<Base*>(m_object); }

private:
    explicit Handle(T* object) : m_object(object) {}
    T* m_object = nullptr;
};

using Element = Handle<GstElement>;
using Bus = Handle<GstBus>;
using Pad = Handle<GstPad>;
using BufferPool = Handle<GstBufferPool>;

struct ErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
struct StringDeleter {
    void operator()(gchar* text) const { g_free(text); }
};
struct SampleDeleter {
    void operator()(GstSample* sample) const { gst_sample_unref(sample); }
};
struct CapsDeleter {
    void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
struct MessageDeleter {
    void operator()(GstMessage* message) const { gst_message_unref(message); }
};
struct QueryDeleter {
    void operator()(GstQuery* query) const { gst_query_unref(query); }
};
struct TagListDeleter {
    void operator()(GstTagList* tags) const { gst_tag_list_unref(tags); }
};
struct BufferDeleter {
    void operator()(GstBuffer* buffer) const { gst_buffer_unref(buffer); }
};
struct VideoConverterDeleter {
    void operator()(GstVideoConverter* converter) const { gst_video_converter_free(converter); }
};
struct IteratorDeleter {
    void operator()(GstIterator* iterator) const { gst_iterator_free(iterator); }
};
struct EventDeleter {
    void operator()(GstEvent* event) const { gst_event_unref(event); }
};
struct DateTimeDeleter {
    void operator()(GstDateTime* time) const { gst_date_time_unref(time); }
};
struct GDateTimeDeleter {
    void operator()(GDateTime* time) const { g_date_time_unref(time); }
};

using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;
using StringPtr = std::unique_ptr<gchar, StringDeleter>;
using SamplePtr = std::unique_ptr<GstSample, SampleDeleter>;
using CapsPtr = std::unique_ptr<GstCaps, CapsDeleter>;
using MessagePtr = std::unique_ptr<GstMessage, MessageDeleter>;
using QueryPtr = std::unique_ptr<GstQuery, QueryDeleter>;
using TagListPtr = std::unique_ptr<GstTagList, TagListDeleter>;
using IteratorPtr = std::unique_ptr<GstIterator, IteratorDeleter>;
using BufferPtr = std::unique_ptr<GstBuffer, BufferDeleter>;
using VideoConverterPtr = std::unique_ptr<GstVideoConverter, VideoConverterDeleter>;
using EventPtr = std::unique_ptr<GstEvent, EventDeleter>;
using DateTimePtr = std::unique_ptr<GstDateTime, DateTimeDeleter>;
using GDateTimePtr = std::unique_ptr<GDateTime, GDateTimeDeleter>;

// A GValue that an iterator or a getter fills; unset when it goes.
class Value {
public:
    Value() = default;
    ~Value() {
        if (G_IS_VALUE(&m_value)) {
            g_value_unset(&m_value);
        }
    }
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;

    GValue* get() { return &m_value; }

private:
    GValue m_value = G_VALUE_INIT;
};

// A buffer's memory, mapped for reading while this lives. The caller keeps the buffer.
class MappedBuffer {
public:
    explicit MappedBuffer(GstBuffer* buffer) : m_buffer(buffer) {
        m_mapped = gst_buffer_map(m_buffer, &m_map, GST_MAP_READ);
    }
    ~MappedBuffer() {
        if (m_mapped) {
            gst_buffer_unmap(m_buffer, &m_map);
        }
    }
    MappedBuffer(const MappedBuffer&) = delete;
    MappedBuffer& operator=(const MappedBuffer&) = delete;

    bool isMapped() const { return m_mapped; }
    const guint8* data() const { return m_map.data; }
    gsize size() const { return m_map.size; }

private:
    GstBuffer* m_buffer;
    GstMapInfo m_map{};
    bool m_mapped = false;
};

// A bus message's error or warning and its debug text, parsed straight into owners.
struct ParsedError {
    ErrorPtr error;
    StringPtr debug;
};
inline ParsedError parseError(GstMessage* message) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    return {ErrorPtr(error), StringPtr(debug)};
}
inline ParsedError parseWarning(GstMessage* message) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_warning(message, &error, &debug);
    return {ErrorPtr(error), StringPtr(debug)};
}

inline SamplePtr refSample(GstSample* sample) {
    return SamplePtr(sample != nullptr ? gst_sample_ref(sample) : nullptr);
}

// A video frame of a sample, mapped for reading, its chroma sited as the caps state it (unknown
// when they do not); holds the sample so the buffer cannot be recycled while mapped. Empty when
// the sample holds no mappable video frame.
class MappedFrame {
public:
    explicit MappedFrame(SamplePtr sample) : m_sample(std::move(sample)) {
        if (!m_sample) {
            return;
        }
        GstVideoInfo info;
        GstCaps* caps = gst_sample_get_caps(m_sample.get());
        GstBuffer* buffer = gst_sample_get_buffer(m_sample.get());
        if (caps == nullptr || buffer == nullptr || !gst_video_info_from_caps(&info, caps)) {
            return;
        }
        info.chroma_site = statedChromaSite(caps);
        m_mapped = gst_video_frame_map(&m_frame, &info, buffer, GST_MAP_READ);
    }
    ~MappedFrame() {
        if (m_mapped) {
            gst_video_frame_unmap(&m_frame);
        }
    }
    MappedFrame(const MappedFrame&) = delete;
    MappedFrame& operator=(const MappedFrame&) = delete;

    bool isMapped() const { return m_mapped; }
    const GstVideoFrame& frame() const { return m_frame; }

private:
    SamplePtr m_sample;
    GstVideoFrame m_frame{};
    bool m_mapped = false;
};

// A video frame of a buffer the caller keeps, mapped for writing.
class WritableFrame {
public:
    WritableFrame(const GstVideoInfo& info, GstBuffer* buffer) {
        GstVideoInfo layout = info;
        m_mapped = gst_video_frame_map(&m_frame, &layout, buffer, GST_MAP_WRITE);
    }
    ~WritableFrame() {
        if (m_mapped) {
            gst_video_frame_unmap(&m_frame);
        }
    }
    WritableFrame(const WritableFrame&) = delete;
    WritableFrame& operator=(const WritableFrame&) = delete;

    bool isMapped() const { return m_mapped; }
    GstVideoFrame& frame() { return m_frame; }

private:
    GstVideoFrame m_frame{};
    bool m_mapped = false;
};

} // namespace media::gst
