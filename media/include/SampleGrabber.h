#pragma once

#include "VideoOutput.h"

#include <QImage>
#include <QObject>

namespace media {

// The frame grabber: hands out a copy of the frame the renderer shows now.
class TSampleGrabber : public QObject {
    Q_OBJECT
public:
    explicit TSampleGrabber(QObject* parent = nullptr);

    // The filter graph's video output.
    void setFilterGraph(const VideoOutput* graph);

    // Not connected (no video stream): false, picture untouched. Connected: the picture
    // becomes a 32-bit BGRx (Format_RGB32) image of the decoded size, all black when no
    // frame has arrived yet (then false), else the frame shown, whole and consistent: it
    // shares the engine's read-only buffer, and writing to it makes a copy first.
    bool CopyCurrentFrame(QImage& picture) const;
    // As CopyCurrentFrame, for a still to be saved at `path`: where the still's format keeps
    // more than 8 bits (PNG) and the film has them, the picture is the frame at 16 bits a
    // component (Format_RGBX64), converted for it; else CopyCurrentFrame's.
    bool CopyCurrentStill(QImage& picture, const QString& path) const;

private:
    const VideoOutput* m_graph = nullptr;
};

} // namespace media
