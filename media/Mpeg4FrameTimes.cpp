#include "DecoderChoice.h"

#include "GstHandle.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace media {

namespace {

// MSB-first bits of a byte range; reads past its end give zeros.
class Bits {
public:
    Bits(const guint8* data, gsize size) : m_data(data), m_size(size) {}
    std::uint32_t take(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i, ++m_bit) {
            const gsize byte = m_bit / 8;
            const std::uint32_t bit = byte < m_size ? (m_data[byte] >> (7 - m_bit % 8)) & 1u : 0u;
            value = (value << 1) | bit;
        }
        return value;
    }

private:
    const guint8* m_data;
    gsize m_size;
    gsize m_bit = 0;
};

// The display time of each VOP (an MPEG-4 Part 2 picture) as its headers give it, reckoned as
// decoders do: a group header sets the second, a reference VOP moves it on by its own count
// of seconds, a B-VOP counts from the second of the reference VOP before the last one. Times
// are in ticks of the stream's time resolution.
class VopClock {
public:
    // From the start code's byte after: a video object layer, a group of VOPs or a VOP.
    void readLayer(const guint8* data, gsize size);
    void readGroup(const guint8* data, gsize size);
    std::optional<std::int64_t> readVop(const guint8* data, gsize size);
    // After a flush the second is known again only from the next group header.
    void lose() { m_anchored = false; }
    int resolution() const { return m_resolution; }

private:
    int m_resolution = 0;
    int m_incrementBits = 0;
    bool m_anchored = false;
    std::int64_t m_second = 0;
    std::int64_t m_referenceSecond = 0;
};

void VopClock::readLayer(const guint8* data, gsize size) {
    Bits bits(data, size);
    bits.take(1 + 8); // random access, object type
    if (bits.take(1) != 0) {
        bits.take(4 + 3); // layer verid, priority
    }
    if (bits.take(4) == 15) {
        bits.take(16); // extended pixel aspect ratio
    }
    if (bits.take(1) != 0) { // control parameters
        bits.take(2 + 1);
        if (bits.take(1) != 0) {
            bits.take(79); // VBV parameters
        }
    }
    bits.take(2 + 1); // shape (rectangular), marker
    m_resolution = static_cast<int>(bits.take(16));
    m_incrementBits = 1;
    while (m_resolution > 0 && (1 << m_incrementBits) < m_resolution) {
        ++m_incrementBits;
    }
}

void VopClock::readGroup(const guint8* data, gsize size) {
    Bits bits(data, size);
    const std::int64_t hours = bits.take(5);
    const std::int64_t minutes = bits.take(6);
    bits.take(1); // marker
    const std::int64_t seconds = bits.take(6);
    m_second = seconds + 60 * (minutes + 60 * hours);
    m_anchored = true;
}

std::optional<std::int64_t> VopClock::readVop(const guint8* data, gsize size) {
    if (m_resolution <= 0 || !m_anchored) {
        return std::nullopt;
    }
    constexpr int kBVop = 2;
    constexpr std::int64_t kMostSecondsAVop = 60; // a broken header counts no further
    Bits bits(data, size);
    const std::uint32_t type = bits.take(2);
    std::int64_t seconds = 0;
    while (bits.take(1) != 0 && seconds < kMostSecondsAVop) {
        ++seconds;
    }
    bits.take(1); // marker
    const std::int64_t increment = bits.take(m_incrementBits);
    if (type == kBVop) {
        return (m_referenceSecond + seconds) * m_resolution + increment;
    }
    m_referenceSecond = m_second;
    m_second += seconds;
    return m_second * m_resolution + increment;
}

// One decoder's input. A flush comes on the seeking thread, the frames on the streaming thread.
struct FrameTimes {
    std::mutex mutex;
    VopClock clock;
    std::optional<std::int64_t> first; // the film's first VOP, which shows at 0
    bool packed = false;               // two VOPs a chunk: the demuxer's stamps are right
};

// Streaming thread, on the decoder's input: stamps each chunk of one VOP with that VOP's
// display time. The AVI index times the chunks in decoding order, and the demuxer stamps
// keyframes with it; in an open group, whose first B-VOPs show before the keyframe that
// precedes them in the file, two frames then come out at one time. "Packed" files (two VOPs
// a chunk, as DivX and Xvid write) are timed right by the demuxer and left alone.
GstPadProbeReturn stampFrame(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& times = *static_cast<FrameTimes*>(data);
    std::lock_guard lock(times.mutex);
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) != 0) {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP) {
            times.clock.lose();
        }
        return GST_PAD_PROBE_OK;
    }
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) == 0 || times.packed) {
        return GST_PAD_PROBE_OK;
    }
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    std::optional<std::int64_t> time;
    int vops = 0;
    {
        const gst::MappedBuffer map(buffer);
        if (!map.isMapped()) {
            return GST_PAD_PROBE_OK;
        }
        const guint8* bytes = map.data();
        const gsize size = map.size();
        for (gsize at = 0; at + 4 <= size; ++at) {
            if (bytes[at] != 0 || bytes[at + 1] != 0 || bytes[at + 2] != 1) {
                continue;
            }
            const guint8 code = bytes[at + 3];
            const guint8* rest = bytes + at + 4;
            const gsize restSize = size - at - 4;
            if (code >= 0x20 && code <= 0x2f) {
                times.clock.readLayer(rest, restSize);
            } else if (code == 0xb3) {
                times.clock.readGroup(rest, restSize);
            } else if (code == 0xb6 && ++vops == 1) {
                time = times.clock.readVop(rest, restSize);
            }
            at += 3;
        }
    }
    if (vops > 1) {
        times.packed = true;
        return GST_PAD_PROBE_OK;
    }
    if (!time) {
        return GST_PAD_PROBE_OK;
    }
    if (!times.first) {
        times.first = *time;
    }
    buffer = gst_buffer_make_writable(buffer);
    GST_BUFFER_PTS(buffer) = gst_util_uint64_scale_int(
        static_cast<guint64>(std::max<std::int64_t>(*time - *times.first, 0)), GST_SECOND,
        times.clock.resolution());
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    return GST_PAD_PROBE_OK;
}

} // namespace

void stampMpeg4Frames(GstElement* decoder) {
    const gst::Pad input = gst::Pad::adopt(gst_element_get_static_pad(decoder, "sink"));
    if (!input) {
        return;
    }
    // The probe owns its times and deletes them with itself.
    gst_pad_add_probe(input.get(), GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM, &stampFrame,
                      std::make_unique<FrameTimes>().release(),
                      [](gpointer times) { delete static_cast<FrameTimes*>(times); });
}

} // namespace media
