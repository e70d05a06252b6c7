#pragma once

// The process's audio session as the application drives it: category and
// activation, the four session overrides, the voice-processing switches of the
// shared I/O unit, the two behaviour flags kept in user defaults, and publishing
// the output to other programs.
//
// On Linux the category, the activation and the overrides change nothing (they
// are kept and answered back). The voice-processing switches choose the I/O unit's
// flavour at its next initialisation: with AGC on, or voice processing not bypassed,
// the microphone goes through VNVoiceProcessor (gain control; echo cancellation and
// noise suppression).
//
// Main thread, except the behaviour flags, which any thread may read.

#include "Error.h"

#include <atomic>
#include <optional>
#include <string>

class VNAudioSession {
public:
    static VNAudioSession& sharedInstance();

    // Logs "Can't set audioSession catecory: ..." on failure; `error` is not written.
    bool setCategory(const std::string& category, Error* error);
    bool setActive(bool active, Error* error);
    bool isActive() const { return m_active; }

    bool allowsMixWithOthers() const;
    void setAllowsMixWithOthers(bool allows);
    bool ducksOthers() const;
    void setDucksOthers(bool ducks);
    bool allowsBluetooth() const;
    void setAllowsBluetooth(bool allows);
    bool defaultToSpeaker() const;
    void setDefaultToSpeaker(bool speaker);

    bool AGCEnabled() const;
    void setAGCEnabled(bool enabled);
    bool bypassesVoiceProcessing() const;
    void setBypassesVoiceProcessing(bool bypass);

    // Read from the user defaults at creation; the setters change memory only.
    bool autoStartRecording() const { return m_autoStartRecording.load(std::memory_order_relaxed); }
    void setAutoStartRecording(bool enabled) { m_autoStartRecording.store(enabled, std::memory_order_relaxed); }
    bool audioTailOnExport() const { return m_audioTailOnExport.load(std::memory_order_relaxed); }
    void setAudioTailOnExport(bool enabled) { m_audioTailOnExport.store(enabled, std::memory_order_relaxed); }

    // The shared I/O unit's `publish`.
    bool publish();

    // What the screens read and set of the sound device, without reaching it:
    // Whether an input monitored through the preferred buffer is heard too late to be
    // worth hearing (an armed track is then muted).
    bool isLatencyAudible() const;
    // Seconds of audio per device cycle the device is opened with; a value that is not
    // above 0 or is above 1 s is refused.
    double preferredIOBufferDuration() const;
    bool setPreferredIOBufferDuration(double seconds, Error* error);
    // Whether the user hears headphones; none when the sound server cannot tell.
    std::optional<bool> headphonesInUse() const;
    // The desktop's output volume, 0 to 1; none (and a refused setting) without a sound
    // server.
    std::optional<float> systemOutputVolume() const;
    bool setSystemOutputVolume(float volume);

    // A fresh object as creation makes it, for tests of creation.
    VNAudioSession();

private:
    bool m_active = false;
    bool _AGCEnabled = false;
    std::atomic<bool> m_autoStartRecording { false };
    std::atomic<bool> m_audioTailOnExport { false };
};
