#pragma once

// Private to the engine: the only state the streaming thread and Qt's thread share.

#include "GstHandle.h"

#include <QImage>

#include <atomic>
#include <mutex>
#include <utility>

namespace media {

// The image a sample holds, wrapped without a copy: the QImage owns the mapped frame and
// with it a reference to the sample, released when the last copy of the QImage goes.
QImage wrapSample(gst::SamplePtr sample);

// The newest frame that reached the renderer, and whether a notice of it is on its way to
// Qt's thread. Shared by the streaming thread (stores) and Qt's thread (reads, clears).
// Everything the streaming thread does with our data happens under the lock, so taking the
// lock after the streaming threads have stopped orders all of it before teardown.
class FrameStore {
public:
    // Streaming thread. `notify` runs under the lock, only when no notice is pending: a
    // slow Qt thread then sees the newest frame once, not a backlog.
    template <typename Notify> void store(gst::SamplePtr sample, Notify notify) {
        QImage replacedPicture;
        std::lock_guard lock(m_mutex);
        std::swap(m_newest, sample);
        std::swap(m_picture, replacedPicture);
        if (!m_noticePending.exchange(true)) {
            notify();
        }
    } // the replaced sample and picture are released here, after the lock
    // Qt's thread. The newest frame, mapped once however many copies are asked for and
    // kept: GStreamer counts a memory's concurrent maps in 8 bits, and a count past 255
    // wraps, unlocking the memory while it is still mapped.
    QImage newestPicture() {
        std::lock_guard lock(m_mutex);
        if (m_picture.isNull() && m_newest) {
            m_picture = wrapSample(gst::refSample(m_newest.get()));
        }
        return m_picture;
    }
    void clear() {
        gst::SamplePtr droppedSample;
        QImage droppedPicture;
        std::lock_guard lock(m_mutex);
        std::swap(m_newest, droppedSample);
        std::swap(m_picture, droppedPicture);
    }
    void noticeDelivered() { m_noticePending = false; }

private:
    std::mutex m_mutex;
    gst::SamplePtr m_newest;                   // guarded by m_mutex
    QImage m_picture;                          // guarded by m_mutex: m_newest mapped, or null
    std::atomic<bool> m_noticePending = false; // set by the streaming thread, cleared by Qt's
};

} // namespace media
