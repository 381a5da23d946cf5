/*
 * Checks the open and save dialogs in two ways: with a hook that answers in place of the user, and
 * with the real QFileDialog worked from inside its modal loop. Fields such as Filter, DefaultExt
 * and FileName go in, Execute() tells whether the user confirmed, and FileName and FilterIndex
 * bring back the choice. Execute() blocks while a real dialog is open, so the driver must exist
 * before the call, and it has to accept or reject the dialog to let the test go on.
 */
#include "FileDialogs.h"

#include "KitTest.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

using kit::TFileDialog;

namespace {

// Names and patterns alternate, split by '|', with ';' between the patterns of one entry.
// FilterIndex counts these entries from 1, so here 2 is the one for every file.
const QString kVideoFilter =
    QStringLiteral("Video-Dateien|*.mpg;*.avi;*.asf;*.mov;*.mp2;*.mpeg|Alle Dateien|*.*");
const QString kJpegFilter = QStringLiteral("JPEG-Dateien|*.jpg;*.jpeg");
const QString kStillFilter = QStringLiteral("JPEG-Dateien|*.jpg;*.jpeg|PNG-Dateien|*.png");

// What the real dialog showed, read while it was open.
struct Seen {
    // The order of the fields matters: runReal() fills them by position.
    QStringList nameFilters;
    QString selectedNameFilter;
    QString directory;
    QString typedName;
    QString title;
    QFileDialog::FileMode fileMode = QFileDialog::ExistingFile;
    QFileDialog::AcceptMode acceptMode = QFileDialog::AcceptOpen;
    QFileDialog::Options options;
};

} // namespace

class TestFileDialogs : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    QString path(const QString& name) const { return m_dir.filePath(name); }

    // Runs the real dialog: records what it shows, then types `answer` and confirms, or
    // cancels when `answer` is null.
    bool runReal(TFileDialog& dialog, const QString& answer, Seen& seen,
                 bool* questionAsked = nullptr) {
        // Created before Execute(), which does not return until the dialog is closed. Both drivers
        // poll at once but react to different window types, so the question can be answered while
        // accept() is still waiting in the first driver's callback.
        kittest::OnNextModal<QFileDialog> driver([&](QFileDialog* shown) {
            seen = {shown->nameFilters(),
                    shown->selectedNameFilter(),
                    shown->directory().absolutePath(),
                    shown->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text(),
                    shown->windowTitle(),
                    shown->fileMode(),
                    shown->acceptMode(),
                    shown->options()};
            // A null answer means cancel; an empty but non-null one would be typed.
            if (answer.isNull()) {
                shown->reject();
                return;
            }
            shown->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(answer);
            // accept() is virtual, so the call through QDialog still runs QFileDialog's version.
            static_cast<QDialog*>(shown)->accept(); // protected in QFileDialog
        });
        // An overwrite question would run its own loop inside accept(); answer it so the test
        // reports it instead of hanging.
        kittest::OnNextModal<QMessageBox> question([](QMessageBox* box) {
            if (QAbstractButton* yes = box->button(QMessageBox::Yes))
                yes->click();
            else
                box->accept();
        });
        const bool ok = dialog.Execute();
        if (questionAsked != nullptr)
            *questionAsked = question.fired();
        return ok && driver.fired();
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }
    void init() { kittest::failOnWarnings(); }
    // An unset hook means the real dialog, so a leftover one would make later tests of the real
    // dialog pointless.
    void cleanup() { TFileDialog::SetHook({}); }

    // Each pair becomes one Qt filter, with the patterns in brackets and spaces for ';'. The
    // pattern *.* becomes *, which in Qt also matches names without a dot. In "Bilder|*.png|Rest"
    // the last part has no patterns and is dropped.
    void nameFilters_data() {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QStringList>("expected");
        QTest::addRow("video, two entries")
            << kVideoFilter
            << QStringList{"Video-Dateien (*.mpg *.avi *.asf *.mov *.mp2 *.mpeg)",
                           "Alle Dateien (*)"};
        QTest::addRow("jpeg, one entry")
            << kJpegFilter << QStringList{"JPEG-Dateien (*.jpg *.jpeg)"};
        QTest::addRow("empty") << "" << QStringList{};
        QTest::addRow("name without patterns")
            << "Bilder|*.png|Rest" << QStringList{"Bilder (*.png)"};
    }
    void nameFilters() {
        QFETCH(QString, filter);
        QFETCH(QStringList, expected);
        kit::TOpenDialog dialog;
        dialog.Filter = filter;
        QCOMPARE(dialog.QtNameFilters(), expected);
    }

    // An extension is added only to a name without one, and only if DefaultExt is set. It is that
    // of the chosen type where the type has one: with kStillFilter, type 2 turns /tmp/shot into
    // /tmp/shot.png although the default is jpg. Type 2 of kVideoFilter matches every file and
    // type 3 of kStillFilter does not exist, so both fall back to DefaultExt. A dot in a folder
    // name such as a.b does not count as an extension.
    void hookAnswerGetsDefaultExt_data() {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<int>("chosenType"); // the type the scripted user picks
        QTest::addColumn<QString>("defaultExt");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("fileName");
        QTest::addRow("no extension") << kJpegFilter << 1 << "jpg"
                                      << "/tmp/shot"
                                      << "/tmp/shot.jpg";
        QTest::addRow("own extension kept") << kJpegFilter << 1 << "jpg"
                                            << "/tmp/shot.png"
                                            << "/tmp/shot.png";
        QTest::addRow("dot in the folder only") << kJpegFilter << 1 << "jpg"
                                                << "/tmp/a.b/shot"
                                                << "/tmp/a.b/shot.jpg";
        QTest::addRow("no default") << kVideoFilter << 1 << ""
                                    << "/tmp/film"
                                    << "/tmp/film";
        QTest::addRow("second type chosen") << kStillFilter << 2 << "jpg"
                                            << "/tmp/shot"
                                            << "/tmp/shot.png";
        QTest::addRow("second type, own extension kept") << kStillFilter << 2 << "jpg"
                                                         << "/tmp/shot.jpeg"
                                                         << "/tmp/shot.jpeg";
        QTest::addRow("type of every file: the default") << kVideoFilter << 2 << "avi"
                                                         << "/tmp/film"
                                                         << "/tmp/film.avi";
        QTest::addRow("type beyond the filter: the default") << kStillFilter << 3 << "jpg"
                                                             << "/tmp/shot"
                                                             << "/tmp/shot.jpg";
    }
    void hookAnswerGetsDefaultExt() {
        QFETCH(QString, filter);
        QFETCH(int, chosenType);
        QFETCH(QString, defaultExt);
        QFETCH(QString, answer);
        QFETCH(QString, fileName);
        // The hook gets the dialog by reference, so it can set the type as a user would; the
        // returned text takes the place of the chosen file. It refers to locals of this test, and
        // cleanup() removes it before another dialog runs.
        TFileDialog::SetHook([&](TFileDialog& shown) {
            shown.FilterIndex = chosenType;
            return std::optional<QString>(answer);
        });
        kit::TSaveDialog dialog;
        dialog.Filter = filter;
        dialog.DefaultExt = defaultExt;
        QVERIFY(dialog.Execute());
        QCOMPARE(dialog.FileName, fileName);
    }

    void hookCancelKeepsFileName() {
        // An empty optional is a cancel: Execute() returns false and the earlier name stays.
        TFileDialog::SetHook([](const TFileDialog&) { return std::optional<QString>(); });
        kit::TOpenDialog dialog;
        dialog.FileName = QStringLiteral("/films/a.avi");
        QVERIFY(!dialog.Execute());
        QCOMPARE(dialog.FileName, QStringLiteral("/films/a.avi"));
    }

    void realOpenDialog_data() {
        QTest::addColumn<int>("filterIndex");
        QTest::addColumn<QString>("expectedFilter");
        QTest::addRow("first entry") << 1 << "Video-Dateien (*.mpg *.avi *.asf *.mov *.mp2 *.mpeg)";
        QTest::addRow("second entry") << 2 << "Alle Dateien (*)";
    }
    void realOpenDialog() {
        QFETCH(int, filterIndex);
        QFETCH(QString, expectedFilter);
        kit::TOpenDialog dialog;
        dialog.Filter = kVideoFilter;
        dialog.FilterIndex = filterIndex;
        // No InitialDir is set, so the dialog has to take both its folder and its proposed name
        // from this path.
        dialog.FileName = path(QStringLiteral("earlier.avi"));
        Seen seen;
        // The chosen file need not exist.
        QVERIFY(runReal(dialog, QStringLiteral("missing.mpg"), seen));
        // A bare name is completed with the folder the dialog shows.
        QCOMPARE(dialog.FileName, path(QStringLiteral("missing.mpg")));
        QCOMPARE(seen.nameFilters.size(), 2);
        QCOMPARE(seen.selectedNameFilter, expectedFilter);
        QCOMPARE(seen.directory, m_dir.path());
        QCOMPARE(seen.typedName, QStringLiteral("earlier.avi"));
        QCOMPARE(seen.acceptMode, QFileDialog::AcceptOpen);
        // AnyFile is what lets a missing file through; with ExistingFile the dialog would refuse
        // it.
        QCOMPARE(seen.fileMode, QFileDialog::AnyFile);
        QVERIFY(!seen.title.isEmpty()); // the dialog's own title when none is set
    }

    void realSaveDialog_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("saved");
        QTest::addRow("name without extension") << "shot"
                                                << "shot.jpg";
        QTest::addRow("existing file, no question") << "existing.jpg"
                                                    << "existing.jpg";
    }
    void realSaveDialog() {
        QFETCH(QString, typed);
        QFETCH(QString, saved);
        // The file must really exist, or the second row could not show that no overwrite question
        // comes up.
        QFile existing(path(QStringLiteral("existing.jpg")));
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.close();

        kit::TSaveDialog dialog;
        dialog.Filter = kJpegFilter;
        dialog.DefaultExt = QStringLiteral("jpg");
        dialog.InitialDir = m_dir.path();
        dialog.FileName = QStringLiteral("proposal.jpg");
        dialog.Title = QStringLiteral("Bild speichern");
        Seen seen;
        bool asked = false;
        QVERIFY(runReal(dialog, typed, seen, &asked));
        QVERIFY(!asked);
        QCOMPARE(dialog.FileName, path(saved));
        QCOMPARE(seen.directory, m_dir.path());
        QCOMPARE(seen.typedName, QStringLiteral("proposal.jpg"));
        QCOMPARE(seen.acceptMode, QFileDialog::AcceptSave);
        QCOMPARE(seen.title, QStringLiteral("Bild speichern"));
        QVERIFY(seen.options.testFlag(QFileDialog::DontConfirmOverwrite));
    }

    // Every size, type and date is shown whole, and all four columns are in view, for the
    // open dialog as for the save dialog. Types and sizes of today's films are longer than the
    // texts Qt sizes its columns for.
    void realDialogShowsColumnsWhole_data() {
        QTest::addColumn<bool>("save");
        QTest::addRow("open") << false;
        QTest::addRow("save") << true;
    }
    void realDialogShowsColumnsWhole() {
        QFETCH(bool, save);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QStringList films = {QStringLiteral("clip.mp4"), QStringLiteral("film.mkv"),
                                   QStringLiteral("talk.wmv"), QStringLiteral("old.mpg")};
        for (const QString& name : films) {
            QFile film(folder.filePath(name));
            QVERIFY(film.open(QIODevice::WriteOnly));
            // resize() gives the file its length without writing data; 876543 / 1024 = 855.999,
            // which rounds to 856.00 at two decimals.
            QVERIFY(film.resize(876543)); // "856.00 KiB"
        }

        std::unique_ptr<TFileDialog> dialog;
        if (save)
            dialog = std::make_unique<kit::TSaveDialog>();
        else
            dialog = std::make_unique<kit::TOpenDialog>();
        dialog->Filter = QStringLiteral("Alle Dateien|*.*");
        dialog->FileName = folder.filePath(QStringLiteral("clip.mp4"));

        QStringList cut;
        bool listed = false;
        kittest::OnNextModal<QFileDialog> driver([&](QFileDialog* shown) {
            auto* view = shown->findChild<QTreeView*>(QStringLiteral("treeView"));
            // Run again and again by qWaitFor(), as the file model fills in the background and the
            // columns may still change. Both results are set anew on each pass, so the last one
            // counts.
            const auto shownWhole = [&] {
                const QAbstractItemModel* model = view->model();
                const QModelIndex folderIndex = view->rootIndex();
                // Without this an empty list, where no text can be cut, would pass.
                listed = model->rowCount(folderIndex) == films.size();
                cut.clear();
                const QFontMetrics metrics(view->font());
                // Space the item view keeps beside the text: frame margin plus 1 on either side,
                // so a margin of 2 gives 2 * (2 + 1) = 6 px.
                const int margins =
                    2 *
                    (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
                for (int row = 0; row < model->rowCount(folderIndex); ++row) {
                    // Starts at 1, leaving out the file name in column 0.
                    for (int column = 1; column < model->columnCount(folderIndex); ++column) {
                        const QString text =
                            model->index(row, column, folderIndex).data().toString();
                        if (metrics.horizontalAdvance(text) + margins >
                            view->header()->sectionSize(column))
                            cut << text;
                    }
                }
                // Columns can each be wide enough and still push the last one out of view, so
                // their sum is checked too.
                if (view->header()->length() > view->viewport()->width())
                    cut << QStringLiteral("columns %1 px wide in a view of %2 px")
                               .arg(view->header()->length())
                               .arg(view->viewport()->width());
                return listed && cut.isEmpty();
            };
            // The verdict is what listed and cut say when it ends.
            static_cast<void>(QTest::qWaitFor(shownWhole, 10000));
            // Cancels whatever the verdict, so Execute() returns false below; the checks follow
            // once the loop has ended.
            shown->reject();
        });
        QVERIFY(!dialog->Execute());
        QVERIFY(driver.fired());
        QVERIFY(listed);
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral(" | "))));
    }

    void realSaveDialogChosenType_data() {
        QTest::addColumn<int>("chosenType");
        QTest::addColumn<QString>("typed"); // null: the proposal as the dialog shows it
        QTest::addColumn<QString>("saved");
        QTest::addRow("JPEG kept, name without extension") << 1 << "shot"
                                                           << "shot.jpg";
        QTest::addRow("PNG chosen, name without extension") << 2 << "shot"
                                                            << "shot.png";
        QTest::addRow("PNG chosen, proposal follows") << 2 << QString() << "proposal.png";
        QTest::addRow("PNG chosen, JPEG name typed") << 2 << "shot.jpg"
                                                     << "shot.jpg";
    }
    // The user picks the type in the dialog's type list with the keyboard: a name typed
    // without an extension gets that type's, the proposal's extension follows it, and the
    // dialog reports the type chosen.
    void realSaveDialogChosenType() {
        QFETCH(int, chosenType);
        QFETCH(QString, typed);
        QFETCH(QString, saved);
        kit::TSaveDialog dialog;
        dialog.Filter = kStillFilter;
        dialog.DefaultExt = QStringLiteral("jpg");
        dialog.InitialDir = m_dir.path();
        dialog.FileName = QStringLiteral("proposal.jpg");
        kittest::OnNextModal<QFileDialog> driver([&](QFileDialog* shown) {
            auto* types = shown->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
            auto* name = shown->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QVERIFY(types != nullptr && name != nullptr);
            // Entries count from 1 and the first is selected at the start, so type 2 takes one
            // Down and type 1 none. Keys are used as setCurrentIndex() would not emit activated(),
            // the signal for a choice by the user.
            for (int step = 1; step < chosenType; ++step)
                QTest::keyClick(types, Qt::Key_Down);
            // With nothing typed, accept() takes the name field as it stands, with the extension
            // already changed from jpg to png.
            if (!typed.isNull())
                name->setText(typed);
            static_cast<QDialog*>(shown)->accept();
        });
        QVERIFY(dialog.Execute());
        QVERIFY(driver.fired());
        QCOMPARE(dialog.FileName, path(saved));
        QCOMPARE(dialog.FilterIndex, chosenType);
    }

    void realCancelKeepsFileName() {
        kit::TOpenDialog dialog;
        dialog.Filter = kVideoFilter;
        dialog.FileName = path(QStringLiteral("earlier.avi"));
        Seen seen;
        // The null QString makes runReal() cancel, after which the path set above must be
        // unchanged.
        QVERIFY(!runReal(dialog, QString(), seen));
        QCOMPARE(dialog.FileName, path(QStringLiteral("earlier.avi")));
    }
};

// Builds a main() with a QApplication, which widgets need. The .moc file is included because a
// class with Q_OBJECT in a .cpp has no header for moc to handle.
QTEST_MAIN(TestFileDialogs)
#include "tst_filedialogs.moc"
