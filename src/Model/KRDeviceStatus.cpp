#include "KRDeviceStatus.h"

#include "VNInputOutputAudioUnit.h"

bool KRDeviceStatus::isDeviceOpen() { return VNInputOutputAudioUnit::sharedInstance()->isDeviceOpen(); }

const AudioDevice& KRDeviceStatus::device() { return VNInputOutputAudioUnit::sharedInstance()->device(); }

bool KRDeviceStatus::inputUnavailable() { return VNInputOutputAudioUnit::sharedInstance()->inputUnavailable(); }

const Error& KRDeviceStatus::inputError() { return VNInputOutputAudioUnit::sharedInstance()->inputError(); }
