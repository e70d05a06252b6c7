#include "KRPreferenceViewController.h"

#include "UserDefaults.h"
#include "VNAudioSession.h"

namespace {

void store(const char* key, bool value)
{
    UserDefaults::standard().setBool(key, value);
    UserDefaults::standard().synchronize();
}

} // namespace

KRPreferenceViewController* KRPreferenceViewController::controller() { return new KRPreferenceViewController; }

KRPreferenceViewController::KRPreferenceViewController(QObject* parent)
    : VNTableViewController(QStringLiteral("KRPreferenceViewController"), VNTableView::Style::Grouped, parent)
{
    registerProperty("autoStartRecording", [this] { return autoStartRecording(); },
                     [this](const QVariant& v) { setAutoStartRecording(v.toBool()); });
    registerProperty("audioTailOnExport", [this] { return audioTailOnExport(); },
                     [this](const QVariant& v) { setAudioTailOnExport(v.toBool()); });
}

bool KRPreferenceViewController::autoStartRecording() const
{
    return VNAudioSession::sharedInstance().autoStartRecording();
}

void KRPreferenceViewController::setAutoStartRecording(bool enabled)
{
    VNAudioSession& session = VNAudioSession::sharedInstance();
    session.setAutoStartRecording(enabled);
    store("autoStartRecording", session.autoStartRecording());
}

bool KRPreferenceViewController::audioTailOnExport() const
{
    return VNAudioSession::sharedInstance().audioTailOnExport();
}

void KRPreferenceViewController::setAudioTailOnExport(bool enabled)
{
    VNAudioSession& session = VNAudioSession::sharedInstance();
    session.setAudioTailOnExport(enabled);
    store("audioTailOnExport", session.audioTailOnExport());
}
