#include "FramePool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace {

// One anonymous mapping: a buffer's memory, released with the buffer.
struct Region {
    void* base = nullptr;
    std::size_t length = 0;
};

void releaseRegion(gpointer data) {
    auto* region = static_cast<Region*>(data);
    munmap(region->base, region->length);
    g_free(region);
}

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t roundUp(std::size_t value, std::size_t step) {
    return (value + step - 1) / step * step;
}

// `size` bytes of written-to memory, starting on a huge page's boundary so that the kernel can
// back whole 2 MB stretches of it with huge pages (the tail stays in small ones, so the frame
// takes no more memory than its size). Null when the system has no memory to give.
Region* mapPopulated(std::size_t size) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t length = roundUp(size, page);
    const std::size_t reserved = length + kHugePage;
    void* raw = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        return nullptr;
    }
    const auto rawStart = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t start = roundUp(rawStart, kHugePage);
    const std::size_t head = start - rawStart;
    if (head > 0) {
        munmap(raw, head);
    }
    if (reserved - head > length) {
        munmap(reinterpret_cast<void*>(start + length), reserved - head - length);
    }
    auto* base = reinterpret_cast<char*>(start);
    madvise(base, length, MADV_HUGEPAGE); // a kernel without huge pages says no: small ones
    if (madvise(base, length, MADV_POPULATE_WRITE) != 0) { // before Linux 5.14: by hand
        for (std::size_t offset = 0; offset < length; offset += page) {
            *static_cast<volatile char*>(base + offset) = 0;
        }
    }
    Region* region = g_new(Region, 1);
    *region = Region{base, length};
    return region;
}

} // namespace

extern "C" {

struct FrameluxFramePool {
    GstBufferPool parent;
};

struct FrameluxFramePoolClass {
    GstBufferPoolClass parent_class;
};

G_DEFINE_TYPE(FrameluxFramePool, framelux_frame_pool, GST_TYPE_BUFFER_POOL)

static GstFlowReturn framelux_frame_pool_alloc(GstBufferPool* pool, GstBuffer** buffer,
                                               GstBufferPoolAcquireParams*) {
    GstStructure* config = gst_buffer_pool_get_config(pool);
    guint size = 0;
    const gboolean parsed =
        gst_buffer_pool_config_get_params(config, nullptr, &size, nullptr, nullptr);
    gst_structure_free(config);
    Region* region = parsed && size > 0 ? mapPopulated(size) : nullptr;
    if (region == nullptr) {
        return GST_FLOW_ERROR;
    }
    *buffer = gst_buffer_new();
    gst_buffer_append_memory(*buffer,
                             gst_memory_new_wrapped(GstMemoryFlags(0), region->base, region->length,
                                                    0, size, region, &releaseRegion));
    return GST_FLOW_OK;
}

static void framelux_frame_pool_class_init(FrameluxFramePoolClass* klass) {
    klass->parent_class.alloc_buffer = &framelux_frame_pool_alloc;
}

static void framelux_frame_pool_init(FrameluxFramePool*) {
}

} // extern "C"

namespace media {

gst::BufferPool makeFramePool(GstCaps* caps, unsigned minBuffers) {
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps)) {
        return {};
    }
    gst::BufferPool pool = gst::BufferPool::adopt(
        static_cast<GstBufferPool*>(g_object_new(framelux_frame_pool_get_type(), nullptr)));
    GstStructure* config = gst_buffer_pool_get_config(pool.get());
    // No bound: the pool grows on demand rather than keep the decoder waiting.
    gst_buffer_pool_config_set_params(config, caps, static_cast<guint>(info.size), minBuffers, 0);
    if (!gst_buffer_pool_set_config(pool.get(), config)) {
        return {};
    }
    return pool;
}

GstPadProbeReturn FramePoolOffer::probe(GstPad*, GstPadProbeInfo* info, gpointer self) {
    GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
    if (GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION) {
        return GST_PAD_PROBE_OK;
    }
    GstCaps* caps = nullptr;
    gst_query_parse_allocation(query, &caps, nullptr);
    GstVideoInfo video;
    if (caps == nullptr || gst_caps_get_size(caps) != 1 ||
        !gst_video_info_from_caps(&video, caps)) {
        return GST_PAD_PROBE_OK;
    }
    const GstCapsFeatures* features = gst_caps_get_features(caps, 0);
    if (features != nullptr &&
        !gst_caps_features_is_equal(features, GST_CAPS_FEATURES_MEMORY_SYSTEM_MEMORY)) {
        return GST_PAD_PROBE_OK; // another kind of memory: its own element provides it
    }
    auto* offer = static_cast<FramePoolOffer*>(self);
    gst::BufferPool pool;
    {
        std::lock_guard lock(offer->m_mutex);
        // The decoder asks again on every renegotiation, mostly with the same caps: it then
        // keeps the pool it has, and with it the memory already made.
        if (!offer->m_pool || !offer->m_caps || !gst_caps_is_equal(caps, offer->m_caps.get())) {
            offer->m_pool = makeFramePool(caps, kFramesInFlight);
            offer->m_caps.reset(offer->m_pool ? gst_caps_ref(caps) : nullptr);
        }
        pool = offer->m_pool;
    }
    if (!pool) {
        return GST_PAD_PROBE_OK;
    }
    gst_query_add_allocation_pool(query, pool.get(), static_cast<guint>(video.size),
                                  kFramesInFlight, 0);
    return GST_PAD_PROBE_HANDLED;
}

void FramePoolOffer::attach(GstPad* rendererInput) {
    gst_pad_add_probe(
        rendererInput,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM | GST_PAD_PROBE_TYPE_PUSH),
        &FramePoolOffer::probe, new FramePoolOffer,
        [](gpointer offer) { delete static_cast<FramePoolOffer*>(offer); });
}

} // namespace media
