#pragma once

#include <QApplication>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace kittest {

// Every warning fails the test, but for the offscreen platform's remark on dialogs, which says
// nothing about our code.
inline void failOnWarnings() {
    QTest::failOnWarning(QRegularExpression(
        QStringLiteral("^(?!This plugin does not support propagateSizeHints\\(\\))")));
}

// While it lives, runs `act` once on the first modal window of type T, from inside that
// window's own loop. It polls the modal stack, so it does not matter whether exec() has shown
// the window yet.
template <typename T> class OnNextModal {
public:
    explicit OnNextModal(std::function<void(T*)> act) : m_act(std::move(act)) {
        QObject::connect(&m_poll, &QTimer::timeout, [this] {
            if (auto* modal = qobject_cast<T*>(QApplication::activeModalWidget())) {
                m_poll.stop();
                m_fired = true;
                m_act(modal);
            }
        });
        m_poll.start(5);
    }
    bool fired() const { return m_fired; }

private:
    std::function<void(T*)> m_act;
    QTimer m_poll;
    bool m_fired = false;
};

} // namespace kittest
