#pragma once

#include <QString>
#include <QWidget>

#include <vector>

class QSizeGrip;

namespace kit {

// A status bar that always shows its panels: fixed widths left to right, the last one
// reaching the right end, each with a lowered bevel and left-aligned text; a size grip at
// the right end.
class TStatusBar : public QWidget {
    Q_OBJECT
public:
    explicit TStatusBar(QWidget* parent = nullptr);

    void AddPanel(int width, const QString& text = {});
    int PanelCount() const { return static_cast<int>(m_panels.size()); }
    QString PanelText(int index) const;
    void SetPanelText(int index, const QString& text);
    // The panel's rectangle in the bar's coordinates.
    QRect PanelRect(int index) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Panel {
        int width;
        QString text;
    };
    std::vector<Panel> m_panels;
    QSizeGrip* m_grip;
};

} // namespace kit
