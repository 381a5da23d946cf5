#pragma once

#include <QToolButton>
#include <QWidget>

namespace kit {

class TToolbar97;

// The dock: a strip that holds toolbars, which can be dragged along it but never off it.
class TDock97 : public QWidget {
    Q_OBJECT
public:
    explicit TDock97(QWidget* parent = nullptr);
};

// A toolbar docked in one dock (it can neither float nor change docks). Items are placed at
// x positions given within the toolbar's item area (Client()); the drag handle sits before it.
class TToolbar97 : public QWidget {
    Q_OBJECT
public:
    explicit TToolbar97(TDock97* dock);
    QWidget* Client() const { return m_client; }
    int DockPos() const;
    void SetDockPos(int x); // moves the toolbar along its dock, kept inside it
    // Lays the toolbar out to fit its items (call after adding them).
    void FitToItems();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override; // follows the dock's width
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void place();

    TDock97* m_dock;
    QWidget* m_client;
    int m_dragOffset = -1;
    int m_wantedPos = 0; // where the user put it; shown clamped while the dock is narrower
};

// A flat button with a one- or two-image glyph, never taking the focus.
class TToolbarButton97 : public QToolButton {
    Q_OBJECT
public:
    TToolbarButton97(TToolbar97* toolbar, int x);
    // numGlyphs 2: left half enabled look, right half disabled look;
    // numGlyphs 1: the disabled look is derived from it.
    void SetGlyph(const QImage& glyph, int numGlyphs);
};

class TToolbarSep97 : public QWidget {
    Q_OBJECT
public:
    TToolbarSep97(TToolbar97* toolbar, int x);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace kit
