#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The instrument plug-in "dlmidi": makes DLMIDIAudioUnit instances for music tracks
// and keeps their kit under the parameter "SoundKit".

#include "KRPlugin.h"

#include <filesystem>
#include <vector>

class DLMIDIPlugin : public KRPlugin {
public:
    static std::shared_ptr<KRPlugin> plugin();

    // An instrument with the shipped default kit.
    std::shared_ptr<VNAudioUnit> newInstance() override;
    // An instrument with the kit named by "SoundKit" (none when absent or empty).
    std::shared_ptr<VNAudioUnit> newInstanceWithParameters(const Value::Dictionary& parameters) override;
    // {"SoundKit": the identifier}, "" for an instrument without a kit.
    Value::Dictionary parametersOfInstance(VNAudioUnit* instance) override;

    std::string name() const override { return "dlmidi"; }
    std::string titleKey() const override { return "Drumlet"; }
    KRPluginType type() const override { return KRPluginTypeInstrument; }

    // The files listed under "Keys"/"FileName" in resources/DLSounds/<kit>.vornaksoundkit/
    // Info.plist (the folder matched ignoring case); empty when there is none.
    std::vector<std::filesystem::path> soundsForKit(const std::string& kitName) const;
};
