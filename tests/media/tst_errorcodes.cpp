// The status codes users quote: the README's table is the engine's own table.
#include "EngineErrorCodes.h"

#include <QFile>
#include <QtTest>

// Holds the table from media::errorTable() against its rules: the README must contain it character
// for character, and each row must carry a code of its own and a text without a final stop.
class TestErrorCodes : public QObject {
    Q_OBJECT
private slots:
    void readmeShowsTheTable() {
        QFile readme(QStringLiteral(FRAMELUX_SOURCE_DIR "/README.md"));
        QVERIFY(readme.open(QIODevice::ReadOnly | QIODevice::Text));
        const QString text = QString::fromUtf8(readme.readAll());
        const QString table = media::errorTable();
        QVERIFY2(text.contains(table),
                 qPrintable(QStringLiteral("README.md must hold the table:\n") + table));
    }

    void codesAreUniqueAndTextsEndWithoutStop() {
        const QStringList rows = media::errorTable().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QSet<QString> codes;
        for (const QString& row : rows.mid(2)) {
            // A row "| code | text |" splits into "| code" and "text |": its outer bars have a
            // space on one side only, so they are no separators.
            const QStringList cells = row.split(QStringLiteral(" | "));
            QCOMPARE(cells.size(), 2);
            QVERIFY2(!codes.contains(cells[0]), qPrintable(row));
            codes.insert(cells[0]);
            // The box appends " ($code)." itself.
            QVERIFY2(!cells[1].endsWith(QStringLiteral(". |")), qPrintable(row));
        }
        QVERIFY(codes.size() > 40);
    }
};

QTEST_GUILESS_MAIN(TestErrorCodes)
#include "tst_errorcodes.moc"
