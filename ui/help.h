#pragma once

#include "Form.h"

#include <QString>

#include <optional>

class QHideEvent;
class QShowEvent;
class QPlainTextEdit;
class QPushButton;

// The help window: README.TXT from the program's folder, read once when the window is
// created and put in the memo when it is first shown. Shown modally by the main window; closing
// only hides it, so the text, the user's edits, the place, the size and the focused control stay
// for the next showing.
class TfmHelp : public kit::TForm {
    Q_OBJECT
public:
    // Larger help files are refused with "Text exceeds memo capacity". A help text is a few
    // kilobytes; far beyond that QPlainTextEdit takes seconds to lay the text out.
    static constexpr qint64 MemoCapacity = 8 * 1024 * 1024;

    // README.TXT next to the executable, whatever the working folder.
    static QString helpFilePath();

    // Builds the window for helpFile; create it with kit::CreateForm, whose creation step runs
    // FormCreate (a failure there is shown in the error box and leaves the memo empty).
    explicit TfmHelp(const QString& helpFile = helpFilePath(), QWidget* parent = nullptr);

    // Shows the window application-modal and returns once it is closed.
    void ShowModal();

    // Components, in the form's order. Object names equal the field names.
    QWidget* const Panel1;
    QWidget* const Panel2;
    QPushButton* const Button1;
    QPlainTextEdit* const Memo1;

    // Reads the help text for Memo1, which shows it from the first showing on. Throws
    // std::runtime_error.
    void FormCreate(QObject* sender);
    void Button1Click(QObject* sender);

signals:
    // The window was closed (hidden) by the program or the user, not minimised.
    void closed();

protected:
    void DoCreate() override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    const QString m_helpFile;
    std::optional<QString> m_pendingText; // read, not yet in the memo
    bool m_fontSet = false;               // the memo has its fixed-pitch font
};

// The program's help window, created at start-up and owned by it.
extern TfmHelp* fmHelp;
