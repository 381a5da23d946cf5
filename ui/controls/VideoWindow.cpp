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

namespace {
// Longer than any frame interval of a playing film, short against a user reaching for Save.
constexpr int kStillSetUpDelayMs = 250;
// While the film plays, a picture that stands still this many delays has reached the end: a
// shorter gap is the decoder catching up (at 4K, as playing starts), when the still's first
// conversion and fresh memory (33 MB at 4K) would take its time and lose frames.
constexpr int kStillWaitsWhilePlaying = 4;
} // namespace

PictureWindow::PictureWindow(TVideoWindow* owner)
    : QWidget(owner), m_owner(owner), m_surface(makePictureSurface()),
      m_readout(new PositionReadout(this, m_surface->paintsOnScreen())) {
    setObjectName(QStringLiteral("PictureWindow"));
    setFocusPolicy(Qt::NoFocus);
    // The still is made only when saved. Made once ahead, its conversion is set up and its
    // memory taken, so a save pays only for converting its frame.
    m_stillSetUp.setSingleShot(true);
    m_stillSetUp.setInterval(kStillSetUpDelayMs);
    connect(&m_stillSetUp, &QTimer::timeout, this, [this] {
        if (const media::VideoOutput* output = m_owner->output(); output != nullptr && m_showing) {
            if (output->playsOn() && ++m_stillWaits < kStillWaitsWhilePlaying) {
                m_stillSetUp.start();
                return;
            }
            m_stillReady = true;
            (void)output->currentFrame();
        }
    });
    // We paint every pixel ourselves.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    // Full screen it is a window of its own, but only the main window keeps the program alive.
    setAttribute(Qt::WA_QuitOnClose, false);
    if (m_surface->paintsOnScreen()) {
        // A native window of its own, which the X server paints from our memory; the windows
        // around it stay in Qt's backing store.
        setAttribute(Qt::WA_DontCreateNativeAncestors);
        setAttribute(Qt::WA_NativeWindow);
        setAttribute(Qt::WA_PaintOnScreen);
    }
}

PictureWindow::~PictureWindow() = default;

void PictureWindow::showNewestFrame() {
    m_frameWaiting = true;
    update();
}

void PictureWindow::clearFrame() {
    m_frameWaiting = false;
    m_showing = false;
    m_stillReady = false;
    m_stillSetUp.stop();
    update();
}

void PictureWindow::fillBlack() {
    // Painted on screen, the window is filled by the server now, though it has not exposed it
    // yet: a window made larger for a film is then filled while the film still loads, rather
    // than as its first frame comes.
    if (m_surface->paintsOnScreen() && !m_showing && isVisible())
        m_surface->paint(*this, false);
}

void PictureWindow::prepareFor(QSize size) {
    if (m_owner->output() != nullptr && !size.isEmpty()) {
        (void)m_surface->memory(size * devicePixelRatio());
        m_showing = false; // that memory holds no picture yet
    }
}

QImage PictureWindow::picture() const {
    return m_showing ? m_surface->picture() : QImage();
}

QPaintEngine* PictureWindow::paintEngine() const {
    // Painted on screen, the window has no painter: Qt then leaves its pixels to us.
    return m_surface->paintsOnScreen() ? nullptr : QWidget::paintEngine();
}

void PictureWindow::paintEvent(QPaintEvent*) {
    // Stretched to the whole window: the zoom sizes the area, the user may give it other
    // proportions. The engine scales as it converts (a whole multiple of the frame repeats
    // each pixel exactly, any other size is filtered). A new frame, or the one shown at another
    // size, is converted; anything else (an expose) shows the memory again as it is.
    const qreal ratio = devicePixelRatio();
    const QSize size(qRound(width() * ratio), qRound(height() * ratio));
    if (m_frameWaiting || (m_showing && size != m_shownSize)) {
        const media::VideoOutput* output = m_owner->output();
        const media::PictureMemory memory =
            output != nullptr ? m_surface->memory(size) : media::PictureMemory{};
        m_showing = memory.bits != nullptr && output->convertCurrentFrameInto(memory);
        m_shownSize = size;
        m_frameWaiting = false;
        qCDebug(lcPicture) << "converted at" << size << "shown" << m_showing;
    }
    m_surface->paint(*this, m_showing);
    if (m_showing && !m_stillReady) {
        // Restarted by every new frame, so it fires once the picture stands still (paused,
        // stepped, ended), when a save is likely: never while a film plays on, where the
        // still's memory (8 MB at 1080p) would only be held, and a 4K still's first
        // conversion would take the decoder's time as playing starts.
        m_stillWaits = 0;
        m_stillSetUp.start();
    }
}

bool PictureWindow::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::Resize:
        if (!m_readout->isHidden())
            m_readout->refit();
        break;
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
    m_picture->hide(); // until the first film plays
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
        // A pause that keeps the frame on screen brings no new frame: its landing does.
        connect(m_graph, &media::TFilterGraph::transportIdle, this, &TVideoWindow::showWhereItIs);
        connect(m_graph, &media::TFilterGraph::frameNumbersKnown, this,
                &TVideoWindow::showWhereItIs);
    }
}

void TVideoWindow::showNewestFrame() {
    if (!m_graph)
        return;
    // A film's first frame ends the hint, also where it comes without a play (a bare preroll).
    // A frame still queued from a film that is gone is no reason.
    if (m_picture->isHidden() && m_graph->hasVideo())
        placePicture();
    m_picture->showNewestFrame();
    showWhereItIs();
}

// Only while the picture stands still: a number running with the film is no help, and the
// readout would cost a repaint a frame.
void TVideoWindow::showWhereItIs() {
    const bool still = m_graph && m_graph->active() && m_graph->state() != media::Running;
    m_picture->readout()->showFrame(still ? m_graph->shownFrame() : std::nullopt);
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
    if (m_picture->geometry() != pictureArea())
        m_picture->setGeometry(pictureArea());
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
        m_picture->readout()->showFrame(std::nullopt);
        break;
    case media::GraphEvent::Deactivate:
        // The picture window goes with the renderer; FullScreen keeps its value, and the next
        // film's play applies it again.
        dockPicture();
        m_picture->clearFrame();
        m_picture->readout()->showFrame(std::nullopt);
        m_picture->hide(); // the hint shows until the next film plays
        break;
    case media::GraphEvent::Activate:
        m_picture->clearFrame();
        m_picture->readout()->showFrame(std::nullopt);
        m_picture->hide();
        break;
    case media::GraphEvent::Pause:
    case media::GraphEvent::Stop:
        break;
    }
}

void TVideoWindow::AwaitPicture(bool coming) {
    // Black from its own native window, painted by the server: the video area then never
    // goes through Qt's backing store, which would take the picture's size in our memory.
    if (coming) {
        placePicture();
        m_picture->fillBlack();
    } else
        m_picture->hide();
}

void TVideoWindow::SetPictureArea(const QRect& area) {
    m_pictureArea = area;
    // Full screen the picture stays where it is.
    if (!m_picture->isWindow() && m_picture->geometry() != pictureArea())
        m_picture->setGeometry(pictureArea());
}

QRect TVideoWindow::pictureArea() const {
    return m_pictureArea.isNull() ? rect() : m_pictureArea;
}

void TVideoWindow::SetHint(const QString& hint) {
    m_hint = hint;
    update();
}

void TVideoWindow::paintEvent(QPaintEvent*) {
    // Only while no film shows, docked or full screen: the picture window is hidden then.
    if (m_hint.isEmpty() || !m_picture->isHidden())
        return;
    QPainter painter(this);
    painter.setPen(QColor(192, 192, 192));
    painter.drawText(rect().adjusted(8, 0, -8, 0), Qt::AlignCenter | Qt::TextWordWrap, m_hint);
}

void TVideoWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Full screen the picture stays where it is; without a graph it lies here even then.
    if (!m_picture->isWindow())
        m_picture->setGeometry(pictureArea());
}

} // namespace controls
