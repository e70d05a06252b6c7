/*
 * Gives one shared object through which the app reads and changes the platform audio session and
 * the shared input/output audio unit. On construction it turns AGC off and voice-processing bypass
 * on, allows mixing with others and sends output to the speaker by default, and reads two flags
 * from user defaults. The category overrides are 0/1 session properties; a failed read counts as
 * off and a failed write is only logged. The AGC choice is kept in _AGCEnabled and applied again
 * each time the session is successfully activated or deactivated.
 */
#include "VNAudioSession.h"

#include "AudioSession.h"
#include "HeadphoneDetector.h"
#include "Log.h"
#include "SystemVolume.h"
#include "UserDefaults.h"
#include "VNInputOutputAudioUnit.h"

namespace {

bool readOverride(uint32_t identifier)
{
    uint32_t value = 0;
    // Returns false both when the property is 0 and when reading it fails.
    return AudioSession::shared().getProperty(identifier, &value) == 0 && value != 0;
}

void writeOverride(uint32_t identifier, const char* name, bool flag)
{
    const int32_t status = AudioSession::shared().setProperty(identifier, flag ? 1 : 0);
    if (status != 0)
        logLine("Error %d while setting %s property to %d", status, name, flag ? 1 : 0);
}

} // namespace

VNAudioSession& VNAudioSession::sharedInstance()
{
    // Created once on first use and never deleted, so it is never destroyed at exit.
    // Function-local static initialization runs only once, even if the first calls happen at the
    // same time.
    static VNAudioSession* session = new VNAudioSession;
    return *session;
}

VNAudioSession::VNAudioSession()
{
    // The shared session is touched first, so it exists before the overrides below are written to
    // it.
    AudioSession::shared();
    setAGCEnabled(false);
    setBypassesVoiceProcessing(true);
    setAllowsMixWithOthers(true);
    setDefaultToSpeaker(true);
    UserDefaults& defaults = UserDefaults::standard();
    m_autoStartRecording.store(defaults.boolForKey("autoStartRecording"));
    m_audioTailOnExport.store(defaults.boolForKey("audioTailOnExport"));
}

bool VNAudioSession::setCategory(const std::string& category, Error*)
{
    Error error;
    if (AudioSession::shared().setCategory(category, &error))
        return true;
    logLine("Can't set audioSession catecory: %s. %s", category.c_str(), describe(error).c_str());
    return false;
}

bool VNAudioSession::setActive(bool active, Error* error)
{
    if (!AudioSession::shared().setActive(active, error))
        return false;
    // m_active changes only when activation succeeds. The stored AGC choice is then pushed to the
    // audio unit again.
    m_active = active;
    setAGCEnabled(_AGCEnabled);
    return true;
}

bool VNAudioSession::allowsMixWithOthers() const
{
    return readOverride(kAudioSessionProperty_OverrideCategoryMixWithOthers);
}

void VNAudioSession::setAllowsMixWithOthers(bool allows)
{
    writeOverride(kAudioSessionProperty_OverrideCategoryMixWithOthers,
        "kAudioSessionProperty_OverrideCategoryMixWithOthers", allows);
}

bool VNAudioSession::ducksOthers() const { return readOverride(kAudioSessionProperty_OtherMixableAudioShouldDuck); }

void VNAudioSession::setDucksOthers(bool ducks)
{
    writeOverride(
        kAudioSessionProperty_OtherMixableAudioShouldDuck, "kAudioSessionProperty_OtherMixableAudioShouldDuck", ducks);
}

bool VNAudioSession::allowsBluetooth() const
{
    return readOverride(kAudioSessionProperty_OverrideCategoryEnableBluetoothInput);
}

void VNAudioSession::setAllowsBluetooth(bool allows)
{
    writeOverride(kAudioSessionProperty_OverrideCategoryEnableBluetoothInput,
        "kAudioSessionProperty_OverrideCategoryEnableBluetoothInput", allows);
}

bool VNAudioSession::defaultToSpeaker() const
{
    return readOverride(kAudioSessionProperty_OverrideCategoryDefaultToSpeaker);
}

void VNAudioSession::setDefaultToSpeaker(bool speaker)
{
    writeOverride(kAudioSessionProperty_OverrideCategoryDefaultToSpeaker,
        "kAudioSessionProperty_OverrideCategoryDefaultToSpeaker", speaker);
}

// Reads from the audio unit, not from _AGCEnabled, so it reports what the unit is actually using.
bool VNAudioSession::AGCEnabled() const { return VNInputOutputAudioUnit::sharedInstance()->AGCEnabled(); }

void VNAudioSession::setAGCEnabled(bool enabled)
{
    _AGCEnabled = enabled;
    VNInputOutputAudioUnit::sharedInstance()->setAGCEnabled(enabled);
}

bool VNAudioSession::bypassesVoiceProcessing() const
{
    return VNInputOutputAudioUnit::sharedInstance()->bypassesVoiceProcessing();
}

void VNAudioSession::setBypassesVoiceProcessing(bool bypass)
{
    VNInputOutputAudioUnit::sharedInstance()->setBypassesVoiceProcessing(bypass);
}

bool VNAudioSession::publish() { return VNInputOutputAudioUnit::sharedInstance()->publish(); }

bool VNAudioSession::isLatencyAudible() const { return AudioSession::shared().isLatencyAudible(); }

double VNAudioSession::preferredIOBufferDuration() const { return AudioSession::shared().preferredIOBufferDuration(); }

bool VNAudioSession::setPreferredIOBufferDuration(double seconds, Error* error)
{
    return AudioSession::shared().setPreferredIOBufferDuration(seconds, error);
}

std::optional<bool> VNAudioSession::headphonesInUse() const { return HeadphoneDetector::headphonesInUse(); }

std::optional<float> VNAudioSession::systemOutputVolume() const { return SystemVolume::outputVolume(); }

bool VNAudioSession::setSystemOutputVolume(float volume) { return SystemVolume::setOutputVolume(volume); }
