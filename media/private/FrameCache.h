#pragma once

// Private to the engine: the frames decoded lately, for steps back that need no decoding.

#include "GstHandle.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace media {

// Frames decoded recently, by start (stream time, ns), so a step back to one of them needs no
// decoding. A frame answers a target only when the frame decoded after it is known to start
// later than the target (or the film ended after it): then no other frame can lie between.
// Bounded by the bytes of the frames it holds; the oldest additions go first. Not locked:
// the owner locks.
class FrameCache {
public:
    // 256 MB: 80 frames of 1080p I420 as decoders give it, over 3 s of 25 fps film.
    static constexpr std::size_t kDefaultCapacity = 256u << 20;

    struct Frame {
        gst::SamplePtr sample;
        std::int64_t start = 0;
    };

    explicit FrameCache(std::size_t capacityBytes = kDefaultCapacity);

    // A decoded frame (a reference of the cache's own is taken). `previous` is the start of the
    // frame decoded just before it in the same run, when there was one: that frame learns that
    // this one follows it.
    void add(GstSample* sample, std::int64_t start, std::optional<std::int64_t> previous);
    // The film ended after the frame that starts at `start`.
    void markLast(std::int64_t start);
    // The frame shown at `target`: the one with the largest start <= target, if known.
    std::optional<Frame> find(std::int64_t target) const;
    bool contains(std::int64_t start) const { return m_entries.count(start) != 0; }
    // The start of the frame decoded after the one that starts at `start`, where known.
    std::optional<std::int64_t> following(std::int64_t start) const;
    void clear();
    std::size_t bytes() const { return m_bytes; }
    std::size_t size() const { return m_entries.size(); }

private:
    struct Entry {
        gst::SamplePtr sample;
        std::size_t bytes = 0;
        std::uint64_t order = 0; // when it was added: eviction goes by this
        std::optional<std::int64_t> next;
        bool last = false;
    };
    void evictBeyondCapacity(std::int64_t keep);

    std::size_t m_capacity;
    std::size_t m_bytes = 0;
    std::uint64_t m_nextOrder = 0;
    std::map<std::int64_t, Entry> m_entries;
    std::map<std::uint64_t, std::int64_t> m_byOrder; // order -> start
};

} // namespace media
