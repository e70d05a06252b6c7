#include "KRMainWindow.h"

#include "KRCommands.h"
#include "KRMainViewController.h"

#include <QAction>
#include <QDropEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QScreen>
#include <QScrollArea>
#include <QUrl>

KRMainWindow::KRMainWindow(KRMainViewController* root, QWidget* parent)
    : QMainWindow(parent)
    , m_root(root)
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
    setCentralWidget(scroller);
    const QScreen* screen = QGuiApplication::primaryScreen();
    resize(initialSize(screen ? screen->availableGeometry().size() : QSize(1200, 760)));
    connect(root->commands()->quit(), &QAction::triggered, this, &QWidget::close);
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
    setWindowTitle(title.isEmpty() ? QStringLiteral("Tessaro2") : tr("[*]%1 \u2014 Tessaro2").arg(title));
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
