/*
 * Backs the output settings table: each switch and the buffer field read and write the shared
 * audio session through registered keys. A buffer change that actually alters the preferred
 * duration reopens the sound device through the model. The system-volume row is a custom cell
 * registered under its own nib name; its slider writes the volume through the session and is
 * refreshed from it. Whether that row is available is read once, when the controller is built.
 */
#include "KROutputSettingsViewController.h"

#include "KRModel.h"
#include "KRModelTransport.h"
#include "Log.h"
#include "VNAudioSession.h"
#include "VNNibRegistry.h"
#include "VNTableView.h"

#include <QSignalBlocker>
#include <QSlider>

#include <cmath>

namespace {

// The device opens with the preferred buffer: open it again, keeping the transport as
// it is. Playback goes on from where the graph was; monitoring is scheduled again.
// While recording (or pre-rolling) nothing changes: reopening would cut the take, so the
// new buffer applies when the device next opens.
bool reopenSoundDevice(KRModel& model)
{
    // While recording or about to record, nothing is reopened, and false tells the caller the new
    // buffer waits.
    if (model.recording() || model.willRecord())
        return false;
    // When stopped, only live monitoring is restarted, and only if a graph is active or monitoring
    // is scheduled; with neither, nothing runs and there is nothing to reopen.
    if (!model.playing()) {
        if (model.activeAudioGraph() || model.isLiveMonitoringScheduled()) {
            model.stopLiveMonitoring();
            model.startLiveMonitoring();
        }
        return true;
    }
    // The graph's position is preferred over the model's when the transport reports one; for
    // example, if the model holds 10.0 s and the graph reports 10.3 s, play restarts at 10.3 s.
    double position = model.currentPosition();
    if (model.transport())
        position = model.transport()->graphPosition().value_or(position);
    // Stopping and playing again reopens the device with the new buffer; the position is set
    // between the two so play starts from the saved point.
    model.stopPlay();
    model.setCurrentPosition(position);
    model.play();
    return true;
}

} // namespace

KROutputSettingsViewController* KROutputSettingsViewController::controller(KRModel& model)
{
    return new KROutputSettingsViewController(model);
}

KROutputSettingsViewController::KROutputSettingsViewController(KRModel& model, QObject* parent)
    : VNTableViewController(QStringLiteral("KROutputSettingsViewController"), VNTableView::Style::Grouped, parent)
    , m_model(model)
    , m_systemVolumeAvailable(VNAudioSession::sharedInstance().systemOutputVolume().has_value())
{
    // Registered before any row can ask for the volume cell by its name.
    MPVolumeViewCell::registerCellClass();
    // Binds one boolean key to a const getter and a setter passed as member pointers, so each
    // switch below needs one call.
    auto flag = [this](const char* key, bool (KROutputSettingsViewController::*get)() const,
                    void (KROutputSettingsViewController::*set)(bool)) {
        registerProperty(
            key, [this, get] { return (this->*get)(); }, [this, set](const QVariant& v) { (this->*set)(v.toBool()); });
    };
    flag("outputsToSpeaker", &KROutputSettingsViewController::outputsToSpeaker,
        &KROutputSettingsViewController::setOutputsToSpeaker);
    flag("outputsToHeadphones", &KROutputSettingsViewController::outputsToHeadphones,
        &KROutputSettingsViewController::setOutputsToHeadphones);
    flag("ducksOthers", &KROutputSettingsViewController::ducksOthers, &KROutputSettingsViewController::setDucksOthers);
    flag("mixWithOthers", &KROutputSettingsViewController::mixWithOthers,
        &KROutputSettingsViewController::setMixWithOthers);
    flag("lowlatency", &KROutputSettingsViewController::lowlatency, &KROutputSettingsViewController::setLowlatency);
    registerProperty(
        "bufferLength", [this] { return bufferLength(); },
        [this](const QVariant& v) { setBufferLength(v.toDouble()); });
    registerProperty("systemVolumeAvailable", [this] { return systemVolumeAvailable(); });
}

bool KROutputSettingsViewController::outputsToSpeaker() const
{
    return VNAudioSession::sharedInstance().defaultToSpeaker();
}

void KROutputSettingsViewController::setOutputsToSpeaker(bool speaker)
{
    VNAudioSession::sharedInstance().setDefaultToSpeaker(speaker);
    reload();
}

// Headphones is the negation of speaker, so the two rows always show opposite states and setting
// either one writes the same session flag.
bool KROutputSettingsViewController::outputsToHeadphones() const { return !outputsToSpeaker(); }

void KROutputSettingsViewController::setOutputsToHeadphones(bool headphones) { setOutputsToSpeaker(!headphones); }

bool KROutputSettingsViewController::ducksOthers() const { return VNAudioSession::sharedInstance().ducksOthers(); }

void KROutputSettingsViewController::setDucksOthers(bool ducks)
{
    VNAudioSession::sharedInstance().setDucksOthers(ducks);
}

bool KROutputSettingsViewController::mixWithOthers() const
{
    return VNAudioSession::sharedInstance().allowsMixWithOthers();
}

void KROutputSettingsViewController::setMixWithOthers(bool mix)
{
    VNAudioSession::sharedInstance().setAllowsMixWithOthers(mix);
}

// Low latency follows the session's own judgement of whether latency is audible, not a comparison
// of the buffer with the two presets.
bool KROutputSettingsViewController::lowlatency() const { return !VNAudioSession::sharedInstance().isLatencyAudible(); }

void KROutputSettingsViewController::setLowlatency(bool low)
{
    // The switch picks one of two fixed buffers: 0.03 s when on, 0.128 s when off.
    applyBuffer(low ? kLowLatencyDuration : kHighLatencyDuration, true);
}

double KROutputSettingsViewController::bufferLength() const
{
    // The session keeps seconds and the table shows milliseconds; for example, 0.128 s shows as
    // 128.
    return VNAudioSession::sharedInstance().preferredIOBufferDuration() * 1000.0;
}

// For example, 64 entered becomes a request for 0.064 s.
void KROutputSettingsViewController::setBufferLength(double milliseconds) { applyBuffer(milliseconds / 1000.0, false); }

void KROutputSettingsViewController::applyBuffer(double seconds, bool lowLatencySwitch)
{
    VNAudioSession& session = VNAudioSession::sharedInstance();
    // The duration from before is kept so the device is reopened only when the session's preferred
    // value actually changed; a request that leaves the value as it was reopens nothing.
    const double before = session.preferredIOBufferDuration();
    Error error;
    if (!session.setPreferredIOBufferDuration(seconds, &error)) {
        // The low-latency switch and the buffer field log failures in different words; in both
        // cases the device is left alone.
        if (lowLatencySwitch)
            logLine("error : %s", describe(error).c_str());
        else
            logLine("Can't set IO buffer duration to %fms. %s", seconds * 1000.0, describe(error).c_str());
    } else if (session.preferredIOBufferDuration() != before && !reopenSoundDevice(m_model)) {
        // Reaching this line means the reopen returned false, which happens only while recording
        // or about to record.
        logLine("The new I/O buffer of %.0f ms applies when the recording ends", seconds * 1000.0);
    }
    // Reloads in every case, so the rows show the session's value after the attempt, including
    // after a rejected one.
    reload();
}

void KROutputSettingsViewController::reload()
{
    if (isViewLoaded())
        tableView()->reloadData();
}

MPVolumeViewCell::MPVolumeViewCell(QWidget* parent)
    : VNTableViewCell(CellStyle::Default, {}, parent)
    , m_slider(new QSlider(Qt::Horizontal, this))
{
    setSelectionStyle(SelectionStyle::None);
    m_slider->setObjectName("systemVolumeSlider");
    m_slider->setAccessibleName(tr("System volume"));
    m_slider->setToolTip(tr("The volume of the desktop's sound output"));
    m_slider->setRange(0, 100);
    m_slider->setSingleStep(2);
    m_slider->setPageStep(10);
    // A drag writes once, where it ends; keys and clicks write at each step.
    m_slider->setTracking(false);
    setFocusProxy(m_slider);
    // The 0..100 slider maps to the session's 0..1 volume; for example, 45 writes 0.45.
    connect(m_slider, &QSlider::valueChanged, this, [this](int level) {
        if (!VNAudioSession::sharedInstance().setSystemOutputVolume(float(level) / 100.0f))
            logLine("The system volume could not be set");
        m_slider->setAccessibleDescription(QString("%1%").arg(level));
    });
    // Starts from the server's current volume; when no volume is reported, the slider keeps its
    // initial position.
    refresh();
}

MPVolumeViewCell* MPVolumeViewCell::create() { return new MPVolumeViewCell; }

void MPVolumeViewCell::registerCellClass()
{
    VNTableViewCell::registerCellClasses();
    if (!VNNibRegistry::hasNib("MPVolumeViewCell"))
        VNNibRegistry::registerNib("MPVolumeViewCell", [] { return MPVolumeViewCell::create(); });
}

void MPVolumeViewCell::refresh()
{
    // A missing volume leaves the slider where it is.
    if (const std::optional<float> volume = VNAudioSession::sharedInstance().systemOutputVolume())
        setValue(*volume);
}

QVariant MPVolumeViewCell::value() const { return double(m_slider->value()) / 100.0; }

void MPVolumeViewCell::setValue(const QVariant& value)
{
    // Signals are blocked so that showing a value read from the server does not write it straight
    // back through valueChanged.
    QSignalBlocker block(m_slider);
    // The value is clamped to 0..1 and rounded to the nearest step; for example, 0.456 becomes 46
    // and 1.3 becomes 100.
    m_slider->setValue(int(std::lround(std::clamp(value.toDouble(), 0.0, 1.0) * 100.0)));
    m_slider->setAccessibleDescription(QString("%1%").arg(m_slider->value()));
}

void MPVolumeViewCell::layoutSubviews()
{
    VNTableViewCell::layoutSubviews();
    // The slider fills the content area less 12 pixels on each side.
    m_slider->setGeometry(contentRect().adjusted(12, 0, -12, 0));
}
