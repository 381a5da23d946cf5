#pragma once

// Where a zoom puts the main window and where the picture lies in its video area: pure
// functions of the sizes involved, so they are tested without a window or a screen.

#include <QMargins>
#include <QRect>
#include <QSize>

// What a zoom starts from. Sizes and places in logical pixels, places in screen coordinates.
struct ZoomRequest {
    QSize film;           // the film's native size; empty while no film with a picture is open
    int factor = 1;       // 1, 2 or 3
    QSize bands;          // what the client area holds beside the picture (slider, toolbar, status)
    int minimumWidth = 0; // the client area's least width: the toolbar's
    QMargins frame;       // the window manager's frame around the client area
    QPoint topLeft;       // where the client area lies now
    QRect available;      // the screen's available area; empty when it is not known
};

// The client area's new place and size, and the picture's size within it.
struct ZoomedWindow {
    QRect client;
    QSize picture;
};

// The picture is `factor` times the film where the window, frame included, then fits the
// available area; else the largest size of the film's proportions that lets it fit. The client
// area is the picture plus the bands, never narrower than `minimumWidth`. The window keeps its
// place unless it would stick out of the available area: it is then moved in, so that its
// controls stay on the screen.
ZoomedWindow ZoomWindow(const ZoomRequest& request);

// Where the picture lies in a video area of `area`. It fills the area, stretched to any
// proportions the user gives the window; but while the area is no wider than `minimumWidth`,
// the width a zoom gives a film narrower than the toolbar, it keeps the film's proportions,
// centred. Filled, too, while no film is known.
QRect PictureRect(QSize area, QSize film, int minimumWidth);
