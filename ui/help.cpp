#include "help.h"

#include "Application.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFontDatabase>
#include <QHideEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <stdexcept>

namespace {

// Sizes of the form at design time: the client area and Panel1's height.
constexpr QSize clientSize(507, 452);
constexpr QPoint position(35, 139);
constexpr int panel1Height = 33;
constexpr QRect button1Bounds(4, 4, 75, 25);
constexpr int formPointSize = 8; // the window's font, which Button1 takes
constexpr int memoPointSize = 9;

template <typename Widget> Widget* named(Widget* widget, const char* name) {
    widget->setObjectName(QLatin1String(name));
    return widget;
}

} // namespace

TfmHelp* fmHelp = nullptr;

QString TfmHelp::helpFilePath() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/README.TXT");
}

TfmHelp::TfmHelp(const QString& helpFile, QWidget* parent)
    : kit::TForm(parent), Panel1(named(new QWidget(this), "Panel1")),
      Panel2(named(new QWidget(this), "Panel2")),
      Button1(named(new QPushButton(tr("&Close"), Panel1), "Button1")),
      Memo1(named(new QPlainTextEdit(Panel2), "Memo1")), m_helpFile(helpFile) {
    setWindowFlag(Qt::Window); // a window of its own, even with an owner
    setObjectName(QStringLiteral("fmHelp"));
    setWindowTitle(tr("Help"));
    setWindowModality(Qt::ApplicationModal);
    resize(clientSize);
    move(position); // the frame's top-left, as the form gives it
    QFont formFont = font();
    formFont.setPointSize(formPointSize);
    setFont(formFont);

    // Panel2 takes what Panel1, at the bottom, leaves.
    auto* bands = new QVBoxLayout(this);
    bands->setContentsMargins(0, 0, 0, 0);
    bands->setSpacing(0);
    bands->addWidget(Panel2, 1);
    bands->addWidget(Panel1);
    Panel1->setFixedHeight(panel1Height);

    Button1->setGeometry(button1Bounds);
    // Enter on the focused button closes, as Space does; Qt gives that only to dialogs.
    Button1->setAutoDefault(true);
    connect(Button1, &QPushButton::clicked, this,
            [this] { kit::Application().Guard([this] { Button1Click(Button1); }); });

    auto* memoFill = new QVBoxLayout(Panel2);
    memoFill->setContentsMargins(0, 0, 0, 0);
    QPalette memoPalette = Memo1->palette();
    memoPalette.setColor(QPalette::Text, Qt::black);
    Memo1->setPalette(memoPalette);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setTabChangesFocus(true);
    memoFill->addWidget(Memo1);

    // The first showing focuses the first control in tab order; Qt then remembers the
    // window's focused control across hiding.
    setTabOrder(Button1, Memo1);
    Button1->setFocus();
}

void TfmHelp::DoCreate() {
    FormCreate(this);
}

void TfmHelp::FormCreate(QObject* /*sender*/) {
    QFile file(m_helpFile);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(
            QStringLiteral("Cannot open file %1").arg(m_helpFile).toStdString());
    }
    // One byte more than allowed tells a file that is too large, even where size() is 0.
    const QByteArray bytes = file.read(MemoCapacity + 1);
    if (file.error() != QFileDevice::NoError) {
        throw std::runtime_error(
            QStringLiteral("Cannot open file %1").arg(m_helpFile).toStdString());
    }
    if (bytes.size() > MemoCapacity) {
        throw std::runtime_error("Text exceeds memo capacity");
    }

    // The platform's 8-bit encoding, without detecting anything: UTF-8 on Linux.
    QString text = QString::fromLocal8Bit(bytes);
    // QPlainTextEdit breaks lines at '\r' as well as '\n', so CR LF would give an empty line
    // after every line; every line end, lone or paired, becomes one '\n'.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    // Laid out in the memo when the window is first shown: most runs never show it.
    m_pendingText = std::move(text);
}

void TfmHelp::showEvent(QShowEvent* event) {
    // "Courier New" of the form: the platform's fixed-pitch font, loaded when the window is
    // first shown rather than at start-up, where most runs never need it.
    if (!m_fontSet) {
        QFont memoFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        memoFont.setPointSize(memoPointSize);
        Memo1->setFont(memoFont);
        m_fontSet = true;
    }
    if (m_pendingText) {
        Memo1->setPlainText(*m_pendingText);
        m_pendingText.reset();
    }
    kit::TForm::showEvent(event);
}

void TfmHelp::Button1Click(QObject* /*sender*/) {
    close();
}

void TfmHelp::ShowModal() {
    if (isVisible()) {
        return;
    }
    QEventLoop modalLoop;
    connect(this, &TfmHelp::closed, &modalLoop, &QEventLoop::quit);
    show();
    raise();
    activateWindow();
    modalLoop.exec(QEventLoop::DialogExec);
}

void TfmHelp::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A spontaneous hide is the window being minimised; it stays open.
    if (!event->spontaneous()) {
        emit closed();
    }
}
