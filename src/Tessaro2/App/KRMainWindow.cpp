#include "KRMainWindow.h"

#include "KRCommands.h"
#include "KRMainViewController.h"
#include "Localization.h"
#include "ModalProgressView.h"
#include "VNInputShield.h"
#include "VNKeyboardInSight.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDropEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>

KRMainWindow::KRMainWindow(KRMainViewController* root, QWidget* parent)
    : QMainWindow(parent)
    , m_root(root)
    , m_idleCheck(new QTimer(this))
{
    setObjectName(QStringLiteral("mainWindow"));
    setAcceptDrops(true);
    showDocumentState();
    connect(root, &KRMainViewController::documentStateChanged, this, &KRMainWindow::showDocumentState);
    // The root screen has a least size of its own (the transport, the position display, the
    // timeline); on a screen smaller than that (a small laptop at twice the scale) the window
    // still fits and what it cannot show scrolls, rather than the window growing off the screen.
    auto* scroller = new QScrollArea(this);
    scroller->setObjectName(QStringLiteral("mainScroller"));
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setFocusPolicy(Qt::NoFocus);
    scroller->setWidgetResizable(true);
    scroller->setWidget(root->view());
    // A control that takes the keyboard shows, also inside the mixer's own scrolling.
    VNKeyboardInSight::keep(scroller);
    setCentralWidget(scroller);
    const QScreen* screen = QGuiApplication::primaryScreen();
    resize(initialSize(screen ? screen->availableGeometry().size() : QSize(1200, 760)));
    connect(root->commands()->quit(), &QAction::triggered, this, &QWidget::close);
    // The quit key is looked at before any window's own keys (and any overlay's).
    qApp->installEventFilter(this);
    m_idleCheck->setInterval(50);
    connect(m_idleCheck, &QTimer::timeout, this, &KRMainWindow::closeOnceIdle);
    using Event = KRMainViewController::RemoteEvent;
    const std::pair<Qt::Key, Event> mediaKeys[]
        = { { Qt::Key_MediaPlay, Event::Play }, { Qt::Key_MediaPause, Event::Pause },
              { Qt::Key_MediaStop, Event::Stop }, { Qt::Key_MediaTogglePlayPause, Event::TogglePlayPause } };
    for (const auto& [key, event] : mediaKeys) {
        auto* action = new QAction(this);
        action->setShortcut(QKeySequence(key));
        action->setShortcutContext(Qt::ApplicationShortcut);
        connect(action, &QAction::triggered, this, [this, remote = event] { m_root->remoteControlReceived(remote); });
        addAction(action);
    }
}

void KRMainWindow::showDocumentState()
{
    const QString& title = m_root->documentTitle();
    // "[*]" is where Qt puts the desktop's unsaved-changes mark.
    const QString product = QString::fromUtf8(kProductName);
    setWindowTitle(title.isEmpty() ? product : tr("[*]%1 \u2014 %2").arg(title, product));
    setWindowModified(m_root->hasUnsavedChanges());
}

QSize KRMainWindow::initialSize(const QSize& available)
{
    // A little room is left for the window's frame.
    return QSize(1200, 760).boundedTo(available - QSize(16, 40)).expandedTo(QSize(320, 240));
}

namespace {

QStringList localFiles(const QMimeData* data)
{
    QStringList paths;
    if (data && data->hasUrls())
        for (const QUrl& url : data->urls())
            if (url.isLocalFile())
                paths << url.toLocalFile();
    return paths;
}

} // namespace

void KRMainWindow::dragEnterEvent(QDragEnterEvent* event)
{
    if (m_dropHandler && !localFiles(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void KRMainWindow::dragMoveEvent(QDragMoveEvent* event)
{
    if (m_dropHandler && !localFiles(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void KRMainWindow::dropEvent(QDropEvent* event)
{
    const QStringList paths = localFiles(event->mimeData());
    if (!m_dropHandler || paths.isEmpty())
        return;
    event->acceptProposedAction();
    m_dropHandler(paths);
}

bool KRMainWindow::isOwnWindow(const QWidget* widget) const
{
    for (const QWidget* w = widget ? widget->window() : nullptr; w;
         w = w->parentWidget() ? w->parentWidget()->window() : nullptr)
        if (w == this)
            return true;
    return false;
}

bool KRMainWindow::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::ShortcutOverride && type != QEvent::KeyPress && type != QEvent::KeyRelease)
        return false;
    if (!VNInputShield::isQuitKey(event) || !isOwnWindow(qobject_cast<QWidget*>(watched)))
        return false;
    // Taken before any shortcut is looked up: a form or an alert over the window holds the
    // window's own shortcuts back, and an overlay its every key.
    event->accept();
    if (type == QEvent::ShortcutOverride && !static_cast<QKeyEvent*>(event)->isAutoRepeat())
        QMetaObject::invokeMethod(m_root->commands()->quit(), &QAction::trigger, Qt::QueuedConnection);
    return true;
}

void KRMainWindow::closeEvent(QCloseEvent* event)
{
    if (!ModalProgressView::currentInstance()) {
        m_quitPending = false;
        m_idleCheck->stop();
        QMainWindow::closeEvent(event);
        return;
    }
    // The work under way is told to stop now; the window closes from the idle check once
    // it has (a close asked for inside this one would be ignored).
    event->ignore();
    m_quitPending = true;
    ModalProgressView::cancelAll();
    m_idleCheck->start();
}

void KRMainWindow::closeOnceIdle()
{
    // Asked again each time: work begun while stopping (the save of a take a stopped
    // recording left) can be stopped too; each is told once.
    ModalProgressView::cancelAll();
    if (ModalProgressView::currentInstance())
        return;
    m_idleCheck->stop();
    close();
}

void KRMainWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange)
        return;
    const bool minimized = isMinimized();
    if (minimized == m_minimized)
        return;
    m_minimized = minimized;
    if (m_visibilityHandler)
        m_visibilityHandler(!minimized);
}
