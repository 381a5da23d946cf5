#pragma once

#include "FilterGraph.h"

#include <QString>
#include <QWidget>

#include <cstdint>

namespace controls {

// Where the shown frame is, drawn in a corner of the picture while it stands still: its number
// from the film's first picture and its start, "1234 · 0:01:23.440" ("≈ 1234" where the number
// is an estimate). A child of the picture window, a native one where the picture is painted on
// screen, so that picture never covers it; the still is taken from the engine, so it never holds
// the readout.
class PositionReadout : public QWidget {
    Q_OBJECT
public:
    PositionReadout(QWidget* picture, bool native);

    static QString text(const media::TFilterGraph::ShownFrame& shown);
    // Shows where `shown` is, or hides the readout without one; sized to the picture's height.
    void showFrame(const std::optional<media::TFilterGraph::ShownFrame>& shown);
    QString shownText() const { return m_text; }

    // Sized again to the picture's height.
    void refit();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
};

} // namespace controls
