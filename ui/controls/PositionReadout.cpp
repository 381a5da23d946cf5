/*
 * Formats a frame's number and start time and paints them as a small label at the picture's lower
 * left. showFrame stores the text, refit sizes the label from that text and the parent's height,
 * and paintEvent draws what was stored. A frame whose text is already on show costs no layout or
 * repaint.
 */
#include "PositionReadout.h"

#include <QPainter>

#include <algorithm>

namespace controls {

namespace {

// The text's height against the picture's: readable at 240 lines, unobtrusive at 2160.
constexpr int kLinesPerText = 24;
// Takes over below 240 lines; a picture of 1080 lines gets 45 pixels.
constexpr int kSmallestText = 10;

} // namespace

PositionReadout::PositionReadout(QWidget* picture, bool native) : QWidget(picture) {
    setObjectName(QStringLiteral("PositionReadout"));
    // Its own X window: the picture painted through shared memory is clipped around it.
    if (native) {
        setAttribute(Qt::WA_NativeWindow);
    }
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    hide();
}

QString PositionReadout::text(const media::TFilterGraph::ShownFrame& shown) {
    // Cut to whole milliseconds, not rounded: 83,440,999,999 ns gives 83,440 ms and reads
    // 0:01:23.440.
    const std::int64_t ms = shown.startNs / 1'000'000;
    const QString time = QString::asprintf(
        "%lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3'600'000),
        static_cast<long long>(ms / 60'000 % 60), static_cast<long long>(ms / 1000 % 60),
        static_cast<long long>(ms % 1000));
    const QString number = QString::number(shown.number);
    return (shown.exactNumber ? number : QStringLiteral("≈ ") + number) + QStringLiteral(" · ") +
           time;
}

void PositionReadout::showFrame(const std::optional<media::TFilterGraph::ShownFrame>& shown) {
    if (!shown) {
        hide();
        return;
    }
    const QString next = text(*shown);
    // Hiding keeps the old text, so a hidden readout must be shown again even when the text is the
    // same.
    if (next != m_text || isHidden()) {
        m_text = next;
        // Measures m_text, so it has to follow the assignment.
        refit();
        show();
        raise();
        update();
    }
}

void PositionReadout::refit() {
    const QWidget* picture = parentWidget();
    QFont font = this->font();
    font.setPixelSize(std::max(kSmallestText, picture->height() / kLinesPerText));
    setFont(font);
    const QFontMetrics metrics(font);
    const int margin = metrics.height() / 4;
    const QSize size(metrics.horizontalAdvance(m_text) + 2 * margin, metrics.height() + margin);
    // With a text height of 52 the margin is 13 and the label 65 high; in 1080 lines its top lies
    // at 1002.
    setGeometry(QRect(QPoint(margin, picture->height() - size.height() - margin), size));
}

void PositionReadout::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 255));
    painter.setPen(QColor(230, 230, 230));
    painter.drawText(rect(), Qt::AlignCenter, m_text);
}

} // namespace controls
