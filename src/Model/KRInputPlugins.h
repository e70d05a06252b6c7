#pragma once

// The engine's input plug-ins whose settings screens the interface holds: the inter-app
// input (another program's audio through JACK) and the internet radio. What those
// screens need of the engine, without reaching into it.
//
// Main thread.

#include "InterAppSource.h"

#include <string>
#include <string_view>
#include <vector>

class KRModel;

namespace KRInputPlugins {

// The plug-ins' names, as sessions keep them.
inline constexpr const char* kInterAppInput = "audiobus_io";
inline constexpr const char* kRadioInput = "org.tessaro2.radio-input";

// Registers both plug-ins with the model, each unless one of its name is registered.
void registerWith(KRModel& model);

// The programs offering audio now, in JACK's order of their ports.
std::vector<ABSource> interAppSources();
// Whether the inter-app input `input` of the model may take `source`: no other input
// plays it.
bool isInterAppSourceFree(const KRModel& model, std::string_view input, const std::string& source);

} // namespace KRInputPlugins
