#pragma once

// Private to the engine: the frame shown, which the streaming thread stores and Qt's thread
// reads, and the pictures made of it.

#include "FrameConverter.h"
#include "GstHandle.h"

#include <QImage>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace media {

// Makes the pictures of samples, upright, as BGRx images (QImage::Format_RGB32). An upright BGRx
// frame is wrapped without a copy: the QImage owns the mapped frame and with it a reference to
// the sample, released when the last copy of the QImage goes. Any other frame is written by the
// converter, turned, into a picture of the upright size. Not locked: the owner locks.
class PictureMaker {
public:
    PictureMaker();
    ~PictureMaker();
    PictureMaker(const PictureMaker&) = delete;
    PictureMaker& operator=(const PictureMaker&) = delete;

    // The sample's picture, turned as `orientation` says, converted into `spare` when nobody
    // else holds it and it has the picture's size; `converted` tells whether the picture is
    // ours to write over later. Null when the sample has no picture.
    QImage pictureOf(gst::SamplePtr sample, GstVideoOrientationMethod orientation, QImage& spare,
                     bool& converted);
    // The sample's picture, turned as `orientation` says, written into `target` at its size
    // by the painter's own converter, which keeps its set-up for the window's size while the
    // still's keeps its own. False when the sample has no picture or it cannot be converted so.
    bool convertInto(gst::SamplePtr sample, GstVideoOrientationMethod orientation,
                     const PictureMemory& target);
    // The sample's picture, turned, at the film's own depth: for a frame of more than 8 bits
    // a sample that the exact converter takes, 16 bits a component (QImage::Format_RGBX64);
    // null for any other, whose picture is pictureOf()'s.
    QImage deepPictureOf(gst::SamplePtr sample, GstVideoOrientationMethod orientation);

private:
    std::unique_ptr<FrameConverter> m_converter; // the still's, at the picture's own size
    std::unique_ptr<FrameConverter> m_painter;   // the window's, at its size
    std::unique_ptr<FrameConverter> m_deep;      // the still's at 16 bits
};

// The newest frame that reached the renderer, and whether a notice of it is on its way to
// Qt's thread. Shared by the streaming thread (stores) and Qt's thread (reads, clears).
// Everything the streaming thread does with our data happens under the lock, so taking the
// lock after the streaming threads have stopped orders all of it before teardown. The
// selector stores the frames it picks while it holds its own lock: that lock comes first, and
// nothing here takes it.
class FrameStore {
public:
    // Streaming thread. `notify` runs under the lock, only when no notice is pending: a
    // slow Qt thread then sees the newest frame once, not a backlog.
    template <typename Notify> void store(gst::SamplePtr sample, Notify notify) {
        QImage replacedPicture;
        std::lock_guard lock(m_mutex);
        std::swap(m_newest, sample);
        std::swap(m_picture, replacedPicture);
        // The painted picture is still held by the window; the one before it is free again.
        if (m_pictureConverted) {
            std::swap(m_spares[0], m_spares[1]);
            std::swap(m_spares[1], replacedPicture);
            m_pictureConverted = false;
        }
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
            QImage& spare = m_spares[0].isDetached() ? m_spares[0] : m_spares[1];
            m_picture = m_maker.pictureOf(gst::refSample(m_newest.get()), orientation(), spare,
                                          m_pictureConverted);
        }
        return m_picture;
    }
    // Qt's thread. The newest frame at the film's own depth: 16 bits a component
    // (QImage::Format_RGBX64) for a film of more than 8 bits, else newestPicture()'s. Made
    // afresh at each call: only a still saved so asks for it.
    QImage newestPictureAtFilmDepth();
    // Any thread. The newest frame's sample (another reference to it), or null.
    gst::SamplePtr newestSample() {
        std::lock_guard lock(m_mutex);
        return m_newest ? gst::refSample(m_newest.get()) : gst::SamplePtr();
    }
    // Any thread. The newest frame's start in stream time, where it has one.
    std::optional<std::int64_t> newestStart();
    // Qt's thread. The newest frame written into the caller's memory (VideoOutput.h). A frame
    // the converter cannot write at that size is made a picture first, then scaled.
    bool convertNewest(const PictureMemory& target);
    void clear() {
        gst::SamplePtr droppedSample;
        QImage droppedPictures[3];
        std::lock_guard lock(m_mutex);
        std::swap(m_newest, droppedSample);
        std::swap(m_picture, droppedPictures[0]);
        std::swap(m_spares[0], droppedPictures[1]);
        std::swap(m_spares[1], droppedPictures[2]);
        m_pictureConverted = false;
    }
    void noticeDelivered() { m_noticePending = false; }

    // How the film's frames are to be turned, as its orientation tag says: set by the streaming
    // thread, under the lock, when the tag passes (back to upright when a new stream starts);
    // read by both.
    GstVideoOrientationMethod orientation() const { return m_orientation; }
    // A pad probe on the video path that keeps `store`'s orientation.
    static GstPadProbeReturn readOrientation(GstPad* pad, GstPadProbeInfo* info, gpointer store);

private:
    std::mutex m_mutex;
    gst::SamplePtr m_newest;         // guarded by m_mutex
    QImage m_picture;                // guarded by m_mutex: m_newest mapped, or null
    bool m_pictureConverted = false; // guarded by m_mutex: m_picture is ours to reuse
    // Qt's thread alone: the still's converter under m_mutex, the painter's outside it.
    PictureMaker m_maker;
    QImage m_spares[2]; // guarded by m_mutex: converted pictures shown before, to write over
    std::atomic<bool> m_noticePending = false; // set by the streaming thread, cleared by Qt's
    std::atomic<GstVideoOrientationMethod> m_orientation = GST_VIDEO_ORIENTATION_IDENTITY;
};

} // namespace media
