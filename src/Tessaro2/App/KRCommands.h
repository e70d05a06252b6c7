#pragma once

// Every command of the root window as one QAction with its shortcut, tooltip and
// enabled state, shared by its button, any menu row and its key. Other screens reach
// the same actions through KRCommands::shared() (null before the root window exists)
// and add them to their own menus; they never make a second action for a command
// listed here.
//
// Keys: Space play or stop, R record, Home to the start, Left and Right one bar back
// and forward, M metronome, Ctrl+M the timeline or the mixer, Ctrl+Q quit. The session
// commands (Ctrl+N, Ctrl+O, Ctrl+S, Ctrl+W, Ctrl+E, Ctrl+Z, Ctrl+Shift+Z) are the session
// screens' own actions, which the screen registry installs on the same window.
// The actions only say what the user asked for; the root controller connects them to
// the model and sets their enabled state from it in one place. Main thread only.

#include <QObject>

class QAction;
class QWidget;

class KRCommands : public QObject {
    Q_OBJECT
public:
    // Made by the root controller, with its window's widget as the shortcuts' scope.
    explicit KRCommands(QWidget* window);
    ~KRCommands() override;
    static KRCommands* shared();

    QAction* play() const { return m_play; }
    QAction* stop() const { return m_stop; }
    QAction* playStop() const { return m_playStop; }
    QAction* record() const { return m_record; }
    QAction* toStart() const { return m_toStart; }
    QAction* barBack() const { return m_barBack; }
    QAction* barForward() const { return m_barForward; }
    QAction* metronome() const { return m_metronome; }
    // The metronome screen (tempo, tap, the click); checked while the click is on.
    QAction* showMetronome() const { return m_showMetronome; }
    QAction* toggleEditor() const { return m_toggleEditor; }
    QAction* settings() const { return m_settings; }
    QAction* sessionMenu() const { return m_sessionMenu; }
    QAction* addMenu() const { return m_addMenu; }
    QAction* community() const { return m_community; }
    QAction* reverbPanel() const { return m_reverbPanel; }
    QAction* delayPanel() const { return m_delayPanel; }
    QAction* quit() const { return m_quit; }

private:
    QAction* make(const char* objectName, const QString& text, const QString& tip, const QKeySequence& key);

    QWidget* m_window;
    QAction* m_play;
    QAction* m_stop;
    QAction* m_playStop;
    QAction* m_record;
    QAction* m_toStart;
    QAction* m_barBack;
    QAction* m_barForward;
    QAction* m_metronome;
    QAction* m_showMetronome;
    QAction* m_toggleEditor;
    QAction* m_settings;
    QAction* m_sessionMenu;
    QAction* m_addMenu;
    QAction* m_community;
    QAction* m_reverbPanel;
    QAction* m_delayPanel;
    QAction* m_quit;
};
