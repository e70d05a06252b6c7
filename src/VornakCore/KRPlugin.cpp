/*
 * Default behaviour for plug-ins: no settings applied unless overridden, tempo ignored, and the
 * title looked up from titleKey.
 */
#include "KRPlugin.h"

#include "Localization.h"

bool KRPlugin::setParameters(const Value::Dictionary&, VNAudioUnit*) { return false; }

// The tempo is dropped here, so a plug-in that overrides only the two-argument form still gets its
// parameters applied.
bool KRPlugin::setParameters(const Value::Dictionary& parameters, VNAudioUnit* instance, float)
{
    return setParameters(parameters, instance);
}

std::string KRPlugin::title() const { return localized(titleKey()); }
