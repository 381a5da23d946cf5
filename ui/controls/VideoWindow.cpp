#include "VideoWindow.h"

#include "EngineError.h"
#include "FilterGraph.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMetaObject>
#include <QPainter>
#include <QScreen>

namespace controls {

PictureWindow::PictureWindow(TVideoWindow* owner) : QWidget(owner), m_owner(owner) {
    setObjectName(QStringLiteral("PictureWindow"));
    setFocusPolicy(Qt::NoFocus);
    // We paint every pixel ourselves.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    // Full screen it is a window of its own, but only the main window keeps the program alive.
    setAttribute(Qt::WA_QuitOnClose, false);
}

void PictureWindow::setFrame(QImage frame) {
    m_frame = std::move(frame);
    update();
}

void PictureWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (m_frame.isNull()) {
        painter.fillRect(rect(), Qt::black);
        return;
    }
    // Stretched to the whole window: the zoom sizes the area, the user may give it other
    // proportions. A whole multiple of the frame repeats each pixel exactly (a zoom stays a
    // true copy); any other size is filtered, or the picture turns blocky.
    const qreal ratio = devicePixelRatio();
    const int shownWidth = qRound(width() * ratio);
    const int shownHeight = qRound(height() * ratio);
    const bool wholeMultiple =
        shownWidth % m_frame.width() == 0 && shownHeight % m_frame.height() == 0;
    painter.setRenderHint(QPainter::SmoothPixmapTransform, !wholeMultiple);
    painter.drawImage(rect(), m_frame);
}

bool PictureWindow::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
        // The picture window's input drains to the video window.
        if (isWindow()) {
            QCoreApplication::sendEvent(m_owner, event);
            return true;
        }
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

void PictureWindow::closeEvent(QCloseEvent* event) {
    QWidget* main = m_owner->window();
    // A child, or the main window is gone already (the program is ending): a plain close.
    if (!isWindow() || !main->isVisible()) {
        QWidget::closeEvent(event);
        return;
    }
    // Full screen the picture is still part of the main window: a request to close it is a
    // request to close that window, whose close handler decides. Queued, because closing it
    // takes this native window down while it is still delivering the request.
    event->ignore();
    QMetaObject::invokeMethod(
        main, [main] { main->close(); }, Qt::QueuedConnection);
}

void PictureWindow::dock() {
    // The native window goes first: re-parented while it has the focus, it would hand the
    // focus to the main window behind the application's back, and activating that window
    // would then change nothing.
    destroy();
    setParent(m_owner);
    setFocusPolicy(Qt::NoFocus);
}

TVideoWindow::TVideoWindow(QWidget* parent) : QWidget(parent), m_picture(new PictureWindow(this)) {
    setAutoFillBackground(true);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
    m_picture->setGeometry(rect());
}

TVideoWindow::~TVideoWindow() {
    if (m_graph)
        m_graph->unbind(this);
    // In full screen the picture window is a top-level window without a parent.
    if (m_picture && m_picture->parent() != this)
        delete m_picture;
}

void TVideoWindow::setFilterGraph(media::TFilterGraph* graph) {
    if (m_graph) {
        m_graph->unbind(this);
        disconnect(m_graph, nullptr, this, nullptr);
    }
    m_graph = graph;
    if (m_graph) {
        m_graph->bind(this);
        connect(m_graph, &media::VideoOutput::frameReady, this, &TVideoWindow::showNewestFrame);
    }
}

void TVideoWindow::showNewestFrame() {
    if (m_graph)
        m_picture->setFrame(m_graph->currentFrame());
}

void TVideoWindow::SetFullScreen(bool on) {
    if (on == m_fullScreen)
        return;
    if (!m_graph || !m_graph->active()) {
        // No renderer, no picture window to place: the next film's play applies the state.
        m_fullScreen = on;
        return;
    }
    if (!m_graph->hasVideo())
        throw media::EngineError::noVideo();
    m_fullScreen = on;
    placePicture();
}

void TVideoWindow::placePicture() {
    if (m_fullScreen)
        coverScreen();
    else
        dockPicture();
    m_picture->setWindowTitle(objectName());
}

// Every step is skipped when it already holds: applying the state again at each play must
// not unmap, re-parent or map the window (the screen would flicker).
void TVideoWindow::coverScreen() {
    if (!m_picture->isWindow()) {
        m_returnFocus = window()->focusWidget();
        m_picture->setParent(nullptr, Qt::Window | Qt::FramelessWindowHint);
        m_picture->setFocusPolicy(Qt::StrongFocus);
    }
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    if (m_picture->geometry() != screen)
        m_picture->setGeometry(screen);
    if (m_picture->isHidden()) {
        m_picture->show();
        m_picture->activateWindow();
        m_picture->setFocus();
    }
}

void TVideoWindow::dockPicture() {
    const bool wasWindow = m_picture->isWindow();
    if (wasWindow)
        m_picture->dock();
    if (m_picture->geometry() != rect())
        m_picture->setGeometry(rect());
    if (m_picture->isHidden())
        m_picture->show();
    if (!wasWindow)
        return;
    // The keyboard goes back to our window, to the control that had it: without a window
    // manager nobody else would give it back, and the keys would reach no window at all.
    QWidget* main = window();
    if (!main->isVisible())
        return;
    main->activateWindow();
    if (m_returnFocus && m_returnFocus->window() == main)
        m_returnFocus->setFocus(Qt::ActiveWindowFocusReason);
    m_returnFocus = nullptr;
}

void TVideoWindow::graphEvent(media::GraphEvent event) {
    switch (event) {
    case media::GraphEvent::Run:
        // The play-time preparation is refused while no video stream is connected.
        if (m_graph && !m_graph->hasVideo())
            throw media::EngineError::noVideo();
        placePicture();
        break;
    case media::GraphEvent::Deactivate:
        // The picture window goes with the renderer; FullScreen keeps its value, and the next
        // film's play applies it again.
        dockPicture();
        m_picture->setFrame(QImage());
        break;
    case media::GraphEvent::Activate:
        m_picture->setFrame(QImage());
        break;
    case media::GraphEvent::Pause:
    case media::GraphEvent::Stop:
        break;
    }
}

void TVideoWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Full screen the picture stays where it is; without a graph it lies here even then.
    if (!m_picture->isWindow())
        m_picture->setGeometry(rect());
}

} // namespace controls
