#include "Toolbar97.h"

#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QtWidgets/qdrawutil.h>

#include <algorithm>

namespace kit {

namespace {

constexpr int kBorder = 2;      // raised edge around the docked toolbar
constexpr int kHandleWidth = 9; // the grip: two raised bars
constexpr int kButtonWidth = 23;
constexpr int kButtonHeight = 22;
constexpr int kSeparatorWidth = 6;
constexpr int kGlyphSize = 16;

// The classic derived disabled look: every drawn pixel that is not near-white becomes an
// etched dot, a white highlight below right and grey on top.
QImage embossed(const QImage& glyph) {
    const QImage source = glyph.convertToFormat(QImage::Format_ARGB32);
    QImage mask(source.size(), QImage::Format_ARGB32);
    mask.fill(Qt::transparent);
    for (int y = 0; y < source.height(); ++y) {
        for (int x = 0; x < source.width(); ++x) {
            const QRgb px = source.pixel(x, y);
            if (qAlpha(px) >= 128 && qGray(px) < 192)
                mask.setPixel(x, y, qRgb(0, 0, 0));
        }
    }
    auto tinted = [&mask](const QColor& colour) {
        QImage out = mask;
        QPainter p(&out);
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(out.rect(), colour);
        return out;
    };
    QImage result(source.size(), QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    QPainter p(&result);
    p.drawImage(1, 1, tinted(Qt::white));
    p.drawImage(0, 0, tinted(QColor(128, 128, 128)));
    return result;
}

} // namespace

TDock97::TDock97(QWidget* parent) : QWidget(parent) {
    setAutoFillBackground(true);
}

TToolbar97::TToolbar97(TDock97* dock) : QWidget(dock), m_dock(dock), m_client(new QWidget(this)) {
    m_client->move(kBorder + kHandleWidth, kBorder);
    // Follow the dock's width so the toolbar never sticks out of it.
    dock->installEventFilter(this);
    FitToItems();
}

bool TToolbar97::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_dock && event->type() == QEvent::Resize)
        place();
    return QWidget::eventFilter(watched, event);
}

int TToolbar97::DockPos() const {
    return x();
}

void TToolbar97::SetDockPos(int x) {
    m_wantedPos = std::max(0, x);
    place();
}

void TToolbar97::place() {
    const int room = std::max(0, m_dock->width() - width());
    move(std::min(m_wantedPos, room), 0);
}

void TToolbar97::FitToItems() {
    QRect items(0, 0, 0, kButtonHeight);
    for (const QWidget* child : m_client->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        items |= child->geometry();
    m_client->resize(items.right() + 1, kButtonHeight);
    resize(m_client->x() + m_client->width() + kBorder, kButtonHeight + 2 * kBorder);
    place();
}

void TToolbar97::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QPalette& pal = palette();
    qDrawShadePanel(&p, rect(), pal, false, 1);
    // The grip: two raised bars along the left edge.
    for (int bar = 0; bar < 2; ++bar) {
        const QRect grip(kBorder + 1 + bar * 3, kBorder + 1, 3, height() - 2 * kBorder - 2);
        qDrawShadePanel(&p, grip, pal, false, 1);
    }
}

void TToolbar97::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_dragOffset = event->position().toPoint().x();
    event->accept();
}

void TToolbar97::mouseMoveEvent(QMouseEvent* event) {
    if (m_dragOffset < 0 || !(event->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    // Only along the dock: the vertical part of the drag is ignored, so the toolbar can neither
    // leave its dock nor float.
    const int pointerInDock = mapToParent(event->position().toPoint()).x();
    SetDockPos(pointerInDock - m_dragOffset);
    // What the user sees is where it stays, also when the dock grows later.
    m_wantedPos = DockPos();
    event->accept();
}

void TToolbar97::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        m_dragOffset = -1;
    QWidget::mouseReleaseEvent(event);
}

TToolbarButton97::TToolbarButton97(TToolbar97* toolbar, int x) : QToolButton(toolbar->Client()) {
    setAutoRaise(true);
    setFocusPolicy(Qt::NoFocus);
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    setIconSize(QSize(kGlyphSize, kGlyphSize));
    setGeometry(std::max(0, x), 0, kButtonWidth, kButtonHeight);
    toolbar->FitToItems();
}

void TToolbarButton97::SetGlyph(const QImage& glyph, int numGlyphs) {
    QImage enabledLook = glyph;
    QImage disabledLook;
    if (numGlyphs >= 2) {
        const int width = glyph.width() / numGlyphs;
        enabledLook = glyph.copy(0, 0, width, glyph.height());
        disabledLook = glyph.copy(width, 0, width, glyph.height());
    } else {
        disabledLook = embossed(glyph);
    }
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(enabledLook), QIcon::Normal);
    icon.addPixmap(QPixmap::fromImage(disabledLook), QIcon::Disabled);
    setIcon(icon);
}

TToolbarSep97::TToolbarSep97(TToolbar97* toolbar, int x) : QWidget(toolbar->Client()) {
    setGeometry(std::max(0, x), 0, kSeparatorWidth, kButtonHeight);
    toolbar->FitToItems();
}

void TToolbarSep97::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int mid = width() / 2 - 1;
    // Etched: a dark line with a light one beside it.
    p.setPen(palette().color(QPalette::Dark));
    p.drawLine(mid, 1, mid, height() - 2);
    p.setPen(palette().color(QPalette::Light));
    p.drawLine(mid + 1, 1, mid + 1, height() - 2);
}

} // namespace kit
