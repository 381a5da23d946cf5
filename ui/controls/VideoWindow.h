#pragma once

#include "BoundControl.h"
#include "FilterGraph.h"

#include <QImage>
#include <QPointer>
#include <QWidget>

namespace controls {

class TVideoWindow;

// The picture window: paints the video output's current frame (VideoOutput.h) scaled to its
// whole rectangle, through Qt's backing store. It is a child lying over the video window, or a
// frameless top-level window in full screen; its keyboard and mouse input is passed on to the
// video window.
class PictureWindow : public QWidget {
    Q_OBJECT
public:
    explicit PictureWindow(TVideoWindow* owner);
    // The frame being shown (the same buffer the grabber hands out).
    const QImage& frame() const { return m_frame; }
    void setFrame(QImage frame);
    // From full screen back into the video window.
    void dock();

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    TVideoWindow* m_owner;
    QImage m_frame;
};

// The video display control: black, fills its panel, hosts the picture window and
// prepares it each time the engine is about to run.
class TVideoWindow : public QWidget, public media::TBoundControl {
    Q_OBJECT
public:
    explicit TVideoWindow(QWidget* parent = nullptr);
    ~TVideoWindow() override;

    void setFilterGraph(media::TFilterGraph* graph);
    PictureWindow* pictureWindow() const { return m_picture; }

    bool FullScreen() const { return m_fullScreen; }
    // Throws media::EngineError when no video is connected while the graph is active. While no
    // graph is active only the value changes.
    void SetFullScreen(bool on);

    void graphEvent(media::GraphEvent event) override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void placePicture();
    void coverScreen();
    void dockPicture();
    void showNewestFrame();

    QPointer<media::TFilterGraph> m_graph; // the graph may go first when the form is destroyed
    PictureWindow* m_picture = nullptr;    // owned: child of this, or top-level in full screen
    bool m_fullScreen = false;
    // The control of our window that had the keyboard before the picture covered the screen.
    QPointer<QWidget> m_returnFocus;
};

} // namespace controls
