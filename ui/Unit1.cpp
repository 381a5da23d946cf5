#include "Unit1.h"

#include "FormLogic.h"
#include "WindowFit.h"

#include "ActionList.h"
#include "Application.h"
#include "DSTrackBar.h"
#include "FileDialogs.h"
#include "FilterGraph.h"
#include "Glyphs.h"
#include "SampleGrabber.h"
#include "SnapshotFile.h"
#include "StatusBar.h"
#include "Toolbar97.h"
#include "VideoWindow.h"
#include "help.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocale>
#include <QMimeData>
#include <QResizeEvent>
#include <QScreen>
#include <QStandardPaths>

#include <algorithm>
#include <chrono>

std::int32_t VideoWidth = 0;
std::int32_t VideoHeight = 0;
std::int32_t VideoBitRate = 0;
std::int32_t ReferenceVolume = 0;

TForm1* Form1 = nullptr;

namespace {

constexpr int kClientWidth = 368;
constexpr int kClientHeight = 330;
constexpr int kSliderHeight = 25;
constexpr int kToolbarHeight = 26;
constexpr int kStatusHeight = 19;
// A still waits this long for the moves before it to land: their own bound, and some.
constexpr std::chrono::milliseconds kStillWait{2000};

const QString kPlay = QStringLiteral("Play");
const QString kPause = QStringLiteral("Pause");
const QString kStop = QStringLiteral("Stop");
const QString kDropHint = QStringLiteral("Film hierher ziehen oder mit Strg+O öffnen");

// Shows the hourglass for as long as it lives, also when an error passes through.
class WaitCursor {
public:
    WaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QGuiApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

struct ButtonRow {
    kit::TToolbarButton97* TForm1::*field;
    const char* name;
    int x;
    kit::Glyph glyph;
    bool enabled;
    void (TForm1::*click)(QObject*);
    const char* tip; // the command and its key, as the key table has it
};

// The toolbar, left to right; x is measured within the toolbar.
const ButtonRow kButtons[] = {
    {&TForm1::btnPlay, "btnPlay", 0, kit::Glyph::Play, false, &TForm1::PlayExecute, "Play (Space)"},
    {&TForm1::btnPause, "btnPause", 23, kit::Glyph::Pause, false, &TForm1::PauseExecute,
     "Pause (Space)"},
    {&TForm1::btnStop, "btnStop", 46, kit::Glyph::Stop, false, &TForm1::StopExecute, "Stop (X)"},
    {&TForm1::btnGoStart, "btnGoStart", 69, kit::Glyph::GoStart, false, &TForm1::goStartExecute,
     "Go to start (Ctrl+B)"},
    {&TForm1::btnGoBack, "btnGoBack", 92, kit::Glyph::GoBack, false, &TForm1::goBackExecute,
     "Step back (Left)"},
    {&TForm1::btnGoForward, "btnGoForward", 115, kit::Glyph::GoForward, false,
     &TForm1::goForwardExecute, "Step forward (Right)"},
    {&TForm1::btnGoEnd, "btnGoEnd", 138, kit::Glyph::GoEnd, false, &TForm1::goEndExecute,
     "Go to end (End)"},
    {&TForm1::btnOpen, "btnOpen", 167, kit::Glyph::Open, true, &TForm1::btnOpenClick,
     "Open a film (Ctrl+O)"},
    {&TForm1::btnSave, "btnSave", 190, kit::Glyph::Save, false, &TForm1::btnSaveClick,
     "Save the frame shown (Ctrl+S)"},
    {&TForm1::btnHelp, "btnHelp", 219, kit::Glyph::Help, true, &TForm1::btnHelpClick, "Help"},
};

struct ActionRow {
    kit::TAction* TForm1::*field;
    const char* name;
    kit::TShortCut shortCut;
    void (TForm1::*execute)(QObject*);
};

// The command table, in list order: the first action whose shortcut matches a key wins.
// clang-format off
const ActionRow kActions[] = {
    {&TForm1::Fullscreen, "Fullscreen", {Qt::Key_Tab, Qt::NoModifier}, &TForm1::FullscreenExecute},
    {&TForm1::Play, "Play", {}, &TForm1::PlayExecute},
    {&TForm1::Pause, "Pause", {}, &TForm1::PauseExecute},
    {&TForm1::Stop, "Stop", {Qt::Key_X, Qt::NoModifier}, &TForm1::StopExecute},
    {&TForm1::PausePlay, "PausePlay", {Qt::Key_Space, Qt::NoModifier}, &TForm1::PausePlayExecute},
    {&TForm1::CloseApp, "CloseApp", {Qt::Key_X, Qt::AltModifier}, &TForm1::CloseAppExecute},
    {&TForm1::SetZoom2, "SetZoom2", {Qt::Key_2, Qt::ControlModifier}, &TForm1::SetZoom2Execute},
    {&TForm1::SetZoom1, "SetZoom1", {Qt::Key_1, Qt::ControlModifier}, &TForm1::SetZoom1Execute},
    {&TForm1::SetZoom3, "SetZoom3", {Qt::Key_3, Qt::ControlModifier}, &TForm1::SetZoom3Execute},
    {&TForm1::DecVolume, "DecVolume", {Qt::Key_Down, Qt::NoModifier}, &TForm1::DecVolumeExecute},
    {&TForm1::goStart, "goStart", {Qt::Key_B, Qt::ControlModifier}, &TForm1::goStartExecute},
    {&TForm1::goEnd, "goEnd", {Qt::Key_End, Qt::NoModifier}, &TForm1::goEndExecute},
    {&TForm1::goBack, "goBack", {Qt::Key_Left, Qt::NoModifier}, &TForm1::goBackExecute},
    {&TForm1::goForward, "goForward", {Qt::Key_Right, Qt::NoModifier}, &TForm1::goForwardExecute},
    {&TForm1::IncVolume, "IncVolume", {Qt::Key_Up, Qt::NoModifier}, &TForm1::IncVolumeExecute},
    // Single pictures, each on two keys: where a stepping hand already is, and beside it.
    {&TForm1::NextFrame, "NextFrame", {Qt::Key_Period, Qt::NoModifier}, &TForm1::NextFrameExecute},
    {&TForm1::NextFrameShift, "NextFrameShift", {Qt::Key_Right, Qt::ShiftModifier}, &TForm1::NextFrameExecute},
    {&TForm1::PrevFrame, "PrevFrame", {Qt::Key_Comma, Qt::NoModifier}, &TForm1::PrevFrameExecute},
    {&TForm1::PrevFrameShift, "PrevFrameShift", {Qt::Key_Left, Qt::ShiftModifier}, &TForm1::PrevFrameExecute},
    {&TForm1::SaveStill, "SaveStill", {Qt::Key_S, Qt::ControlModifier}, &TForm1::btnSaveClick},
    {&TForm1::OpenFilm, "OpenFilm", {Qt::Key_O, Qt::ControlModifier}, &TForm1::btnOpenClick},
    {&TForm1::CopyFrame, "CopyFrame", {Qt::Key_C, Qt::ControlModifier}, &TForm1::CopyFrameExecute},
    {&TForm1::QuickSave, "QuickSave", {Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier}, &TForm1::QuickSaveExecute},
};
// clang-format on

QWidget* makePanel(QWidget* parent, const char* name) {
    auto* panel = new QWidget(parent);
    panel->setObjectName(QString::fromLatin1(name));
    return panel;
}

} // namespace

TForm1::TForm1(QWidget* parent)
    : kit::TForm(parent), OpenDialog(std::make_unique<kit::TOpenDialog>()),
      FilterGraph(new media::TFilterGraph(this)), StatusBar(new kit::TStatusBar(this)),
      Panel1(makePanel(this, "Panel1")), Panel2(makePanel(this, "Panel2")),
      VideoWindow(new controls::TVideoWindow(Panel1)), Dock971(new kit::TDock97(Panel2)),
      Toolbar971(new kit::TToolbar97(Dock971)), Panel3(makePanel(this, "Panel3")),
      DSTrackBar(new controls::TDSTrackBar(Panel3)),
      SaveDialog(std::make_unique<kit::TSaveDialog>()),
      SampleGrabber(new media::TSampleGrabber(this)), ActionList1(new kit::TActionList(this)),
      m_decimalSeparator(QLocale::system().decimalPoint().at(0)) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Framelux"));
    resize(kClientWidth, kClientHeight);
    QFont font = this->font();
    font.setPointSize(8);
    setFont(font);

    OpenDialog->Filter = OpenFilter();
    OpenDialog->FilterIndex = 1;
    SaveDialog->DefaultExt = kSnapshotExtension;
    SaveDialog->Filter = SnapshotFilter();
    SaveDialog->FilterIndex = 1;

    FilterGraph->setObjectName(QStringLiteral("FilterGraph"));
    // Transport commands run on the engine's thread; what fails there comes back as an event.
    connect(FilterGraph, &media::TFilterGraph::transportFailed, this,
            [](const media::EngineError& error) { kit::Application().ShowException(error); });
    SampleGrabber->setObjectName(QStringLiteral("SampleGrabber"));
    SampleGrabber->setFilterGraph(FilterGraph);
    ActionList1->setObjectName(QStringLiteral("ActionList1"));

    StatusBar->setObjectName(QStringLiteral("StatusBar"));
    StatusBar->AddPanel(100);
    StatusBar->AddPanel(60, QStringLiteral("0:00:00"));
    StatusBar->AddPanel(50);

    Panel1->installEventFilter(this);
    VideoWindow->setObjectName(QStringLiteral("VideoWindow"));
    VideoWindow->setFilterGraph(FilterGraph);
    VideoWindow->setFocusPolicy(Qt::StrongFocus);
    VideoWindow->SetHint(kDropHint);

    DSTrackBar->setObjectName(QStringLiteral("DSTrackBar"));
    DSTrackBar->setFilterGraph(FilterGraph);
    DSTrackBar->TimerInterval = 500;
    DSTrackBar->OnTimer = [this](QObject* sender, std::uint32_t current, std::uint32_t stop) {
        DSTrackBarTimer(sender, current, stop);
    };

    CreateToolbar();
    CreateActions();
    LayoutBands();
}

TForm1::~TForm1() {
    // The graph is released before the controls bound to it go.
    FilterGraph->setActive(false);
}

void TForm1::CreateToolbar() {
    Dock971->setObjectName(QStringLiteral("Dock971"));
    Toolbar971->setObjectName(QStringLiteral("Toolbar971"));
    for (const ButtonRow& row : kButtons) {
        auto* button = new kit::TToolbarButton97(Toolbar971, row.x);
        button->setObjectName(QString::fromLatin1(row.name));
        button->SetGlyph(kit::MakeGlyph(row.glyph), kit::GlyphImageCount(row.glyph));
        button->setEnabled(row.enabled);
        button->setToolTip(QString::fromLatin1(row.tip));
        this->*row.field = button;
        const auto click = row.click;
        connect(button, &QToolButton::clicked, this, [this, button, click] {
            kit::Application().Guard([&] { (this->*click)(button); });
        });
    }
    ToolbarSep971 = new kit::TToolbarSep97(Toolbar971, 161);
    ToolbarSep971->setObjectName(QStringLiteral("ToolbarSep971"));
    ToolbarSep972 = new kit::TToolbarSep97(Toolbar971, 213);
    ToolbarSep972->setObjectName(QStringLiteral("ToolbarSep972"));
    Toolbar971->FitToItems();
    Toolbar971->SetDockPos(0);
}

void TForm1::CreateActions() {
    for (const ActionRow& row : kActions) {
        const QString name = QString::fromLatin1(row.name);
        const auto execute = row.execute;
        this->*row.field =
            ActionList1->Add(name, name, row.shortCut,
                             [this, execute](QObject* sender) { (this->*execute)(sender); });
    }
    ActionList1->Watch(this);
    // In full screen the picture is a window of its own, and its keys are ours too.
    ActionList1->Watch(VideoWindow->pictureWindow());
}

void TForm1::Loaded() {
    FilterGraph->setActive(true);
}

void TForm1::DoCreate() {
    FormCreate(this);
}

void TForm1::FormCreate(QObject*) {
    setAcceptDrops(true);
}

void TForm1::FormClose(QObject*) {
    FilterGraph->clearGraph();
    FilterGraph->setActive(false);
}

void TForm1::CloseAppExecute(QObject*) {
    kit::Application().Terminate();
}

void TForm1::closeEvent(QCloseEvent* event) {
    // An engine error while clearing keeps the window open; a later close tries again.
    if (kit::Application().Guard([this] { FormClose(this); }))
        event->accept();
    else
        event->ignore();
}

void TForm1::resizeEvent(QResizeEvent* event) {
    kit::TForm::resizeEvent(event);
    LayoutBands();
}

void TForm1::LayoutBands() {
    // The three bottom bands keep their heights; the video area takes what is left.
    const int w = width();
    const int h = height();
    StatusBar->setGeometry(0, h - kStatusHeight, w, kStatusHeight);
    Panel2->setGeometry(0, h - kStatusHeight - kToolbarHeight, w, kToolbarHeight);
    Panel3->setGeometry(0, h - kStatusHeight - kToolbarHeight - kSliderHeight, w, kSliderHeight);
    Panel1->setGeometry(0, 0, w, std::max(0, h - kStatusHeight - kToolbarHeight - kSliderHeight));
    Dock971->setGeometry(0, 0, w, kToolbarHeight);
    DSTrackBar->setGeometry(Panel3->rect());
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Panel1 && event->type() == QEvent::Resize)
        kit::Application().Guard([this] { Panel1Resize(Panel1); });
    return kit::TForm::eventFilter(watched, event);
}

void TForm1::FillVideoArea() {
    // The picture's place first: the video window's resize then leaves it there.
    VideoWindow->SetPictureArea(
        PictureRect(Panel1->size(), QSize(VideoWidth, VideoHeight), Toolbar971->width()));
    VideoWindow->setGeometry(Panel1->rect());
}

void TForm1::Panel1Resize(QObject*) {
    // The picture is stretched to the area, so a zoom shows it at exactly F times; only a film
    // narrower than the toolbar keeps its proportions, centred in the toolbar's width.
    FillVideoArea();
}

// ---- Opening a film ----

void TForm1::btnOpenClick(QObject*) {
    if (!OpenDialog->Execute(this))
        return;
    PlayFile(OpenDialog->FileName);
}

void TForm1::PlayFile(const QString& fileName) {
    FilterGraph->setActive(false);
    FilterGraph->setActive(true);
    // The window takes the film's size as soon as its stream states it, while the film still
    // prerolls, and is painted at once: the X server and Qt's backing store make the larger
    // window meanwhile rather than after the first frame is in. Put back if the film fails.
    const QRect before = geometry();
    const QSize filmBefore(VideoWidth, VideoHeight);
    bool fittedEarly = false;
    try {
        FilterGraph->renderFile(fileName, [this, &fittedEarly](QSize size) {
            FitToFilm(size);
            VideoWindow->AwaitPicture(true);
            repaint();
            fittedEarly = true;
        });
    } catch (...) {
        if (fittedEarly) {
            VideoWindow->AwaitPicture(false);
            VideoWidth = filmBefore.width();
            VideoHeight = filmBefore.height();
            setGeometry(before);
            LayoutBands();
            Panel1Resize(this);
        }
        throw;
    }
    setWindowTitle(FileCaption(fileName));
    // The film's clock starts once the X server has made the window larger for it and filled
    // it (at 1080p it may still be at it for 60 ms): started sooner, the first picture would
    // wait for the server while the next came due, and one of them would never be painted.
    VideoWindow->pictureWindow()->awaitDisplay();
    // The first frame's notice, queued as the film prerolled, is taken now: the picture
    // window's first paint then shows that frame, not black.
    QCoreApplication::sendPostedEvents(FilterGraph, QEvent::MetaCall);
    PlayExecute(this);

    btnPlay->setEnabled(true);
    btnPause->setEnabled(true);
    btnStop->setEnabled(true);
    btnSave->setEnabled(true);

    if (FilterGraph->hasSeeking()) {
        const std::uint32_t caps = FilterGraph->seekingCapabilities();
        if (caps == 0) {
            btnGoBack->setEnabled(false);
            btnGoForward->setEnabled(false);
            btnGoStart->setEnabled(false);
            btnGoEnd->setEnabled(false);
        } else {
            btnGoBack->setEnabled((caps & media::CanSeekBackwards) != 0);
            btnGoForward->setEnabled((caps & media::CanSeekForwards) != 0);
            btnGoStart->setEnabled(true);
            btnGoEnd->setEnabled(true);
        }
    }

    const double rate = FrameRate(FilterGraph->avgTimePerFrame().value_or(0.0));
    if (const auto bitRate = FilterGraph->bitRate())
        VideoBitRate = *bitRate;
    if (const auto size = FilterGraph->videoSize()) {
        VideoWidth = size->width();
        VideoHeight = size->height();
    }
    // Again where the film's stream stated no size before its first frame, or another one.
    FitToFilm(QSize(VideoWidth, VideoHeight));
    StatusBar->SetPanelText(
        2, MediaInfoText(VideoWidth, VideoHeight, VideoBitRate, rate, m_decimalSeparator));
    ReferenceVolume = FilterGraph->volume();
}

void TForm1::FitToFilm(QSize size) {
    VideoWidth = size.width();
    VideoHeight = size.height();
    VideoWindow->pictureWindow()->prepareFor(size);
    // The zoom's panel resize fits the video window to the panel at once.
    VideoWindow->resize(size);
    ApplyZoom(1);
}

void TForm1::WMDropFiles(const QStringList& fileNames) {
    const WaitCursor hourglass;
    for (const QString& fileName : fileNames) {
        OpenDialog->FileName = fileName;
        PlayFile(fileName);
    }
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
    const QList<QUrl> urls = event->mimeData()->urls();
    if (std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); }))
        event->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* event) {
    QStringList fileNames;
    for (const QUrl& url : event->mimeData()->urls()) {
        if (url.isLocalFile())
            fileNames << url.toLocalFile();
    }
    event->acceptProposedAction();
    kit::Application().Guard([&] { WMDropFiles(fileNames); });
}

void TForm1::PlayExecute(QObject*) {
    FilterGraph->requestRun();
    StatusBar->SetPanelText(0, kPlay);
}

// ---- Transport ----

void TForm1::PauseExecute(QObject*) {
    FilterGraph->requestPause();
    StatusBar->SetPanelText(0, kPause);
}

void TForm1::StopExecute(QObject*) {
    FilterGraph->requestStop();
    DSTrackBar->setValue(0);
    if (FilterGraph->hasPosition())
        FilterGraph->requestPosition(0.0);
    StatusBar->SetPanelText(0, kStop);
}

void TForm1::PausePlayExecute(QObject* sender) {
    if (FilterGraph->state() == media::Paused)
        PlayExecute(sender);
    else
        PauseExecute(sender);
}

void TForm1::goStartExecute(QObject*) {
    if (!FilterGraph->hasPosition())
        return;
    FilterGraph->requestPosition(0.0);
    DSTrackBar->setValue(0);
}

void TForm1::goEndExecute(QObject*) {
    if (!FilterGraph->hasPosition())
        return;
    const auto duration = FilterGraph->duration();
    if (!duration)
        return;
    FilterGraph->requestPosition(*duration);
    DSTrackBar->setValue(DSTrackBar->maximum());
}

namespace {
void step(media::TFilterGraph& graph, double sign) {
    if (!graph.hasPosition())
        return;
    // The state is what the commands under way will leave; the step counts from where they
    // leave the picture, so that quick presses add up.
    const double size = graph.state() == media::Paused ? 0.1 : 5.0;
    graph.requestStep(sign * size);
}
} // namespace

// From play too: the picture stops first, where it is, and the step counts from there.
void TForm1::stepFrame(bool forward) {
    if (!FilterGraph->hasPosition())
        return;
    if (FilterGraph->state() == media::Running)
        PauseExecute(this);
    FilterGraph->requestFrameStep(forward);
}

void TForm1::NextFrameExecute(QObject*) {
    stepFrame(true);
}

void TForm1::PrevFrameExecute(QObject*) {
    stepFrame(false);
}

void TForm1::goBackExecute(QObject*) {
    step(*FilterGraph, -1.0);
}

void TForm1::goForwardExecute(QObject*) {
    step(*FilterGraph, +1.0);
}

void TForm1::DSTrackBarTimer(QObject*, std::uint32_t, std::uint32_t) {
    if (!FilterGraph->hasSeeking())
        return;
    if (const auto ticks = FilterGraph->currentPositionTicks())
        StatusBar->SetPanelText(1, ElapsedText(*ticks));
}

// ---- Volume ----

void TForm1::IncVolumeExecute(QObject*) {
    const int volume = FilterGraph->volume();
    if (volume < ReferenceVolume)
        FilterGraph->setVolume(volume + ReferenceVolume / 10);
    ShowVolume();
}

void TForm1::DecVolumeExecute(QObject*) {
    const int volume = FilterGraph->volume();
    if (volume > 0)
        FilterGraph->setVolume(volume - ReferenceVolume / 10);
    ShowVolume();
}

// The text falls back to "Lautstärke: -" itself where the percentage cannot be worked out.
void TForm1::ShowVolume() {
    StatusBar->SetPanelText(0, VolumeText(FilterGraph->volume(), ReferenceVolume));
}

// ---- Video area ----

void TForm1::ApplyZoom(std::int32_t factor) {
    const QRect window = geometry();
    const QRect panel = Panel1->geometry();
    const QRect frame = frameGeometry();
    // The window never gets narrower than its toolbar (with no video size known the video area
    // takes no room, and a window of no width is unmapped by the window system for good), nor
    // larger than the screen: every button, open and save above all, stays in reach.
    const ZoomedWindow zoomed =
        ZoomWindow({QSize(VideoWidth, VideoHeight), factor,
                    QSize(window.width() - panel.width(), window.height() - panel.height()),
                    Toolbar971->width(),
                    QMargins(window.left() - frame.left(), window.top() - frame.top(),
                             frame.right() - window.right(), frame.bottom() - window.bottom()),
                    window.topLeft() - panel.topLeft(), screen()->availableGeometry()});
    setGeometry(zoomed.client);
    // A hidden window gets its resize event only when shown: lay out now.
    LayoutBands();
    Panel1Resize(this);
}

void TForm1::SetZoom1Execute(QObject*) {
    ApplyZoom(1);
}

void TForm1::SetZoom2Execute(QObject*) {
    ApplyZoom(2);
}

void TForm1::SetZoom3Execute(QObject*) {
    ApplyZoom(3);
}

void TForm1::FullscreenExecute(QObject*) {
    VideoWindow->SetFullScreen(!VideoWindow->FullScreen());
}

// ---- Snapshot ----

void TForm1::btnSaveClick(QObject* sender) {
    PauseExecute(sender);
    const QString path = OpenDialog->FileName;
    SaveDialog->InitialDir = OpenDialog->InitialDir;
    SaveDialog->FileName = SnapshotProposal(path);
    if (!SaveDialog->Execute(this))
        return;
    // A save that succeeds says nothing; one that writes nothing (no picture, a name that cannot
    // be written, the film itself) throws, and the guard shows why. A PNG of a large film takes
    // a moment.
    const WaitCursor hourglass;
    // The pause, and any move before it, land first: the still is the frame they leave.
    FilterGraph->waitForTransport(kStillWait);
    QImage picture;
    SampleGrabber->CopyCurrentStill(picture, SaveDialog->FileName);
    media::saveSnapshot(SaveDialog->FileName, picture, path, FilterGraph->stillOrigin());
}

// A still without a dialog, named after the film and the frame's place in it: beside the film,
// or in the user's pictures where the film's folder cannot be written; never over a file.
void TForm1::QuickSaveExecute(QObject* sender) {
    if (!FilterGraph->hasVideo())
        return;
    PauseExecute(sender);
    const WaitCursor hourglass;
    FilterGraph->waitForTransport(kStillWait);
    const QString film = OpenDialog->FileName;
    QString folder = QFileInfo(film).absolutePath();
    if (!QFileInfo(folder).isWritable())
        folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    const auto shown = FilterGraph->shownFrame();
    const std::int64_t ms = shown ? shown->startNs / 1'000'000 : 0;
    const auto nameAt = [&](int attempt) {
        return QuickStillName(folder, film, ms, attempt);
    };
    QImage picture;
    SampleGrabber->CopyCurrentStill(picture, nameAt(1));
    // The free name is taken as the still is linked in: a file made meanwhile is kept.
    media::saveSnapshotUnderFreeName(nameAt, picture, film, FilterGraph->stillOrigin());
}

// The frame shown onto the clipboard, at its decoded size, the still's pixels exactly (Qt offers
// it as PNG, among others): pasted into a chat or an editor without a file. Paused first, as a
// save is, so that what was copied is what stands on screen.
void TForm1::CopyFrameExecute(QObject* sender) {
    if (!FilterGraph->hasVideo())
        return;
    PauseExecute(sender);
    FilterGraph->waitForTransport(kStillWait);
    QImage picture;
    if (!SampleGrabber->CopyCurrentFrame(picture))
        return;
    // A copy of its own: the grabbed picture wraps the engine's memory.
    QGuiApplication::clipboard()->setImage(picture.copy());
}

void TForm1::btnHelpClick(QObject*) {
    if (fmHelp)
        fmHelp->ShowModal();
}
