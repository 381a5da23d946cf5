// Framelux: play a film, step to the frame you want, save it as a JPEG at the film's size.
#include "Application.h"
#include "BenchProbe.h"
#include "Engine.h"
#include "Unit1.h"
#include "help.h"

#include <QApplication>
#include <QDirIterator>
#include <QIcon>
#include <QTranslator>

namespace {

// Every size the build drew from the icon's SVG, so each place picks its own.
QIcon programIcon() {
    QIcon icon;
    QDirIterator sizes(QStringLiteral(":/icons"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (sizes.hasNext())
        icon.addFile(sizes.next() + QStringLiteral("/framelux.png"));
    return icon;
}

} // namespace

int main(int argc, char* argv[]) {
    // The engine is started before the first window and stopped after the last one. It loads
    // while Qt connects to the display: each takes about as long as the other.
    media::EngineStart engine;
    int result = 0;
    {
        QApplication app(argc, argv);
        kit::Application().SetTitle(QStringLiteral("Framelux"));
        QApplication::setApplicationDisplayName(QString());
        QApplication::setApplicationName(QStringLiteral("Framelux"));
        // The name of the installed menu entry, by which desktops match its icon to the window.
        QApplication::setDesktopFileName(QStringLiteral("io.github.framelux.framelux"));
        QApplication::setWindowIcon(programIcon());
        // The dialogs' own titles and buttons in the user's language, as in any Qt program.
        QTranslator qtTranslations;
        kit::InstallQtTranslations(qtTranslations);

        engine.wait();
        // The main window is created first, so it is the main window; the help window
        // loads its text right after it, before anything is shown.
        auto form1 = kit::CreateForm<TForm1>();
        Form1 = form1.get();
        auto help = kit::CreateForm<TfmHelp>();
        fmHelp = help.get();

        // Nothing unless the benchmark harness asks for it.
        const auto probe = BenchProbe::fromEnvironment(*Form1);
        Form1->show();
        result = QApplication::exec();

        // Destroying the main window releases the graph if it is still active.
        fmHelp = nullptr;
        help.reset();
        Form1 = nullptr;
        form1.reset();
    }
    media::DoneEngine();
    return result;
}
