#pragma once

// A fresh main window per test, with the error box and the file dialogs scripted.
#include "Application.h"
#include "DSTrackBar.h"
#include "Engine.h"
#include "FileDialogs.h"
#include "FilterGraph.h"
#include "StatusBar.h"
#include "Toolbar97.h"
#include "Unit1.h"
#include "VideoWindow.h"

#include <QStringList>
#include <QtTest>

#include <deque>
#include <memory>
#include <optional>

struct FormHarness {
    std::unique_ptr<TForm1> form;
    QStringList errorBoxes;
    QStringList errorCaptions;
    // Answers for the next dialogs, in order; a null string cancels.
    std::deque<QString> dialogAnswers;
    QList<kit::TFileDialog::Kind> dialogsShown;

    void start() {
        // Any warning fails the test, but the offscreen platform's notes on what it cannot do.
        QTest::failOnWarning(
            QRegularExpression(QStringLiteral("^(?!This plugin does not support).*")));
        errorBoxes.clear();
        errorCaptions.clear();
        dialogAnswers.clear();
        dialogsShown.clear();
        media::InitEngine(nullptr, nullptr); // as the program does before its first window
        VideoWidth = VideoHeight = VideoBitRate = ReferenceVolume = 0;
        kit::Application().SetTitle(QStringLiteral("Framelux"));
        kit::Application().SetErrorBoxHook([this](const QString& caption, const QString& text) {
            errorCaptions << caption;
            errorBoxes << text;
        });
        kit::TFileDialog::SetHook([this](const kit::TFileDialog& dialog) -> std::optional<QString> {
            dialogsShown << dialog.DialogKind();
            if (dialogAnswers.empty())
                return std::nullopt;
            const QString answer = dialogAnswers.front();
            dialogAnswers.pop_front();
            if (answer.isNull())
                return std::nullopt;
            return answer;
        });
        form = kit::CreateForm<TForm1>();
        Form1 = form.get();
    }

    void stop() {
        Form1 = nullptr;
        form.reset();
        kit::TFileDialog::SetHook({});
        kit::Application().SetErrorBoxHook({});
    }

    QString panel(int index) const { return form->StatusBar->PanelText(index); }

    // Opens a film the way the open button does.
    void open(const QString& path) {
        dialogAnswers.push_back(path);
        form->btnOpen->click();
    }

    // Until the engine has a frame and the windows have had its notice, which the engine
    // queued before the frame could be read: the picture window paints it when next painted.
    bool waitForFrame(int timeoutMs = 10000) const {
        if (!QTest::qWaitFor([this] { return !form->FilterGraph->currentFrame().isNull(); },
                             timeoutMs))
            return false;
        QCoreApplication::sendPostedEvents();
        return true;
    }

    double position() const { return form->FilterGraph->currentPosition().value_or(-1.0); }
};
