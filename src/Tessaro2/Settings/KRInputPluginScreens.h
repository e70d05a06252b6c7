#pragma once

// The configuration screens of the input plug-ins, looked up by the instance they
// configure: the radio's station choice, the inter-app audio source choice. Titled
// with the plug-in's title; null for a plug-in without one. Main thread only.

#include <memory>

class KRModel;
class KRPlugin;
class VNAudioUnit;
class VNViewController;

VNViewController* inputConfigurationViewController(KRModel& model, const KRPlugin& plugin,
                                                   const std::shared_ptr<VNAudioUnit>& instance);
