#include "ActionList.h"

#include "Application.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

#include <algorithm>

namespace kit {

namespace {

// Only these take part in a shortcut; Meta and the layout switch key are not ours to judge.
constexpr Qt::KeyboardModifiers kShortcutModifiers =
    Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier;

bool isDigitKey(int key) {
    return key >= Qt::Key_0 && key <= Qt::Key_9;
}

} // namespace

TAction::TAction(const QString& name, const QString& caption, TShortCut shortCut, Handler onExecute,
                 QObject* parent)
    : QObject(parent), Caption(caption), ShortCut(shortCut), OnExecute(std::move(onExecute)) {
    setObjectName(name);
}

void TAction::Execute() {
    if (OnExecute)
        OnExecute(this);
}

TActionList::TActionList(QObject* parent) : QObject(parent) {
}

TActionList::~TActionList() {
    if (!m_windows.empty() && qApp != nullptr)
        qApp->removeEventFilter(this);
}

TAction* TActionList::Add(const QString& name, const QString& caption, TShortCut shortCut,
                          TAction::Handler onExecute) {
    auto* action = new TAction(name, caption, shortCut, std::move(onExecute), this);
    m_actions.push_back(action);
    return action;
}

TAction* TActionList::Find(const QString& name) const {
    const auto it = std::find_if(m_actions.begin(), m_actions.end(),
                                 [&](const TAction* a) { return a->objectName() == name; });
    return it == m_actions.end() ? nullptr : *it;
}

TAction* TActionList::Match(const QKeyEvent& event) const {
    const int key = event.key();
    if (key == 0 || key == Qt::Key_unknown)
        return nullptr;
    // The keypad's digits are keys of their own; its arrows and End are the same keys as the
    // main block's.
    if (isDigitKey(key) && event.modifiers().testFlag(Qt::KeypadModifier))
        return nullptr;
    const Qt::KeyboardModifiers held = event.modifiers() & kShortcutModifiers;
    for (TAction* action : m_actions) {
        if (!action->ShortCut.IsNone() && action->ShortCut.key == key &&
            action->ShortCut.modifiers == held)
            return action;
    }
    return nullptr;
}

void TActionList::Watch(QWidget* window) {
    if (window == nullptr ||
        std::find(m_windows.begin(), m_windows.end(), window) != m_windows.end())
        return;
    if (m_windows.empty())
        qApp->installEventFilter(this);
    m_windows.push_back(window);
    connect(window, &QObject::destroyed, this,
            [this, window] { Unwatch(window); }); // compares the pointer only
}

void TActionList::Unwatch(QWidget* window) {
    const auto it = std::find(m_windows.begin(), m_windows.end(), window);
    if (it == m_windows.end())
        return;
    m_windows.erase(it);
    disconnect(window, &QObject::destroyed, this, nullptr);
    if (m_windows.empty())
        qApp->removeEventFilter(this);
}

bool TActionList::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::ShortcutOverride && type != QEvent::KeyPress)
        return false;
    // Key events reach the platform window first and then its focused widget; only the latter
    // counts.
    if (!watched->isWidgetType())
        return false;
    QWidget* window = static_cast<QWidget*>(watched)->window();
    if (std::find(m_windows.begin(), m_windows.end(), window) == m_windows.end())
        return false;
    // While a modal window is open its keys are its own; a disabled window gets none.
    if (!window->isEnabled() || QApplication::activeModalWidget() != nullptr)
        return false;

    auto* keyEvent = static_cast<QKeyEvent*>(event);
    TAction* action = Match(*keyEvent);
    if (action == nullptr || !action->Enabled)
        return false;
    if (type == QEvent::ShortcutOverride) {
        // Claimed here so that no QShortcut of Qt's own takes the key away from the list.
        event->accept();
        return true;
    }
    event->accept();
    Application().Guard([action] { action->Execute(); });
    return true;
}

} // namespace kit
