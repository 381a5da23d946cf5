/*
 * Declares the main window as one object holding the filter graph, the controls and the actions,
 * with the handlers for their events. The graph feeds frames to the video window and positions to
 * the slider, whose tick callback has the signature of DSTrackBarTimer. The film's size, bit rate
 * and reference volume sit in globals outside the class, so reading them needs no form. Most
 * component types are only forward-declared, which shapes how members are held and where the
 * destructor can be defined.
 */
#pragma once

#include "Form.h"

#include <QRect>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

class QWidget;

namespace kit {
class TAction;
class TActionList;
class TDock97;
class TOpenDialog;
class TSaveDialog;
class TStatusBar;
class TToolbar97;
class TToolbarButton97;
class TToolbarSep97;
} // namespace kit

namespace media {
class TFilterGraph;
class TSampleGrabber;
} // namespace media

namespace controls {
class TDSTrackBar;
class TVideoWindow;
} // namespace controls

// The shared media facts: written only when a film is opened, kept until the next one.
extern std::int32_t VideoWidth;
extern std::int32_t VideoHeight;
extern std::int32_t VideoBitRate;
extern std::int32_t ReferenceVolume;

// The main window.
class TForm1 : public kit::TForm {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    // Must be defined where kit::TOpenDialog and kit::TSaveDialog are complete types: unique_ptr
    // cannot delete a class that is only forward-declared, so a default written here would not
    // compile.
    ~TForm1() override;

    // Components, in declared order.
    std::unique_ptr<kit::TOpenDialog> OpenDialog;
    // Unlike the two dialogs, the raw pointers release nothing when the form's members are
    // destroyed, so what they point to needs another owner, such as a Qt parent.
    media::TFilterGraph* FilterGraph;
    kit::TStatusBar* StatusBar;
    QWidget* Panel1;
    QWidget* Panel2;
    // In full screen only its inner picture window leaves the form to cover the screen; this
    // control keeps its place here.
    controls::TVideoWindow* VideoWindow;
    kit::TDock97* Dock971;
    kit::TToolbar97* Toolbar971;
    kit::TToolbarButton97* btnSave;
    kit::TToolbarButton97* btnPlay;
    kit::TToolbarButton97* btnGoBack;
    kit::TToolbarButton97* btnPause;
    kit::TToolbarButton97* btnStop;
    kit::TToolbarButton97* btnGoStart;
    kit::TToolbarButton97* btnOpen;
    kit::TToolbarButton97* btnGoForward;
    kit::TToolbarButton97* btnGoEnd;
    kit::TToolbarButton97* btnHelp;
    kit::TToolbarSep97* ToolbarSep971;
    kit::TToolbarSep97* ToolbarSep972;
    QWidget* Panel3;
    // Its value counts timer intervals, not milliseconds: at the default 1000 ms, a film of 83,440
    // ms has a maximum of 83.
    controls::TDSTrackBar* DSTrackBar;
    std::unique_ptr<kit::TSaveDialog> SaveDialog;
    media::TSampleGrabber* SampleGrabber;
    kit::TActionList* ActionList1;
    kit::TAction* Fullscreen;
    kit::TAction* Play;
    kit::TAction* Pause;
    kit::TAction* Stop;
    kit::TAction* PausePlay;
    kit::TAction* CloseApp;
    kit::TAction* SetZoom2;
    kit::TAction* SetZoom1;
    kit::TAction* SetZoom3;
    kit::TAction* DecVolume;
    kit::TAction* goStart;
    kit::TAction* goEnd;
    kit::TAction* goBack;
    kit::TAction* goForward;
    kit::TAction* IncVolume;
    kit::TAction* NextFrame;
    kit::TAction* NextFrameShift;
    kit::TAction* PrevFrame;
    kit::TAction* PrevFrameShift;
    kit::TAction* SaveStill;
    kit::TAction* OpenFilm;
    kit::TAction* QuickSave;
    kit::TAction* CopyFrame;

    // Handlers. Each takes the sender of its event and ignores it.
    void FormCreate(QObject* sender);
    void FormClose(QObject* sender);
    void CloseAppExecute(QObject* sender);

    void btnOpenClick(QObject* sender);
    void PlayFile(const QString& fileName);
    // The window at 1x a film of `size`, its picture's memory made first.
    void FitToFilm(QSize size);
    void WMDropFiles(const QStringList& fileNames);
    void PlayExecute(QObject* sender);

    void PauseExecute(QObject* sender);
    void StopExecute(QObject* sender);
    void PausePlayExecute(QObject* sender);
    void goStartExecute(QObject* sender);
    void goEndExecute(QObject* sender);
    void goBackExecute(QObject* sender);
    void goForwardExecute(QObject* sender);
    void NextFrameExecute(QObject* sender);
    void PrevFrameExecute(QObject* sender);
    // Matches TDSTrackBar::OnTimer, which passes milliseconds; its last argument is the film's
    // duration, not the engine's stop position.
    void DSTrackBarTimer(QObject* sender, std::uint32_t currentPos, std::uint32_t stopPos);

    void IncVolumeExecute(QObject* sender);
    void DecVolumeExecute(QObject* sender);

    void ApplyZoom(std::int32_t factor);
    void SetZoom1Execute(QObject* sender);
    void SetZoom2Execute(QObject* sender);
    void SetZoom3Execute(QObject* sender);
    void Panel1Resize(QObject* sender);

    void FullscreenExecute(QObject* sender);
    void btnSaveClick(QObject* sender);
    void QuickSaveExecute(QObject* sender);
    void CopyFrameExecute(QObject* sender);
    void btnHelpClick(QObject* sender);

protected:
    void Loaded() override;
    void DoCreate() override;
    void resizeEvent(QResizeEvent* event) override;
    // Closing the full-screen picture also ends up here: that window ignores its own request and
    // queues a close of the window that holds the video control.
    void closeEvent(QCloseEvent* event) override;
    // Qt delivers a drop only after the drag was accepted, so refusing it here keeps dropEvent
    // from running.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    // Returning true swallows the event before the watched object sees it.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CreateToolbar();
    void CreateActions();
    void LayoutBands();
    void FillVideoArea();
    void ShowVolume();
    void stepFrame(bool forward);

    // The decimal separator of the user's regional settings, read once at start.
    QChar m_decimalSeparator;
};

// The program-wide main window.
extern TForm1* Form1;
