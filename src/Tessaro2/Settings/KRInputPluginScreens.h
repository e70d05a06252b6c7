#pragma once

// The configuration screens of the input plug-ins, for the input of that name in the
// model's effect registry: the radio's station choice, the inter-app audio source
// choice. Each screen changes the input's settings through the model. Titled with the
// plug-in's title; null for a plug-in without one. Main thread only.

#include <string>

class KRModel;
class KRPlugin;
class VNViewController;

VNViewController* inputConfigurationViewController(KRModel& model, KRPlugin& plugin, const std::string& name);
