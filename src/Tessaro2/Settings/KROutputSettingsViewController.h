#pragma once

// "Output Settings": speaker or headphones as the default output, ducking and mixing
// with other programs (kept by the audio session object; Linux gives them no effect),
// the system output volume (shown only while a sound server answers), low latency and
// the I/O buffer length. A new buffer length reopens the sound device at once, and
// playback goes on from where it was (while recording it waits for the take to end).
// Main thread only.
//
// MPVolumeViewCell: a row holding the system volume slider (the sound server's default
// output, through VNAudioSession); the slider writes on release and on each key step.

#include "VNTableViewCell.h"
#include "VNTableViewController.h"

class KRModel;
class QSlider;

class KROutputSettingsViewController : public VNTableViewController {
    Q_OBJECT
public:
    static constexpr double kLowLatencyDuration = 0.03;
    static constexpr double kHighLatencyDuration = 0.128;

    static KROutputSettingsViewController* controller(KRModel& model);
    explicit KROutputSettingsViewController(KRModel& model, QObject* parent = nullptr);

    bool outputsToSpeaker() const;
    void setOutputsToSpeaker(bool speaker);
    bool outputsToHeadphones() const;
    void setOutputsToHeadphones(bool headphones);
    bool ducksOthers() const;
    void setDucksOthers(bool ducks);
    bool mixWithOthers() const;
    void setMixWithOthers(bool mix);
    // At most 60 ms of preferred buffer.
    bool lowlatency() const;
    void setLowlatency(bool low);
    // The preferred buffer in milliseconds.
    double bufferLength() const;
    void setBufferLength(double milliseconds);
    // Whether the system volume row is shown (a sound server answered when the screen
    // was made).
    bool systemVolumeAvailable() const { return m_systemVolumeAvailable; }

private:
    void applyBuffer(double seconds, bool lowLatencySwitch);
    void reload();

    KRModel& m_model;
    bool m_systemVolumeAvailable = false;
};

class MPVolumeViewCell : public VNTableViewCell {
    Q_OBJECT
public:
    explicit MPVolumeViewCell(QWidget* parent = nullptr);
    static MPVolumeViewCell* create();
    static void registerCellClass();

    QSlider* volumeView() const { return m_slider; }
    // 0..1; reading the server's volume again.
    void refresh();
    QVariant value() const override;
    void setValue(const QVariant& value) override;
    void setTitleText(const QString&) override { }
    void layoutSubviews() override;

private:
    QSlider* m_slider;
};
