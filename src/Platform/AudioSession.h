#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The process's audio session: the category, the activation, the preferred I/O
// buffer duration and sample rate that the sound device is opened with, the rate
// and buffer length the device actually granted, and which device to use. Linux
// has no session service: the category and activation change nothing, and the
// four session overrides are stored and answered back without any effect.
//
// Main thread only.

#include "AudioDevice.h"
#include "AudioTypes.h"
#include "Error.h"

#include <cstdint>
#include <map>
#include <string>

// Session categories.
inline constexpr const char* kAudioSessionCategoryAmbient = "Ambient";
inline constexpr const char* kAudioSessionCategorySoloAmbient = "SoloAmbient";
inline constexpr const char* kAudioSessionCategoryPlayback = "Playback";
inline constexpr const char* kAudioSessionCategoryRecord = "Record";
inline constexpr const char* kAudioSessionCategoryPlayAndRecord = "PlayAndRecord";

// The session overrides, each a 32-bit value that is 0 or 1.
constexpr uint32_t kAudioSessionProperty_OverrideCategoryMixWithOthers = fourCharCode("cmix");
constexpr uint32_t kAudioSessionProperty_OtherMixableAudioShouldDuck = fourCharCode("duck");
constexpr uint32_t kAudioSessionProperty_OverrideCategoryEnableBluetoothInput = fourCharCode("cblu");
constexpr uint32_t kAudioSessionProperty_OverrideCategoryDefaultToSpeaker = fourCharCode("cspk");
// Status of a property call on an identifier the session does not have.
constexpr int32_t kAudioSessionUnsupportedPropertyError = int32_t(fourCharCode("pty?"));

class AudioSession {
public:
    static AudioSession& shared();

    const std::string& category() const { return m_category; }
    // Refuses a category that is not one of the constants above.
    bool setCategory(const std::string& category, Error* error);

    bool isActive() const { return m_active; }
    bool setActive(bool active, Error* error);

    // Seconds of audio per device cycle the device is asked for. Refuses a value
    // that is not finite, not above 0 or above 1 s.
    double preferredIOBufferDuration() const { return m_preferredIOBufferDuration; }
    bool setPreferredIOBufferDuration(double seconds, Error* error);
    // What the open device granted; the preferred duration while none is open.
    double IOBufferDuration() const;
    // The session's latency rule: an input monitored through a buffer of the preferred
    // duration is heard more than kAudibleLatency late, which is worse than not hearing
    // it (an armed track is then muted).
    static constexpr double kAudibleLatency = 0.060;
    bool isLatencyAudible() const { return m_preferredIOBufferDuration > kAudibleLatency; }

    double preferredSampleRate() const { return m_preferredSampleRate; }
    bool setPreferredSampleRate(double rate, Error* error);
    // The rate the device runs at: the open device's, else the rate the device
    // would be opened at for the preferred rate (JACK imposes its server's).
    double sampleRate() const;

    // Status 0 on success, kAudioSessionUnsupportedPropertyError for an unknown id.
    int32_t getProperty(uint32_t identifier, uint32_t* value) const;
    int32_t setProperty(uint32_t identifier, uint32_t value);

    // Which device to open; tests pick the null device or JACK here.
    const AudioDeviceOptions& deviceOptions() const { return m_deviceOptions; }
    void setDeviceOptions(const AudioDeviceOptions& options) { m_deviceOptions = options; }

    // Told by the owner of the sound device when it opens and closes.
    void deviceDidOpen(double sampleRate, uint32_t bufferFrames);
    void deviceDidClose();

private:
    AudioSession();

    std::string m_category = kAudioSessionCategorySoloAmbient;
    bool m_active = false;
    double m_preferredIOBufferDuration = 0.03;
    double m_preferredSampleRate = 44100;
    std::map<uint32_t, uint32_t> m_properties;
    AudioDeviceOptions m_deviceOptions;
    double m_deviceSampleRate = 0; // 0 while no device is open
    uint32_t m_deviceBufferFrames = 0;
};
