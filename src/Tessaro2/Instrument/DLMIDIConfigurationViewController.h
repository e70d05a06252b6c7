#pragma once

// The instrument's screen: sixteen pads playing one instrument (pad i plays the unit's
// padMap[i] at velocity 127), a small transport, the fader and meter of the track the
// instrument feeds, the bar:beat display with four beat lights, the tempo, and the kit
// list to load another kit. The screen knows the instrument by its name in the model's
// effect registry: the pads play the unit the running graph made of it, and a kit chosen
// here becomes the instrument's setting, which the next graph loads. Main thread only.

#include "DLPadsView.h"
#include "NotificationCenter.h"
#include "VNViewController.h"
#include "VNVolumeLevelIndicatorDataSource.h"

#include <climits>
#include <functional>
#include <memory>
#include <string>

class KRModel;
class KRPadInstrument;
class KRSoundTrack;
class QAction;
class QLabel;
class QToolButton;
class VNSlidingButton;
class VNVolumeLevelIndicator;

class DLMIDIConfigurationViewController : public VNViewController,
                                          public DLPadsViewDelegate,
                                          public VNVolumeLevelIndicatorDataSource {
    Q_OBJECT
public:
    DLMIDIConfigurationViewController(std::string instrumentName, KRModel& model, QObject* parent = nullptr);
    ~DLMIDIConfigurationViewController() override;

    const std::string& instrumentName() const { return m_instrumentName; }
    // The unit the pads play: the running graph's unit of the instrument; null while no
    // graph holds one.
    std::shared_ptr<KRPadInstrument> playingInstrument() const;
    // Where that unit comes from: the running graph unless a test gives one.
    void setInstrumentSource(std::function<std::shared_ptr<KRPadInstrument>()> source);
    // The first track of the current session whose input is this instrument; null when none.
    std::shared_ptr<KRSoundTrack> trackWeSatOn() const;

    void padsViewDidPressPad(DLPadsView* view, unsigned pad) override;
    void padsViewDidReleasePad(DLPadsView* view, unsigned pad) override;

    // Transport.
    void play();
    void stop();
    // Stopped, first arms the track the pads play (an armed one stays armed); then records.
    void record();
    // The fader moved: the track's volume becomes 1 - its value.
    void volumeDidChange();
    void trackParametersDidChange();

    // Both meters: the post-fader level of the track's first input on its output bus.
    // Also moves the beat display to the transport position.
    float currentValueForVolumeLevelIndicator(VNVolumeLevelIndicator* indicator) override;

    // The bar:beat display for beat n (from 0): "bar:beat" and the light of the beat.
    void setBeats(unsigned long n);
    unsigned long beats() const { return m_beats; }

    // Slides the kit list over this screen; a choice loads the kit.
    void selectKit();
    // Loads a kit by its identifier and titles the screen after it.
    void chooseKit(const std::string& identifier);
    // "Drumlet – <kit title>".
    QString titleForKit() const;

    // Hands the screen to a tool window of its own, which stays up and playable while
    // the user works elsewhere (the popover it was in closes). Answers the new screen.
    DLMIDIConfigurationViewController* makeFloating();
    void dismiss();

    // Outlets, once the view is loaded.
    DLPadsView* padsView() const { return m_padsView; }
    VNSlidingButton* volumeButton() const { return m_volumeButton; }
    VNVolumeLevelIndicator* leftVolumeIndicator() const { return m_leftVolumeIndicator; }
    VNVolumeLevelIndicator* rightVolumeIndicator() const { return m_rightVolumeIndicator; }
    QLabel* tempoLabel() const { return m_tempoLabel; }
    QLabel* measureLabel() const { return m_measureLabel; }
    QWidget* beatLight(int index) const { return m_beatLights[index]; }
    QToolButton* kitsButton() const { return m_kitsButton; }

protected:
    QWidget* loadView() override;
    // Shown, the screen's keyboard goes to the pads.
    QWidget* keyboardTarget() override;
    void viewDidLoad() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    unsigned long beatAtCurrentPosition() const;
    // A pad key given to any widget of the application while the screen shows: the pads
    // play it, unless it is typed into a text field, given to a dialog's own control or to
    // other pads. True when it was taken.
    bool padKey(QObject* watched, QEvent* event);
    // Stop can be given while the transport runs.
    void modelStateDidChange();

    std::string m_instrumentName;
    std::function<std::shared_ptr<KRPadInstrument>()> m_instrumentSource;
    KRModel& m_model;
    unsigned long m_beats = ULONG_MAX;
    NotificationCenter::Token m_parametersObserver;
    NotificationCenter::Token m_tickObserver;
    NotificationCenter::Token m_stateObserver;

    DLPadsView* m_padsView = nullptr;
    VNSlidingButton* m_volumeButton = nullptr;
    VNVolumeLevelIndicator* m_leftVolumeIndicator = nullptr;
    VNVolumeLevelIndicator* m_rightVolumeIndicator = nullptr;
    QToolButton* m_kitsButton = nullptr;
    // Installed on the application while the screen shows.
    QObject* m_padKeys = nullptr;
    // A window of its own already: no Float.
    bool m_floats = false;
    QAction* m_stopAction = nullptr;
    QLabel* m_tempoLabel = nullptr;
    QLabel* m_measureLabel = nullptr;
    QLabel* m_titleLabel = nullptr;
    QWidget* m_beatLights[4] = {};
};
