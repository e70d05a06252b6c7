/*
 * Answers each question at the moment it is asked, from the shared I/O unit's current device or
 * from the audio session's device options; nothing is kept here, so every answer follows the
 * device last opened.
 */
#include "KRDeviceStatus.h"

#include "AudioDevice.h"
#include "AudioSession.h"
#include "VNInputOutputAudioUnit.h"

bool KRDeviceStatus::isDeviceOpen() { return VNInputOutputAudioUnit::sharedInstance()->isDeviceOpen(); }

KRDeviceStatus::Device KRDeviceStatus::device()
{
    const AudioDevice& device = VNInputOutputAudioUnit::sharedInstance()->device();
    return { device.backend() == AudioBackend::Null, audioBackendName(device.backend()), device.deviceName(),
        device.inputChannels() };
}

KRDeviceStatus::Refusal KRDeviceStatus::refusal()
{
    const AudioDevice& device = VNInputOutputAudioUnit::sharedInstance()->device();
    // Automatic as the refused backend means nothing was refused, so an empty Refusal, whose empty
    // backend says the device asked for opened.
    if (device.refusedBackend() == AudioBackend::Automatic)
        return {};
    return { audioBackendName(device.refusedBackend()), device.refusal() };
}

bool KRDeviceStatus::standInAsked() { return AudioSession::shared().deviceOptions().backend == AudioBackend::Null; }

bool KRDeviceStatus::standInRecordsTestTone()
{
    return AudioSession::shared().deviceOptions().nullInput == NullDeviceInput::TestTone;
}

bool KRDeviceStatus::inputUnavailable() { return VNInputOutputAudioUnit::sharedInstance()->inputUnavailable(); }

const Error& KRDeviceStatus::inputError() { return VNInputOutputAudioUnit::sharedInstance()->inputError(); }
