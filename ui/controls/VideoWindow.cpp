#include "VideoWindow.h"

#include "EngineError.h"
#include "FilterGraph.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>

namespace controls {

PictureWindow::PictureWindow(TVideoWindow* owner) : QWidget(owner), m_owner(owner) {
    setObjectName(QStringLiteral("PictureWindow"));
    setFocusPolicy(Qt::NoFocus);
    // We paint every pixel ourselves.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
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
    // proportions.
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
        connect(m_graph, &media::TFilterGraph::frameReady, this, &TVideoWindow::showNewestFrame);
    }
}

void TVideoWindow::showNewestFrame() {
    if (m_graph)
        m_picture->setFrame(m_graph->currentFrame());
}

void TVideoWindow::SetFullScreen(bool on) {
    if (on == m_fullScreen)
        return;
    if (m_graph && m_graph->active() && !m_graph->hasVideo())
        throw media::EngineError::noVideo();
    m_fullScreen = on;
    placePicture();
}

void TVideoWindow::placePicture() {
    if (m_fullScreen) {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        m_picture->setParent(nullptr, Qt::Window | Qt::FramelessWindowHint);
        m_picture->setGeometry(screen);
        m_picture->setFocusPolicy(Qt::StrongFocus);
        m_picture->show();
        m_picture->activateWindow();
        m_picture->setFocus();
    } else {
        if (m_picture->parent() != this) {
            m_picture->setParent(this);
            m_picture->setFocusPolicy(Qt::NoFocus);
        }
        m_picture->setGeometry(rect());
        m_picture->show();
    }
    m_picture->setWindowTitle(objectName());
}

void TVideoWindow::graphEvent(media::GraphEvent event) {
    switch (event) {
    case media::GraphEvent::Run:
        // The play-time preparation is refused while no video stream is connected.
        if (m_graph && !m_graph->hasVideo())
            throw media::EngineError::noVideo();
        placePicture();
        break;
    case media::GraphEvent::Activate:
    case media::GraphEvent::Deactivate:
        m_picture->setFrame(QImage());
        break;
    case media::GraphEvent::Pause:
    case media::GraphEvent::Stop:
        break;
    }
}

void TVideoWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (!m_fullScreen)
        m_picture->setGeometry(rect());
}

} // namespace controls
