#include "KRMainWindow.h"

#include "KRCommands.h"
#include "KRMainViewController.h"

#include <QAction>
#include <QEvent>

KRMainWindow::KRMainWindow(KRMainViewController* root, QWidget* parent)
    : QMainWindow(parent)
    , m_root(root)
{
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QStringLiteral("Tessaro2"));
    setCentralWidget(root->view());
    resize(1200, 760);
    connect(root->commands()->quit(), &QAction::triggered, this, &QWidget::close);
    using Event = KRMainViewController::RemoteEvent;
    const std::pair<Qt::Key, Event> mediaKeys[] = { { Qt::Key_MediaPlay, Event::Play },
                                                    { Qt::Key_MediaPause, Event::Pause },
                                                    { Qt::Key_MediaStop, Event::Stop },
                                                    { Qt::Key_MediaTogglePlayPause, Event::TogglePlayPause } };
    for (const auto& [key, event] : mediaKeys) {
        auto* action = new QAction(this);
        action->setShortcut(QKeySequence(key));
        action->setShortcutContext(Qt::ApplicationShortcut);
        connect(action, &QAction::triggered, this, [this, remote = event] { m_root->remoteControlReceived(remote); });
        addAction(action);
    }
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
