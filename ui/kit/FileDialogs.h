#pragma once

#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace kit {

// A file dialog that holds its settings as data and runs through one seam that tests
// can script. Filter uses the "Name|patterns|Name|patterns" form, patterns split by ';'.
class TFileDialog {
public:
    enum class Kind { Open, Save };
    explicit TFileDialog(Kind kind) : m_kind(kind) {}
    virtual ~TFileDialog() = default;

    Kind DialogKind() const { return m_kind; }

    QString Filter;
    int FilterIndex = 1; // 1-based, as the filter entries are counted; the type the user chose
    // Without the dot. A chosen name that has no extension gets the one of the chosen type's
    // first pattern ("*.png" gives "png"), or this one where that pattern names none ("*.*").
    QString DefaultExt;
    QString FileName;
    QString InitialDir;
    QString Title;

    // Runs the dialog modally. True and FileName set when the user confirmed a choice.
    bool Execute(QWidget* parent = nullptr);

    // Test seam: answers a path, or nullopt for cancel, instead of showing a dialog; it may
    // choose a type by setting FilterIndex, as a user does in the dialog.
    using Hook = std::function<std::optional<QString>(TFileDialog& dialog)>;
    static void SetHook(Hook hook);

    // "Video (*.mpg *.avi)" entries for Qt, from Filter.
    QStringList QtNameFilters() const;
    // The extension a name without one gets when the type of that index (1-based) is chosen:
    // see DefaultExt. Empty when DefaultExt is.
    QString ExtensionFor(int filterIndex) const;

private:
    Kind m_kind;
};

// Does not insist that the chosen file exists; one file only.
class TOpenDialog : public TFileDialog {
public:
    TOpenDialog() : TFileDialog(Kind::Open) {}
};

// Asks no question before overwriting an existing file.
class TSaveDialog : public TFileDialog {
public:
    TSaveDialog() : TFileDialog(Kind::Save) {}
};

} // namespace kit
