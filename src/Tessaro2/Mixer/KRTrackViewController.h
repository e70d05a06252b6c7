#pragma once

// The channel strip of one track: the bus strip plus record arming, the track's own
// name, its kind (audio or music), its input and the rename alert. With no track it is
// the mixer's NEW TRACK strip (mono look, "no input").
//
// Arming (rec): toggles the model's record flag (which the model ignores while
// playing); a mono track without input gets the "mic"; above 60 ms of I/O buffer an
// armed track is muted and a disarmed one unmuted; without headphones an armed "mic"
// track is muted, so the speakers do not feed the microphone. Whether headphones are in
// use is asked of the sound server (through VNAudioSession); when it cannot tell, that last
// rule is left out rather than muting every armed track.
//
// Main thread only.

#include "KRBusViewController.h"

class KRSoundTrack;

class KRTrackViewController : public KRBusViewController {
    Q_OBJECT
public:
    static KRTrackViewController* controllerWithTrack(KRModel& model, std::shared_ptr<KRSoundTrack> track);
    KRTrackViewController(KRModel& model, std::shared_ptr<KRSoundTrack> track, QObject* parent = nullptr);

    std::shared_ptr<KRSoundTrack> track() const;

    void setInput(const std::optional<std::string>& inputName);
    void rec();
    // The input's own screen (an instrument's pads) when it has one, else the input selection.
    void configureInput(QWidget* anchor);
    void selectInputBus(QWidget* anchor) override;
    void showAlert() override;
    void trackParametersDidChange() override;

    VNButton* recButton() const { return m_recButton; }
    QLabel* lblTrackTitle() const { return m_lblTrackTitle; }
    QLabel* audioSign() const { return m_audioSign; }
    QLabel* musicSign() const { return m_musicSign; }

protected:
    void viewDidLoad() override;
    void updateAccessibleNames() override;
    void updateInputControl() override;
    void inputControlPressed(QWidget* anchor) override { configureInput(anchor); }

private:
    VNButton* m_recButton = nullptr;
    QLabel* m_lblTrackTitle = nullptr;
    QLabel* m_audioSign = nullptr;
    QLabel* m_musicSign = nullptr;
};
