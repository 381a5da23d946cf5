#include "Application.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QMetaObject>
#include <QTranslator>
#include <QtDebug>

namespace kit {

TApplication& Application() {
    static TApplication application;
    return application;
}

QString TApplication::ErrorBoxText(const QString& message) {
    // Code points, not locale collation: ')' (0x29) sorts before '.' and gets no full stop.
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

void TApplication::ShowException(const std::exception& error) {
    // The engine builds what() from its full message in UTF-8.
    ShowMessageBox(QString::fromUtf8(error.what()));
}

void TApplication::ShowMessageBox(const QString& message) {
    const QString text = ErrorBoxText(message);
    // Before the title is set the box is captioned like every other window: by the program's
    // name.
    const QString caption = m_title.isEmpty() ? QCoreApplication::applicationName() : m_title;
    if (m_errorBoxHook) {
        m_errorBoxHook(caption, text);
        return;
    }
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        qCritical().noquote() << caption << ":" << text;
        return;
    }
    // No parent: the window that was active may be the one whose handler failed and could be
    // destroyed while the box is open.
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

void TApplication::Terminate() {
    // Posted, so that a request made before the loop runs (or from inside a handler) still ends
    // the loop once control is back in it.
    // exit(), not quit(): since Qt 6 quit() first tries to close every window, which would run
    // their close handlers; ending the program this way must not.
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

bool TApplication::Guard(const std::function<void()>& handler) noexcept {
    try {
        handler();
        return true;
    } catch (const std::exception& error) {
        try {
            ShowException(error);
        } catch (...) {
            qCritical("kit::Guard: the error box itself failed");
        }
    } catch (...) {
        try {
            ShowMessageBox(QStringLiteral("Unknown error"));
        } catch (...) {
            qCritical("kit::Guard: the error box itself failed");
        }
    }
    return false;
}

bool InstallQtTranslations(QTranslator& translator) {
    // QLocale() follows LANGUAGE, LC_ALL, LC_MESSAGES and LANG; "qtbase" holds the widgets'.
    if (!translator.load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    return QCoreApplication::installTranslator(&translator);
}

} // namespace kit
