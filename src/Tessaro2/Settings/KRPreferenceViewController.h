#pragma once

// The two application-wide switches: pressing record also starts playback
// ("autoStartRecording"), and renders for export and sharing run 2 s past the last
// segment ("audioTailOnExport"). Each is read from the audio session object and
// written through it into the user defaults at once, so it holds after a restart.
// Main thread only.

#include "VNTableViewController.h"

class KRPreferenceViewController : public VNTableViewController {
    Q_OBJECT
public:
    static KRPreferenceViewController* controller();
    explicit KRPreferenceViewController(QObject* parent = nullptr);

    bool autoStartRecording() const;
    void setAutoStartRecording(bool enabled);
    bool audioTailOnExport() const;
    void setAudioTailOnExport(bool enabled);
};
