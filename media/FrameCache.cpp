/*
 * Keeps decoded frames by start time and hands back the one showing at a given moment, within a
 * limit in bytes. One map is ordered by start for lookups, the other by insertion for eviction,
 * and both must change together with the byte count. Each entry also holds its successor's start,
 * which tells a frame still showing from a gap.
 */
#include "FrameCache.h"

#include <iterator>

namespace media {

FrameCache::FrameCache(std::size_t capacityBytes) : m_capacity(capacityBytes) {
}

void FrameCache::add(GstSample* sample, std::int64_t start, std::optional<std::int64_t> previous) {
    GstBuffer* buffer = sample != nullptr ? gst_sample_get_buffer(sample) : nullptr;
    if (buffer == nullptr) {
        return;
    }
    if (previous && *previous < start) {
        if (auto before = m_entries.find(*previous); before != m_entries.end()) {
            before->second.next = start;
        }
    }
    auto [at, added] = m_entries.try_emplace(start);
    Entry& entry = at->second;
    if (!added) {
        // Decoded again: the frame is the same, only its age is renewed.
        m_byOrder.erase(entry.order);
        m_bytes -= entry.bytes;
    }
    entry.sample = gst::refSample(sample);
    entry.bytes = gst_buffer_get_size(buffer);
    entry.order = m_nextOrder++;
    m_byOrder.emplace(entry.order, start);
    m_bytes += entry.bytes;
    evictBeyondCapacity(start);
}

void FrameCache::markLast(std::int64_t start) {
    if (auto at = m_entries.find(start); at != m_entries.end()) {
        at->second.last = true;
    }
}

// With starts 0, 40 and 80 and the middle one evicted, a target of 50 lands on 0, whose `next` is
// still 40, so the answer is nothing rather than a wrong frame.
std::optional<FrameCache::Frame> FrameCache::find(std::int64_t target) const {
    auto after = m_entries.upper_bound(target);
    if (after == m_entries.begin()) {
        return std::nullopt;
    }
    const auto& [start, entry] = *std::prev(after);
    // `next` is after `target` here unless the frame between them was evicted.
    if (!entry.last && !(entry.next && *entry.next > target)) {
        return std::nullopt;
    }
    return Frame{gst::refSample(entry.sample.get()), start};
}

std::optional<std::int64_t> FrameCache::following(std::int64_t start) const {
    const auto entry = m_entries.find(start);
    return entry != m_entries.end() ? entry->second.next : std::nullopt;
}

void FrameCache::clear() {
    m_entries.clear();
    m_byOrder.clear();
    m_bytes = 0;
}

// Age counts from the last add(); a lookup does not renew it. The predecessor's `next` is left
// alone on purpose: find() needs it to notice the gap.
void FrameCache::evictBeyondCapacity(std::int64_t keep) {
    while (m_bytes > m_capacity && !m_byOrder.empty()) {
        const auto oldest = m_byOrder.begin();
        if (oldest->second == keep) {
            break; // the newest frame alone is larger than the cache
        }
        auto entry = m_entries.find(oldest->second);
        m_bytes -= entry->second.bytes;
        m_entries.erase(entry);
        m_byOrder.erase(oldest);
    }
}

} // namespace media
