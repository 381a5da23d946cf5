#include "FileDialogs.h"

#include "Application.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QRegularExpression>
#include <QScreen>
#include <QStringList>
#include <QTreeView>

#include <algorithm>

namespace kit {

namespace {

// A name typed without an extension gets the default one; one that has an extension keeps it.
QString withDefaultExt(const QString& path, const QString& defaultExt) {
    if (defaultExt.isEmpty() || path.isEmpty())
        return path;
    if (!QFileInfo(path).suffix().isEmpty())
        return path;
    QString result = path;
    if (!result.endsWith(QLatin1Char('.')))
        result += QLatin1Char('.');
    return result + defaultExt;
}

// Qt sizes the size, type and date columns for short texts ("128.88 GB", "mp3Folder") and
// stretches only the last one, so today's sizes ("856.00 KiB"), types ("Windows Media video")
// and dates are cut. Whenever the dialog has read a folder, those columns take the width of
// what they hold, and the dialog grows, within the screen, until all columns are in view. The
// name column keeps Qt's width; a longer name is cut as usual.
void fitColumnsToContents(QFileDialog& dialog) {
    auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    auto* model = dialog.findChild<QFileSystemModel*>();
    if (view == nullptr || model == nullptr)
        return; // a Qt whose dialog is built otherwise: leave it as it comes
    auto fit = [&dialog, view] {
        QHeaderView* header = view->header();
        int wanted = 0;
        for (int column = 0; column < header->count(); ++column) {
            if (header->isSectionHidden(column))
                continue;
            if (column > 0) {
                // As resizeColumnToContents() measures, but also for the stretched last column,
                // whose section size says what it got rather than what it needs.
                const int width =
                    std::max(static_cast<const QAbstractItemView*>(view)->sizeHintForColumn(column),
                             header->sectionSizeHint(column));
                header->resizeSection(column, width);
                wanted += width;
            } else {
                wanted += header->sectionSize(column);
            }
        }
        const int missing = wanted - view->viewport()->width();
        if (missing > 0) {
            const int screenWidth = dialog.screen()->availableGeometry().width();
            dialog.resize(std::min(dialog.width() + missing, screenWidth), dialog.height());
        }
    };
    QObject::connect(model, &QFileSystemModel::directoryLoaded, &dialog, fit);
}

} // namespace

void TFileDialog::SetHook(Hook hook) {
    Application().SetDialogHook(std::move(hook));
}

QString TFileDialog::ExtensionFor(int filterIndex) const {
    if (DefaultExt.isEmpty())
        return {};
    const QStringList parts = Filter.split(QLatin1Char('|'));
    const qsizetype patterns = 2 * qsizetype(filterIndex) - 1;
    if (filterIndex < 1 || patterns >= parts.size())
        return DefaultExt;
    const QString first = parts[patterns].section(QLatin1Char(';'), 0, 0).trimmed();
    // Only a plain "*.ext": "*.*", "*" or a pattern with wildcards in its extension names none.
    static const QRegularExpression plain(QStringLiteral("^\\*\\.([^*?\\[\\].]+)$"));
    const QRegularExpressionMatch match = plain.match(first);
    return match.hasMatch() ? match.captured(1) : DefaultExt;
}

QStringList TFileDialog::QtNameFilters() const {
    const QStringList parts = Filter.split(QLatin1Char('|'));
    QStringList filters;
    // Entries come in pairs; a trailing name without patterns is no entry.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString& pattern : patterns) {
            pattern = pattern.trimmed();
            // "*.*" means every file; as a Unix pattern it would miss names without a dot.
            if (pattern == QLatin1String("*.*"))
                pattern = QStringLiteral("*");
        }
        filters << QStringLiteral("%1 (%2)").arg(parts[i], patterns.join(QLatin1Char(' ')));
    }
    return filters;
}

bool TFileDialog::Execute(QWidget* parent) {
    std::optional<QString> chosen;
    if (const Hook& hook = Application().DialogHook()) {
        chosen = hook(*this);
    } else {
        // Qt's own dialog, not the desktop's: only it honours every setting below on every
        // platform (the portal dialogs ignore the overwrite option and the default suffix).
        QFileDialog dialog(parent, Title);
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        fitColumnsToContents(dialog);
        dialog.setAcceptMode(m_kind == Kind::Save ? QFileDialog::AcceptSave
                                                  : QFileDialog::AcceptOpen);
        // The open dialog, too, accepts a name that does not exist yet; one file only.
        dialog.setFileMode(QFileDialog::AnyFile);
        if (m_kind == Kind::Save)
            dialog.setOption(QFileDialog::DontConfirmOverwrite);

        const QStringList filters = QtNameFilters();
        dialog.setNameFilters(filters);
        if (FilterIndex >= 1 && FilterIndex <= filters.size())
            dialog.selectNameFilter(filters[FilterIndex - 1]);
        // A name typed without an extension gets the one of the type chosen when it is typed.
        dialog.setDefaultSuffix(ExtensionFor(FilterIndex));
        QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog,
                         [this, &dialog, filters](const QString& filter) {
                             dialog.setDefaultSuffix(
                                 ExtensionFor(int(filters.indexOf(filter)) + 1));
                         });

        // A file name that carries a folder starts the dialog there; otherwise InitialDir does.
        const QFileInfo file(FileName);
        const bool nameHasFolder =
            FileName.contains(QLatin1Char('/')) || FileName.contains(QDir::separator());
        if (nameHasFolder)
            dialog.setDirectory(file.absolutePath());
        else if (!InitialDir.isEmpty())
            dialog.setDirectory(InitialDir);
        if (!FileName.isEmpty())
            dialog.selectFile(file.fileName());

        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
            chosen = dialog.selectedFiles().constFirst();
            if (const qsizetype chosenType = filters.indexOf(dialog.selectedNameFilter());
                chosenType >= 0)
                FilterIndex = int(chosenType) + 1;
        }
    }
    if (!chosen || chosen->isEmpty())
        return false;
    FileName = withDefaultExt(*chosen, ExtensionFor(FilterIndex));
    return true;
}

} // namespace kit
