#pragma once

#include "BoundControl.h"
#include "FilterGraph.h"
#include "PictureSurface.h"
#include "PositionReadout.h"

#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>

namespace controls {

class TVideoWindow;

// The picture window: shows the video output's current frame (VideoOutput.h) over its whole
// rectangle. The engine converts each frame once, scaled to the window, into the memory of the
// window's surface (PictureSurface.h), which shows it: X shared memory painted on the window's
// own native window where it works, else an image painted through Qt's backing store. It is a
// child lying over the video window, or a frameless top-level window in full screen; its
// keyboard and mouse input is passed on to the video window.
class PictureWindow : public QWidget {
    Q_OBJECT
public:
    explicit PictureWindow(TVideoWindow* owner);
    ~PictureWindow() override;
    // The video output has another frame: it is converted when the window is painted next.
    void showNewestFrame();
    // No frame any more: the window is black until the next one.
    void clearFrame();
    // The window is about to be `size` (logical pixels): its memory for that size is made now,
    // before the resize keeps the X server busy repainting the windows around it.
    void prepareFor(QSize size);
    // Black at once, while no picture is shown, where the window paints on screen: the server
    // fills a window just made larger before a frame comes, rather than as it comes.
    void fillBlack();
    // Returns once the display has carried out what was asked of it so far.
    void awaitDisplay() { m_surface->awaitDisplay(); }
    // The picture shown, at the window's size in device pixels: read-only, valid until the
    // next frame or size; null while the window is black.
    QImage picture() const;
    // Whether the picture is painted through X shared memory.
    bool paintsOnScreen() const { return m_surface->paintsOnScreen(); }
    // From full screen back into the video window.
    void dock();
    // Where the shown frame is, in a corner while the picture stands still.
    PositionReadout* readout() const { return m_readout; }

protected:
    QPaintEngine* paintEngine() const override;
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    TVideoWindow* m_owner;
    std::unique_ptr<PictureSurface> m_surface;
    PositionReadout* m_readout;  // a child
    bool m_frameWaiting = false; // the output has a frame the surface does not hold yet
    bool m_showing = false;      // the surface holds the frame shown, converted at m_shownSize
    QSize m_shownSize;
    bool m_stillReady = false; // the still's conversion was set up for this film
    QTimer m_stillSetUp;       // sets it up once the picture has stood still a moment
    int m_stillWaits = 0;      // times it found the film playing on since the last frame
};

// The video display control: black, fills its panel, hosts the picture window and
// prepares it each time the engine is about to run. While no film is shown it shows its hint
// instead, drawn on itself: the picture window is hidden from when a graph is (de)activated
// until the next play or frame.
class TVideoWindow : public QWidget, public media::TBoundControl {
    Q_OBJECT
public:
    explicit TVideoWindow(QWidget* parent = nullptr);
    ~TVideoWindow() override;

    void setFilterGraph(media::TFilterGraph* graph);
    PictureWindow* pictureWindow() const { return m_picture; }
    // The graph's video output; null without a graph.
    const media::VideoOutput* output() const { return m_graph; }

    bool FullScreen() const { return m_fullScreen; }
    // Throws media::EngineError when no video is connected while the graph is active. While no
    // graph is active only the value changes.
    void SetFullScreen(bool on);

    void graphEvent(media::GraphEvent event) override;

    // Where the picture lies in the window; a null rectangle, the default, for all of it. The
    // picture window is moved within this one, never this one within its parent: a native
    // window inside a moved widget would stay where it was.
    void SetPictureArea(const QRect& area);

    // A film is on its way (its size known, its first frame not yet in): the picture window
    // takes its place at once, black, or, when `coming` is false because the film failed,
    // gives the place back to the hint.
    void AwaitPicture(bool coming);
    // What the empty video area says, centred: how to get a film into it.
    void SetHint(const QString& hint);
    QString Hint() const { return m_hint; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void placePicture();
    QRect pictureArea() const;
    void coverScreen();
    void dockPicture();
    void showNewestFrame();
    void showWhereItIs();

    QPointer<media::TFilterGraph> m_graph; // the graph may go first when the form is destroyed
    PictureWindow* m_picture = nullptr;    // owned: child of this, or top-level in full screen
    bool m_fullScreen = false;
    QString m_hint;
    QRect m_pictureArea;
    // The control of our window that had the keyboard before the picture covered the screen.
    QPointer<QWidget> m_returnFocus;
};

} // namespace controls
