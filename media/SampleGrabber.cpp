#include "SampleGrabber.h"

#include "SnapshotFile.h"

namespace media {

TSampleGrabber::TSampleGrabber(QObject* parent) : QObject(parent) {
}

void TSampleGrabber::setFilterGraph(const VideoOutput* graph) {
    m_graph = graph;
}

bool TSampleGrabber::CopyCurrentFrame(QImage& picture) const {
    if (m_graph == nullptr) {
        return false;
    }
    const std::optional<QSize> size = m_graph->videoSize();
    if (!size) {
        return false; // not connected: the picture stays as it was
    }
    // The frame holds its own reference to the buffer, which the streaming thread never
    // writes again, so it stays one whole frame outside the store's lock.
    const QImage frame = m_graph->currentFrame();
    if (frame.isNull()) {
        picture = QImage(*size, QImage::Format_RGB32);
        picture.fill(Qt::black);
        return false;
    }
    // Shared, not copied: the picture wraps read-only memory, so whoever writes to it gets a
    // copy of their own then, and a snapshot encodes straight from the engine's buffer.
    picture = frame;
    return true;
}

bool TSampleGrabber::CopyCurrentStill(QImage& picture, const QString& path) const {
    if (!CopyCurrentFrame(picture)) {
        return false;
    }
    if (stillKeepsFilmDepth(path)) {
        const QImage deep = m_graph->currentFrameAtFilmDepth();
        if (!deep.isNull()) {
            picture = deep;
        }
    }
    return true;
}

} // namespace media
