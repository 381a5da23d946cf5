#pragma once

#include <QString>

#include <exception>
#include <functional>
#include <optional>

class QTranslator;

namespace kit {

class TFileDialog;

// The application object: its title, its default error box and the one guard through
// which every entry point that Qt calls runs our handlers. Exceptions must never unwind
// through Qt's own frames.
class TApplication {
public:
    const QString& Title() const { return m_title; }
    void SetTitle(const QString& title) { m_title = title; }

    // The default error box: the message with "." appended when its last character sorts
    // after '.', caption Title(), critical icon, one OK button, application-modal.
    void ShowException(const std::exception& error);
    void ShowMessageBox(const QString& message);
    static QString ErrorBoxText(const QString& message);

    // Test seam: replaces the real box; receives (caption, text).
    using ErrorBoxHook = std::function<void(const QString& caption, const QString& text)>;
    void SetErrorBoxHook(ErrorBoxHook hook) { m_errorBoxHook = std::move(hook); }

    // Asks the program to end: posts the quit request to the event loop.
    void Terminate();

    // Runs a handler; any exception goes to the default error box. Returns false if one did.
    bool Guard(const std::function<void()>& handler) noexcept;

    // Test seam of the file dialogs (TFileDialog::SetHook), held beside the error box's.
    using FileDialogHook = std::function<std::optional<QString>(TFileDialog& dialog)>;
    const FileDialogHook& DialogHook() const { return m_fileDialogHook; }
    void SetDialogHook(FileDialogHook hook) { m_fileDialogHook = std::move(hook); }

private:
    QString m_title;
    ErrorBoxHook m_errorBoxHook;
    FileDialogHook m_fileDialogHook;
};

// The program-wide application object.
TApplication& Application();

// Loads Qt's own translations for the user's language, so that the titles and buttons of the
// platform's dialogs speak it, and installs them in the running application. False when there
// are none for that language (English needs none) or they are not installed.
bool InstallQtTranslations(QTranslator& translator);

} // namespace kit
