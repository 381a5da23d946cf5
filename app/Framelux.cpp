// Framelux: play a film, step to the frame you want, save it as a JPEG at the film's size.
// Files given on the command line (a file manager's "Open with") open as a drop of them.
#include "Application.h"
#include "BenchProbe.h"
#include "Engine.h"
#include "Unit1.h"
#include "help.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QEvent>
#include <QFileInfo>
#include <QIcon>
#include <QSettings>
#include <QTemporaryDir>
#include <QTranslator>
#include <QUrl>
#include <QWindow>

#include <functional>
#include <utility>

namespace {

// Every size the build drew from the icon's SVG, so each place picks its own.
QIcon programIcon() {
    QIcon icon;
    QDirIterator sizes(QStringLiteral(":/icons"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (sizes.hasNext())
        icon.addFile(sizes.next() + QStringLiteral("/framelux.png"));
    return icon;
}

// The files named on the command line, as a drop gives them: absolute local paths, in order.
// Qt has taken its own options out already and the program has none, so every argument is a
// file but a first "--", which the usual launchers may put before the files. A file: URL is
// taken as its file.
QStringList filesToOpen(const QStringList& arguments) {
    QStringList files;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (i == 1 && argument == QLatin1String("--"))
            continue;
        const QUrl url(argument);
        const QString path = url.isLocalFile() ? url.toLocalFile() : argument;
        files << QFileInfo(path).absoluteFilePath();
    }
    return files;
}

// Runs its work once the shown window has first been painted: queued from the event that
// paints it (the exposure of its window, or an update that comes first), so it runs after
// that paint is flushed and ahead of anything queued later.
class AfterFirstPaint : public QObject {
public:
    AfterFirstPaint(QWidget& window, std::function<void()> work)
        : m_window(window), m_work(std::move(work)) {
        m_window.installEventFilter(this);
        if (QWindow* handle = m_window.windowHandle()) {
            handle->installEventFilter(this);
        }
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Expose || event->type() == QEvent::UpdateRequest) {
            m_window.removeEventFilter(this);
            if (QWindow* handle = m_window.windowHandle()) {
                handle->removeEventFilter(this);
            }
            QMetaObject::invokeMethod(this, m_work, Qt::QueuedConnection);
        }
        return false;
    }

private:
    QWidget& m_window;
    std::function<void()> m_work;
};

} // namespace

int main(int argc, char* argv[]) {
    // The engine is started first and waited for once the main window has been painted: it
    // loads its plugins while Qt connects to the display and the windows are made, none of
    // which needs it.
    media::EngineStart engine;
    // Framelux keeps no settings, but Qt's file dialog stores its folder, view and history in
    // the user's QtProject.conf when it closes, and reads them back in the next run. It gets a
    // folder of this run's own instead, gone when the program ends.
    const QTemporaryDir dialogState(QDir::tempPath() + QStringLiteral("/framelux-XXXXXX"));
    if (dialogState.isValid()) {
        for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
            QSettings::setPath(format, QSettings::UserScope, dialogState.path());
    }
    int result = 0;
    {
        QApplication app(argc, argv);
        kit::Application().SetTitle(QStringLiteral("Framelux"));
        QApplication::setApplicationDisplayName(QString());
        QApplication::setApplicationName(QStringLiteral("Framelux"));
        // The name of the installed menu entry, by which desktops match its icon to the window.
        QApplication::setDesktopFileName(QStringLiteral("io.github.framelux.framelux"));
        // The dialogs' own titles and buttons in the user's language, as in any Qt program.
        QTranslator qtTranslations;
        kit::InstallQtTranslations(qtTranslations);

        // The main window is created first, so it is the main window; the help window
        // loads its text right after it, before anything is shown.
        auto form1 = kit::CreateForm<TForm1>();
        Form1 = form1.get();
        auto help = kit::CreateForm<TfmHelp>();
        fmHelp = help.get();

        // Nothing unless the benchmark harness asks for it.
        const auto probe = BenchProbe::fromEnvironment(*Form1);
        // Read now: a relative name means the folder the program was started from.
        const QStringList files = filesToOpen(QApplication::arguments());
        // The window is made (not shown) first, to watch its exposure too.
        Form1->winId();
        const AfterFirstPaint started(*Form1, [&engine, &probe, &files] {
            try {
                engine.wait();
            } catch (const std::exception& error) {
                // Nothing can play: say why, and end.
                kit::Application().ShowException(error);
                QCoreApplication::exit(1);
                return;
            }
            // The icon in every size is read from its PNGs: after the first paint, not before.
            QApplication::setWindowIcon(programIcon());
            engine.loadDecoders();
            // As a drop of them: the last one plays; one that cannot is said in the error box.
            if (!files.isEmpty()) {
                kit::Application().Guard([&files] { Form1->WMDropFiles(files); });
            }
            if (probe) {
                // It opens its film once the program is idle, as a user picking one would.
                engine.waitDecoders();
                probe->startFinished();
            }
        });
        Form1->show();
        result = QApplication::exec();

        // Destroying the main window releases the graph if it is still active.
        fmHelp = nullptr;
        help.reset();
        Form1 = nullptr;
        form1.reset();
    }
    engine.finish();
    media::DoneEngine();
    return result;
}
