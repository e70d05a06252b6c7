/*
 * Keeps the process's audio session settings in one object. Category, buffer duration and sample
 * rate are checked before being stored. The four override properties live in a map whose keys
 * never change. The device owner reports what it opened through deviceDidOpen and deviceDidClose.
 * Until then, IOBufferDuration and sampleRate fall back to the preferred values; a device rate of
 * 0 marks no device open.
 */
#include "AudioSession.h"

#include <cmath>

namespace {

// Domain of this file's errors: code 1 for an unknown category, 2 for a buffer duration, 3 for a
// sample rate.
constexpr const char* kErrorDomain = "AudioSession";

} // namespace

AudioSession& AudioSession::shared()
{
    // Allocated on the first call and never deleted, so no destructor runs at process exit.
    static AudioSession* session = new AudioSession;
    return *session;
}

// The map's keys are fixed here; setProperty only changes existing entries, so every other
// identifier stays unsupported.
AudioSession::AudioSession()
    : m_properties {
        { kAudioSessionProperty_OverrideCategoryMixWithOthers, 0 },
        { kAudioSessionProperty_OtherMixableAudioShouldDuck, 0 },
        { kAudioSessionProperty_OverrideCategoryEnableBluetoothInput, 0 },
        { kAudioSessionProperty_OverrideCategoryDefaultToSpeaker, 0 },
    }
{
}

bool AudioSession::setCategory(const std::string& category, Error* error)
{
    for (const char* known : { kAudioSessionCategoryAmbient, kAudioSessionCategorySoloAmbient,
             kAudioSessionCategoryPlayback, kAudioSessionCategoryRecord, kAudioSessionCategoryPlayAndRecord }) {
        if (category == known) {
            m_category = category;
            return true;
        }
    }
    return fail(error, Error { kErrorDomain, 1, "unknown audio session category \"" + category + "\"" });
}

bool AudioSession::setActive(bool active, Error*)
{
    m_active = active;
    return true;
}

bool AudioSession::setPreferredIOBufferDuration(double seconds, Error* error)
{
    // NaN and infinities are refused first; then 0.005 passes, while 0 and 1.5 are refused.
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > 1)
        return fail(error, Error { kErrorDomain, 2, "the I/O buffer duration must lie above 0 and at most 1 s" });
    m_preferredIOBufferDuration = seconds;
    return true;
}

double AudioSession::IOBufferDuration() const
{
    // With a device open, 512 frames at 48000 Hz answer 512 / 48000, about 0.0107 s; the frame
    // count is converted to double for the division.
    if (m_deviceSampleRate > 0)
        return m_deviceBufferFrames / m_deviceSampleRate;
    return m_preferredIOBufferDuration;
}

bool AudioSession::setPreferredSampleRate(double rate, Error* error)
{
    if (!std::isfinite(rate) || rate < 1000 || rate > 768000)
        return fail(error, Error { kErrorDomain, 3, "the sample rate must lie between 1000 and 768000 Hz" });
    m_preferredSampleRate = rate;
    return true;
}

double AudioSession::sampleRate() const
{
    if (m_deviceSampleRate > 0)
        return m_deviceSampleRate;
    return AudioDevice::probeSampleRate(m_deviceOptions, m_preferredSampleRate);
}

int32_t AudioSession::getProperty(uint32_t identifier, uint32_t* value) const
{
    const auto found = m_properties.find(identifier);
    // For an unknown identifier, *value is left untouched.
    if (found == m_properties.end())
        return kAudioSessionUnsupportedPropertyError;
    *value = found->second;
    return 0;
}

int32_t AudioSession::setProperty(uint32_t identifier, uint32_t value)
{
    const auto found = m_properties.find(identifier);
    if (found == m_properties.end())
        return kAudioSessionUnsupportedPropertyError;
    // The value is stored as given, without a range check.
    found->second = value;
    return 0;
}

void AudioSession::deviceDidOpen(double sampleRate, uint32_t bufferFrames)
{
    m_deviceSampleRate = sampleRate;
    m_deviceBufferFrames = bufferFrames;
}

void AudioSession::deviceDidClose()
{
    m_deviceSampleRate = 0;
    m_deviceBufferFrames = 0;
}
