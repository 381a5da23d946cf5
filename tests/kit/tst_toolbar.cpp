/*
 * Tests the toolbar kit in two layers: first the glyph images as bare pixels, then a window
 * holding a line edit, two docks and a toolbar full of buttons. Shared helpers cut one 16x16 image
 * out of a glyph and collect its colours, so looks are compared pixel by pixel. The widget tests
 * build a fresh fixture from one table of positions, and the fixture's item list runs parallel to
 * that table. Tests of layout, focus, clicks and dragging must show the window and wait until it
 * is active before they touch it; the icon test works on hidden widgets.
 */
#include "Glyphs.h"
#include "Toolbar97.h"

#include "KitTest.h"

#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <set>

using kit::Glyph;

namespace {

// qRgb() sets alpha to 255, so these entries compare directly with the opaque pixels collected
// from a glyph.
const QList<QRgb> kPalette16 = {
    qRgb(0, 0, 0),       qRgb(128, 0, 0),   qRgb(0, 128, 0),   qRgb(128, 128, 0),
    qRgb(0, 0, 128),     qRgb(128, 0, 128), qRgb(0, 128, 128), qRgb(192, 192, 192),
    qRgb(128, 128, 128), qRgb(255, 0, 0),   qRgb(0, 255, 0),   qRgb(255, 255, 0),
    qRgb(0, 0, 255),     qRgb(255, 0, 255), qRgb(0, 255, 255), qRgb(255, 255, 255)};

// Image 1 covers x 16 to 31 of the glyph. The conversion matters for the comparisons: two QImages
// of different formats are unequal even when they look alike.
QImage image(const QImage& glyph, int index) {
    return glyph.copy(16 * index, 0, 16, 16).convertToFormat(QImage::Format_ARGB32);
}

// The colours of the opaque pixels; a glyph has no half-transparent ones.
std::set<QRgb> opaqueColours(const QImage& img, bool* onlyOpaqueOrClear) {
    // A set keeps each colour once, so its size is the number of different colours. Clear pixels
    // add nothing, and a partly transparent one lowers the flag without entering the set.
    std::set<QRgb> colours;
    *onlyOpaqueOrClear = true;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            const QRgb px = img.pixel(x, y);
            if (qAlpha(px) == 255)
                colours.insert(px);
            else if (qAlpha(px) != 0)
                *onlyOpaqueOrClear = false;
        }
    }
    return colours;
}

// Drops the colours, so a black and a grey drawing of the same shape compare equal.
QImage alphaMask(const QImage& img) {
    return img.convertToFormat(QImage::Format_Alpha8);
}

// The main window's toolbar: x within the toolbar, and the glyph (none for a separator).
struct Item {
    int x;
    std::optional<Glyph> glyph;
};
// Each x is the sum of the widths before it, 23 for a button and 6 for a separator: the separator
// at 161 puts Open at 167, and Help ends at 242. Inserting an entry shifts every x after it.
const Item kItems[] = {{0, Glyph::Play},     {23, Glyph::Pause},  {46, Glyph::Stop},
                       {69, Glyph::GoStart}, {92, Glyph::GoBack}, {115, Glyph::GoForward},
                       {138, Glyph::GoEnd},  {161, std::nullopt}, {167, Glyph::Open},
                       {190, Glyph::Save},   {213, std::nullopt}, {219, Glyph::Help}};

struct Strip {
    // Must stay ahead of the pointers below, whose initialisers use its address. As the parent it
    // also deletes its child widgets.
    QWidget window;
    QLineEdit* edit = new QLineEdit(&window);
    kit::TDock97* dock = new kit::TDock97(&window);
    kit::TDock97* otherDock = new kit::TDock97(&window);
    kit::TToolbar97* toolbar = new kit::TToolbar97(dock);
    // Holds one entry per entry of kItems, separators included, so an index means the same in
    // both. The list does not own the widgets.
    QList<QWidget*> items;

    Strip() {
        // Room around the docks, so a drag can go past their ends inside the window.
        window.resize(600, 120);
        edit->setGeometry(0, 0, 600, 30);
        dock->setGeometry(100, 40, 400, 26);
        otherDock->setGeometry(100, 80, 400, 26);
        for (const Item& item : kItems) {
            if (item.glyph) {
                auto* button = new kit::TToolbarButton97(toolbar, item.x);
                button->SetGlyph(kit::MakeGlyph(*item.glyph), kit::GlyphImageCount(*item.glyph));
                items << button;
            } else {
                items << new kit::TToolbarSep97(toolbar, item.x);
            }
        }
        toolbar->FitToItems();
    }
    // A widget has the focus only while its window is active, hence the activation. The wait
    // returns false on a timeout, so callers check the result.
    bool show() {
        window.show();
        window.activateWindow();
        return QTest::qWaitForWindowActive(&window);
    }
    // The index counts separators too. The cast gives null for an item that is not a button, so
    // pass the index of an entry with a glyph, such as 0 for Play.
    kit::TToolbarButton97* button(int index) {
        return qobject_cast<kit::TToolbarButton97*>(items[index]);
    }
    // A point on the drag handle, in window coordinates.
    QPoint handle() const { return toolbar->mapTo(&window, QPoint(4, toolbar->height() / 2)); }
};

} // namespace

// Tests that need widgets create their own Strip, so a drag or a disabled button in one cannot
// affect the next.
class TestToolbar : public QObject {
    Q_OBJECT

private slots:
    void init() { kittest::failOnWarnings(); }

    void glyphs_data() {
        QTest::addColumn<Glyph>("glyph");
        QTest::addColumn<int>("images");
        QTest::addRow("Play") << Glyph::Play << 2;
        QTest::addRow("Pause") << Glyph::Pause << 2;
        QTest::addRow("Stop") << Glyph::Stop << 2;
        QTest::addRow("GoStart") << Glyph::GoStart << 2;
        QTest::addRow("GoBack") << Glyph::GoBack << 2;
        QTest::addRow("GoForward") << Glyph::GoForward << 2;
        QTest::addRow("GoEnd") << Glyph::GoEnd << 2;
        QTest::addRow("Open") << Glyph::Open << 1;
        QTest::addRow("Save") << Glyph::Save << 1;
        QTest::addRow("Help") << Glyph::Help << 1;
    }
    void glyphs() {
        QFETCH(Glyph, glyph);
        QFETCH(int, images);
        const QImage g = kit::MakeGlyph(glyph);
        QCOMPARE(kit::GlyphImageCount(glyph), images);
        QCOMPARE(g.size(), QSize(16 * images, 16));
        QVERIFY(g.hasAlphaChannel());

        for (int i = 0; i < images; ++i) {
            const QImage img = image(g, i);
            for (const QPoint corner : {QPoint(0, 0), QPoint(15, 0), QPoint(0, 15), QPoint(15, 15)})
                QCOMPARE(qAlpha(img.pixel(corner)), 0);
        }

        bool crisp = false;
        const std::set<QRgb> enabled = opaqueColours(image(g, 0), &crisp);
        QVERIFY2(crisp, "half-transparent pixels: the glyph was drawn antialiased");
        // The first image is already known to be crisp, so equal alpha masks prove the same for
        // the second.
        if (images == 2) {
            const std::set<QRgb> disabled = opaqueColours(image(g, 1), &crisp);
            QCOMPARE(enabled, std::set<QRgb>{qRgb(0, 0, 0)});
            QCOMPARE(disabled, std::set<QRgb>{qRgb(128, 128, 128)});
            // The same symbol in both looks.
            QCOMPARE(alphaMask(image(g, 0)), alphaMask(image(g, 1)));
        } else {
            QVERIFY(enabled.size() >= 3);
            for (QRgb colour : enabled)
                QVERIFY2(kPalette16.contains(colour),
                         qPrintable(QColor(colour).name() + " is not in the 16-colour palette"));
        }
    }

    // Guards against two buttons showing the same picture.
    void glyphsAreDistinct() {
        QList<QImage> seen;
        // Walks the enum by value, so a glyph added between Play and Help is covered by itself,
        // while one added after Help needs a new end for the loop.
        for (int g = int(Glyph::Play); g <= int(Glyph::Help); ++g) {
            const QImage img = image(kit::MakeGlyph(Glyph(g)), 0);
            QVERIFY2(!seen.contains(img), qPrintable(QString::number(g)));
            seen << img;
        }
    }

    void buttonShowsBothLooks_data() {
        QTest::addColumn<Glyph>("glyph");
        QTest::addRow("two images") << Glyph::GoEnd;
        QTest::addRow("one image, derived disabled look") << Glyph::Save;
    }
    void buttonShowsBothLooks() {
        QFETCH(Glyph, glyph);
        Strip s;
        // Declared after s so that it is destroyed before the toolbar it was given to: a parent
        // that went first would delete a child living on the stack.
        kit::TToolbarButton97 button(s.toolbar, 0);
        const QImage g = kit::MakeGlyph(glyph);
        button.SetGlyph(g, kit::GlyphImageCount(glyph));
        const auto look = [&](QIcon::Mode mode) {
            // The fixed pixel ratio of 1.0 keeps the pixmap at 16x16 on a scaled screen too, so it
            // can be compared with the glyph itself.
            return button.icon()
                .pixmap(QSize(16, 16), 1.0, mode)
                .toImage()
                .convertToFormat(QImage::Format_ARGB32);
        };
        QCOMPARE(look(QIcon::Normal), image(g, 0));
        const QImage disabled = look(QIcon::Disabled);
        QCOMPARE(disabled.size(), QSize(16, 16));
        QVERIFY(disabled != look(QIcon::Normal));
        if (kit::GlyphImageCount(glyph) == 2) {
            QCOMPARE(disabled, image(g, 1));
        } else {
            bool crisp = false;
            const std::set<QRgb> colours = opaqueColours(disabled, &crisp);
            QVERIFY(!colours.empty());
            for (QRgb colour : colours)
                QCOMPARE(qRed(colour), qBlue(colour)); // greys only, no colour left
        }
        QVERIFY(button.toolTip().isEmpty());
        QVERIFY(button.text().isEmpty());
        QCOMPARE(button.size(), QSize(23, 22));
    }

    void itemsSitAtTheirXInsideTheClient() {
        Strip s;
        QVERIFY(s.show());
        // geometry() is relative to an item's parent, so checking it against this rect works
        // because the items are children of the client, not of the toolbar.
        const QRect client = s.toolbar->Client()->rect();
        for (qsizetype i = 0; i < s.items.size(); ++i) {
            const QRect r = s.items[i]->geometry();
            QCOMPARE(r.x(), kItems[i].x);
            QCOMPARE(r.size(), kItems[i].glyph ? QSize(23, 22) : QSize(6, 22));
            QVERIFY2(client.contains(r), qPrintable(QString::number(i)));
        }
        QVERIFY(s.toolbar->rect().contains(s.toolbar->Client()->geometry()));
        // The handle sits before the items.
        QVERIFY(s.toolbar->Client()->x() > 0);
        QCOMPARE(s.toolbar->height(), 26);
        QVERIFY(s.dock->rect().contains(s.toolbar->geometry()));
    }

    void buttonsNeverTakeTheFocus() {
        Strip s;
        QVERIFY(s.show());
        s.edit->setFocus();
        QVERIFY(s.edit->hasFocus());
        QTest::mouseClick(s.button(0), Qt::LeftButton);
        QCOMPARE(QApplication::focusWidget(), s.edit);
        for (QWidget* item : std::as_const(s.items))
            QCOMPARE(item->focusPolicy(), Qt::NoFocus);
    }

    void disabledButtonIgnoresClicks() {
        Strip s;
        QVERIFY(s.show());
        // The second click, on the enabled button, is the control: it shows that the first count
        // of 0 came from the disabling and not from a click that missed.
        QSignalSpy clicked(s.button(0), &QAbstractButton::clicked);
        s.button(0)->setEnabled(false);
        QTest::mouseClick(s.button(0), Qt::LeftButton);
        QCOMPARE(clicked.size(), 0);
        s.button(0)->setEnabled(true);
        QTest::mouseClick(s.button(0), Qt::LeftButton);
        QCOMPARE(clicked.size(), 1);
    }

    void dragStaysInTheDock_data() {
        QTest::addColumn<QPoint>("by");
        QTest::addColumn<int>("pos"); // -1: flush with the dock's right end
        QTest::addRow("along") << QPoint(50, 0) << 50;
        QTest::addRow("beyond the right end") << QPoint(400, 0) << -1;
        QTest::addRow("beyond the left end") << QPoint(-90, 0) << 0;
        QTest::addRow("down onto the other dock") << QPoint(30, 40) << 30;
        QTest::addRow("up off the dock") << QPoint(30, -45) << 30;
    }
    void dragStaysInTheDock() {
        QFETCH(QPoint, by);
        QFETCH(int, pos);
        Strip s;
        QVERIFY(s.show());
        // Through the platform window, so the press finds the toolbar and grabs the mouse as a
        // real one would.
        QWindow* window = s.window.windowHandle();
        // Taken once, before the press: the toolbar moves during the drag, so asking for the
        // handle again would shift the path. With the toolbar at 0 this is (104, 53), and the
        // rows' offsets keep the pointer inside the 600x120 window.
        const QPoint start = s.handle();
        QTest::mousePress(window, Qt::LeftButton, {}, start);
        // In steps, as a hand would move it.
        for (int step = 1; step <= 4; ++step)
            QTest::mouseMove(window, start + by * step / 4);
        QTest::mouseRelease(window, Qt::LeftButton, {}, start + by);

        QCOMPARE(s.toolbar->parentWidget(), s.dock);
        QVERIFY(!s.toolbar->isWindow());
        QCOMPARE(s.toolbar->y(), 0);
        // The right end depends on the toolbar's own width, so -1 is turned into a position here:
        // the dock's 400 less that width.
        QCOMPARE(s.toolbar->DockPos(), pos < 0 ? s.dock->width() - s.toolbar->width() : pos);
        QVERIFY(s.dock->rect().contains(s.toolbar->geometry()));
    }

    void narrowerDockKeepsTheToolbarInside() {
        Strip s;
        QVERIFY(s.show());
        // The requested 120 has to survive both shrinks. With 40 pixels to spare the toolbar
        // reports 40, with none it reports 0 rather than a negative position, and widening brings
        // the 120 back.
        s.toolbar->SetDockPos(120);
        QCOMPARE(s.toolbar->DockPos(), 120);
        s.dock->resize(s.toolbar->width() + 40, 26);
        QCOMPARE(s.toolbar->DockPos(), 40);
        s.dock->resize(100, 26); // narrower than the toolbar itself
        QCOMPARE(s.toolbar->DockPos(), 0);
        // Back to where it was put once there is room again.
        s.dock->resize(400, 26);
        QCOMPARE(s.toolbar->DockPos(), 120);
    }
};

// Widgets need a QApplication, which this macro creates. The moc include belongs here because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestToolbar)
#include "tst_toolbar.moc"
