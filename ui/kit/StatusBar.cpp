/*
 * Keeps the panels as a list of widths and texts and paints each as a sunken box. PanelRect()
 * works out a panel's place afresh from the stored widths, and both painting and the partial
 * repaint after a text change rely on it, so a resize only has to move the grip.
 */
#include "StatusBar.h"

#include <QPainter>
#include <QSizeGrip>
#include <QStyle>
#include <QStyleOption>
#include <qdrawutil.h>

namespace kit {

namespace {
constexpr int kGripSize = 16;
constexpr int kPanelGap = 2;
} // namespace

TStatusBar::TStatusBar(QWidget* parent) : QWidget(parent), m_grip(new QSizeGrip(this)) {
    m_grip->resize(kGripSize, kGripSize);
}

void TStatusBar::AddPanel(int width, const QString& text) {
    m_panels.push_back({width, text});
    update();
}

QString TStatusBar::PanelText(int index) const {
    // A negative index turns into a huge size_t, so at() throws std::out_of_range for it too.
    return m_panels.at(static_cast<std::size_t>(index)).text;
}

void TStatusBar::SetPanelText(int index, const QString& text) {
    auto& panel = m_panels.at(static_cast<std::size_t>(index));
    if (panel.text != text) {
        panel.text = text;
        update(PanelRect(index));
    }
}

QRect TStatusBar::PanelRect(int index) const {
    int left = 0;
    for (int i = 0; i < index; ++i)
        left += m_panels[static_cast<std::size_t>(i)].width;
    const bool last = index == PanelCount() - 1;
    // The last panel ignores its stored width: with widths 100, 50 and 80 in a bar 300 wide, it
    // starts at 150 and gets 150. Zero is the floor once earlier panels fill the bar.
    const int width = last ? std::max(0, this->width() - left)
                           : m_panels.at(static_cast<std::size_t>(index)).width;
    return QRect(left, kPanelGap, width, std::max(0, height() - kPanelGap));
}

void TStatusBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    for (int i = 0; i < PanelCount(); ++i) {
        // The gap between panels belongs to the panel on its left.
        const QRect panel = PanelRect(i).adjusted(0, 0, i == PanelCount() - 1 ? 0 : -kPanelGap, 0);
        qDrawShadePanel(&painter, panel, palette(), true, 1);
        const QRect text = panel.adjusted(3, 1, -3, -1);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         fontMetrics().elidedText(m_panels[static_cast<std::size_t>(i)].text,
                                                  Qt::ElideNone, text.width()));
    }
}

void TStatusBar::resizeEvent(QResizeEvent*) {
    m_grip->move(width() - m_grip->width(), height() - m_grip->height());
}

} // namespace kit
