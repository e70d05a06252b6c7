#pragma once

// "Input Settings": three switches of the audio session (echo suppression, automatic
// gain control, Bluetooth input), kept by the audio session object, and the way to
// "Additional Inputs". The voice-processing pair picks the flavour the I/O unit opens
// with at its next initialisation (WebRTC's audio processing on the microphone);
// Bluetooth input has no meaning on Linux and is only kept. Main thread only.
//
// "Additional Inputs" (KRInputPluginsViewController): the registered input plug-ins.

#include "VNTableViewController.h"

class KRModel;

class KRInputConfigurationViewController : public VNTableViewController {
    Q_OBJECT
public:
    static KRInputConfigurationViewController* controller(KRModel& model);
    explicit KRInputConfigurationViewController(KRModel& model, QObject* parent = nullptr);

    bool echoSuppressionEnabled() const;
    void setEchoSuppressionEnabled(bool enabled);
    bool AGCEnabled() const;
    void setAGCEnabled(bool enabled);
    bool bluetoothEnabled() const;
    void setBluetoothEnabled(bool enabled);
    void configureAdditionalInputs();

private:
    KRModel& m_model;
};

class KRInputPluginsViewController : public VNTableViewController {
    Q_OBJECT
public:
    static KRInputPluginsViewController* controller(KRModel& model);
    explicit KRInputPluginsViewController(KRModel& model, QObject* parent = nullptr);

    // Registered plug-ins of the input type, in registry order.
    int numberOfPlugins() const;
    // The model's hardware inputs but the first.
    int numberOfInputs() const;
    void willDisplayCell(VNTableView*, VNTableViewCell* cell, int row, const Value& name) override;
    bool canEditRow(VNTableView*, VNIndexPath) override { return false; }

private:
    KRModel& m_model;
};
