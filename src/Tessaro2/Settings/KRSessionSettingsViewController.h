#pragma once

// The settings of the current session and of the audio setup, opened from the root
// screen's settings button in a navigation popover: the session's name, tempo (typed),
// time signature, quantization, sample format and rate, the sound devices in use, the
// network MIDI switch, and the way to the session's properties, the quantization list,
// the input and output settings, the buses, the preferences and the tutorials.
//
// Linux has no network MIDI session: the switch is stored under "NetworkMIDIEnabled"
// and changes nothing. The "routes" are the devices the audio layer opened: "Not
// Active" while no device is open. Main thread only.

#include "VNTableViewController.h"

#include <QVariantList>

class KRModel;
class VNNavigationController;

// The twelve choices of the quantization list, {"Title", "Value"} in list order: "Off"
// (0), then "1 - Note" (1) ... "1/96 - Note" (96).
QVariantList KRQuantizationChoices();

class KRSessionSettingsViewController : public VNTableViewController {
    Q_OBJECT
public:
    static constexpr const char* kNetworkMIDIDefault = "NetworkMIDIEnabled";

    static KRSessionSettingsViewController* controller(KRModel& model);
    explicit KRSessionSettingsViewController(KRModel& model, QObject* parent = nullptr);
    // Deactivates the audio session when this screen activated it.
    ~KRSessionSettingsViewController() override;

    QString sessionName() const;
    double tempo() const;
    // Through the model (music segments keep their beats), then the delay's tempo.
    void setTempo(double tempo);
    QString timeSignature() const;
    QString quantization() const;
    QString format() const;
    QString sampleRate() const;
    QString cacheSize() const;
    QString currentInput() const;
    QString currentOutput() const;
    bool midiEnabled() const;
    void setMidiEnabled(bool enabled);

    // The rows' actions: each pushes its screen onto this screen's navigation stack (the
    // current session's and the buses' through the screen registry: nothing when their
    // group registered none).
    void selectSession();
    void selectQuantization();
    void configureInput();
    void configureOutput();
    void browseBuses();
    void setPreference();
    void showInstructions();

    bool audioSessionWasActive() const { return m_audioSessionWasActive; }

protected:
    void viewDidLoad() override;

private:
    VNNavigationController* navigation() const;
    void push(VNViewController* screen, const QString& title);

    KRModel& m_model;
    bool m_audioSessionWasActive = false;
};
