#pragma once

#include <QKeySequence>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QKeyEvent;
class QWidget;

namespace kit {

// A shortcut: a key and exactly the modifiers (Shift, Ctrl, Alt) that must be held.
struct TShortCut {
    int key = 0; // Qt::Key; 0 = none
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    bool IsNone() const { return key == 0; }
};

class TAction : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(QObject* sender)>;
    TAction(const QString& name, const QString& caption, TShortCut shortCut, Handler onExecute,
            QObject* parent = nullptr);

    QString Caption;
    TShortCut ShortCut;
    bool Enabled = true;
    Handler OnExecute;

    // Calls OnExecute with this action as sender. Exceptions pass to the caller.
    void Execute();
};

// The command table. Every key-down in a watched window is matched against the actions in
// list order before the focused control sees it; the first match runs (through the
// application's guard) and the key goes no further.
class TActionList : public QObject {
    Q_OBJECT
public:
    explicit TActionList(QObject* parent = nullptr);
    ~TActionList() override;

    TAction* Add(const QString& name, const QString& caption, TShortCut shortCut,
                 TAction::Handler onExecute);
    const std::vector<TAction*>& Actions() const { return m_actions; }
    TAction* Find(const QString& name) const;

    // The first action whose shortcut matches the key event, or null.
    TAction* Match(const QKeyEvent& event) const;

    // Key-downs in this top-level window (and its children) go through the list first.
    void Watch(QWidget* window);
    void Unwatch(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::vector<TAction*> m_actions;
    std::vector<QWidget*> m_windows;
};

} // namespace kit
