#pragma once

// The root screen, for the whole life of the process: the transport (play, record,
// stop, bar jumps, to the start), the position display (bar, beat, clock time,
// sample frame), the master volume fader, the playback rate and pitch knobs, the
// metronome switch, the buttons of the two global effect panels, the master meters,
// the buttons of the settings, session, add and community screens, a message line,
// and the portal showing one child: the timeline editor or the mixer.
//
// Every command is an action of KRCommands (shortcut, tooltip, enabled state); this
// controller connects them to the model and sets their state from it in one place
// (updateFromModel). A button whose screen no folder has registered yet is disabled
// with a tooltip saying so. Main thread only.

#include "KRTransportMath.h"
#include "NotificationCenter.h"
#include "VNViewController.h"
#include "VNVolumeLevelIndicatorDataSource.h"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <string>

class KRCommands;
class KRModel;
class KRScreenRegistry;
class QAction;
class QLabel;
class QTimer;
class QToolButton;
class QWidget;
class VNRotatingButton;
class VNSlidingButton;
class VNVolumeLevelIndicator;

class KRMainViewController : public VNViewController, public VNVolumeLevelIndicatorDataSource {
    Q_OBJECT
public:
    KRMainViewController(KRModel& model, KRScreenRegistry& registry, QObject* parent = nullptr);
    ~KRMainViewController() override;

    // The remote-control events of the desktop (media keys, MPRIS). Pause stops where the
    // playhead is; Stop, as a player's Stop does, ends playing (or a pause) with the playhead
    // at the start, where a Play then begins; stopped already, it changes nothing. (The Stop
    // button and Space go back to where playback started.)
    enum class RemoteEvent { Play, Pause, Stop, TogglePlayPause };
    void remoteControlReceived(RemoteEvent event);

    // Transport, as the buttons and keys give it.
    void play();
    void record();
    void stop();
    // Stops playing or recording and leaves the playhead where it is; nothing when stopped.
    void pause();
    // Stopped by pause() and not started or stopped since.
    bool isPaused() const { return m_paused; }
    void playStop();
    void back();
    void forward();
    void toStart();
    void startStopMetronome();
    void masterVolumeDidChange(float volume);
    // Knob positions -1..1; a knob near its centre snaps to it.
    void playbackRateDidChange(float pan);
    void playbackCentsDidChange(float pan);

    // Shows a new child of the other kind (a new timeline editor from the mixer, a new
    // mixer from the timeline editor or from nothing).
    void toggleWaveView();
    bool showsMixer() const { return m_showsMixer; }
    QWidget* currentChildView() const { return m_childView; }

    // The position display as it reads now.
    KRPositionDisplay positionDisplay() const;
    void refreshPositionDisplay();

    // A line at the bottom of the window telling what the user must know (no sound
    // device, a session that could not be opened); empty hides it.
    void setMessage(const QString& message);
    // A passing word above that message (a save done), gone after `seconds`.
    void showStatus(const QString& status, double seconds = 5.0);
    QString message() const;

    KRCommands* commands() const { return m_commands; }
    KRModel& model() const { return m_model; }

    float currentValueForVolumeLevelIndicator(VNVolumeLevelIndicator* indicator) override;

    // The child's (the timeline's drawing surface, or the mixer's first control): where the
    // window's keyboard goes whenever the control holding it is disabled, hidden or deleted
    // (Play as playback starts), and when an overlay that had it goes.
    QWidget* keyboardTarget() override;

    // The enabled and checked states of every command and button, from the model and
    // the screen registry.
    void updateFromModel();

    // What the window's title tells: the session's title ("Untitled" without one) and
    // whether it holds changes its folder does not. Read again with the commands' states
    // and once a second; documentStateChanged() tells when either changed.
    const QString& documentTitle() const { return m_documentTitle; }
    bool hasUnsavedChanges() const { return m_unsavedChanges; }
    void refreshDocumentState();

signals:
    void documentStateChanged();

protected:
    QWidget* loadView() override;
    void viewDidLoad() override;
    // Up and Down (Page Up and Page Down in larger steps) turn a focused knob or fader.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QToolButton* toolButton(QAction* action, const char* objectName, QWidget* parent);
    void connectCommands();
    void presentScreen(const char* name, QAction* action, const std::string& context = {});
    void newSessionCreated();
    void showTimeline();
    // Shows a child controller (a child of this one) in the portal; the old one goes.
    void showChild(VNViewController* child, bool mixer);
    void knobsFromModel();
    void updateDeviceMessage();
    unsigned beatsPerBar() const;
    uint32_t sampleRate() const;

    KRModel& m_model;
    KRScreenRegistry& m_registry;
    KRCommands* m_commands = nullptr;
    std::vector<NotificationCenter::Token> m_observers;
    uint64_t m_playingObserver = 0;
    uint64_t m_recordingObserver = 0;

    QWidget* m_portal = nullptr;
    QPointer<QWidget> m_childView;
    QPointer<VNViewController> m_childController;
    bool m_showsMixer = false;
    bool m_paused = false;
    QLabel* m_measureLabel = nullptr;
    QLabel* m_beatLabel = nullptr;
    QLabel* m_timeLabel = nullptr;
    QLabel* m_frameLabel = nullptr;
    QLabel* m_messageLabel = nullptr;
    QString m_userMessage;
    QString m_deviceMessage;
    QString m_status;
    int m_statusGeneration = 0;
    QString m_documentTitle;
    bool m_unsavedChanges = false;
    VNRotatingButton* m_rateKnob = nullptr;
    VNRotatingButton* m_centsKnob = nullptr;
    VNSlidingButton* m_masterVolumeSlider = nullptr;
    VNVolumeLevelIndicator* m_meters[2] = { nullptr, nullptr };
    QTimer* m_displayTimer = nullptr;
    QTimer* m_deviceTimer = nullptr;
};
