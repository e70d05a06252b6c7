/*
 * Builds every command of the root window in the constructor as a QAction owned by this object,
 * which is itself a child of the window and so dies with it. Each action is made through make(),
 * which names it, sets its tooltip and status tip to the same text and, only when a key is given,
 * installs the shortcut on the window. The instance registers itself as the shared one once all
 * actions exist and clears that registration on destruction only if it still holds it.
 */
#include "KRCommands.h"

#include <QAction>
#include <QWidget>

namespace {
// Null until the first KRCommands is constructed and again after the registered one is destroyed.
KRCommands* g_shared = nullptr;
}

KRCommands::KRCommands(QWidget* window)
    : QObject(window)
    , m_window(window)
{
    m_play = make("playAction", tr("Play"), tr("Play from the playhead"), {});
    m_stop = make("stopAction", tr("Stop"), tr("Stop playing or recording"), {});
    m_playStop = make(
        "playStopAction", tr("Play/Stop"), tr("Play, or stop when playing (Space)"), QKeySequence(Qt::Key_Space));
    m_record = make("recordAction", tr("Record"), tr("Record the armed tracks (R)"), QKeySequence(Qt::Key_R));
    m_toStart = make(
        "toStartAction", tr("To Start"), tr("Move the playhead to the start (Home)"), QKeySequence(Qt::Key_Home));
    m_barBack = make(
        "barBackAction", tr("Bar Back"), tr("Move the playhead back one bar (Left)"), QKeySequence(Qt::Key_Left));
    m_barForward = make("barForwardAction", tr("Bar Forward"), tr("Move the playhead forward one bar (Right)"),
        QKeySequence(Qt::Key_Right));
    m_metronome
        = make("metronomeAction", tr("Metronome"), tr("Switch the metronome on or off (M)"), QKeySequence(Qt::Key_M));
    m_metronome->setCheckable(true);
    // Shares the "Metronome" text with m_metronome but takes no key, since M already belongs to
    // m_metronome.
    m_showMetronome
        = make("showMetronomeAction", tr("Metronome"), tr("Tempo and metronome (M switches the click)"), {});
    m_showMetronome->setCheckable(true);
    m_toggleEditor = make("toggleEditorAction", tr("Mixer"), tr("Switch between the timeline and the mixer (Ctrl+M)"),
        QKeySequence(Qt::CTRL | Qt::Key_M));
    m_settings = make("settingsAction", tr("Settings"), tr("Session settings"), {});
    m_sessionMenu = make("sessionMenuAction", tr("Session"), tr("Open, save, share or close sessions"), {});
    m_addMenu = make("addMenuAction", tr("Add"), tr("Add tracks, loops, kits and files"), {});
    m_community = make("communityAction", tr("Community"), tr("Songs shared by other musicians"), {});
    m_reverbPanel = make("reverbPanelAction", tr("Reverb"), tr("The global reverb"), {});
    m_delayPanel = make("delayPanelAction", tr("Delay"), tr("The global delay"), {});
    m_quit = make("quitAction", tr("Quit"), tr("Save the session and quit (Ctrl+Q)"), QKeySequence::Quit);
    // Set last, so shared() never hands out an object whose actions are not all made yet.
    g_shared = this;
}

KRCommands::~KRCommands()
{
    // A later KRCommands may have taken over the shared slot; destroying an older one must not
    // clear the newer.
    if (g_shared == this)
        g_shared = nullptr;
}

KRCommands* KRCommands::shared() { return g_shared; }

QAction* KRCommands::make(const char* objectName, const QString& text, const QString& tip, const QKeySequence& key)
{
    // Parented to this object, so it is deleted with it rather than by the caller.
    auto* action = new QAction(text, this);
    action->setObjectName(QString::fromLatin1(objectName));
    action->setToolTip(tip);
    action->setStatusTip(tip);
    // Commands passed an empty sequence ({}) get no shortcut and are not added to the window.
    if (!key.isEmpty()) {
        action->setShortcut(key);
        // Fires only while the window holding the action is the active one.
        action->setShortcutContext(Qt::WindowShortcut);
        // A shortcut only fires for actions added to a widget of the window.
        m_window->addAction(action);
    }
    return action;
}
