#pragma once

#include <QWidget>

#include <memory>

namespace kit {

// A window built in two phases, as its form description says: the constructor creates the
// components, then AfterConstruction() completes loading (Loaded) and runs the creation
// handler (DoCreate) through the application's guard, so an error there shows the error
// box and start-up goes on.
class TForm : public QWidget {
    Q_OBJECT
public:
    explicit TForm(QWidget* parent = nullptr) : QWidget(parent) {}
    void AfterConstruction();

protected:
    // Components that act once the window is loaded (the engine's graph) do it here.
    virtual void Loaded() {}
    // Runs the window's creation handler.
    virtual void DoCreate() {}
};

// Creates a window and completes it.
template <class Form, class... Args> std::unique_ptr<Form> CreateForm(Args&&... args) {
    auto form = std::make_unique<Form>(std::forward<Args>(args)...);
    form->AfterConstruction();
    return form;
}

} // namespace kit
