/*
 * Makes DLMIDIAudioUnit instruments, sets and reads their kit through the "SoundKit" parameter,
 * and finds the sound files a kit lists. newInstance always sets kDefaultSoundKit.
 * newInstanceWithParameters sets a kit only when the parameter is present. soundsForKit reads the
 * files from the kit folder's Info.plist.
 */
#include "DLMIDIPlugin.h"

#include "DLMIDIAudioUnit.h"
#include "Sandbox.h"

#include <algorithm>
#include <cctype>

namespace fs = std::filesystem;

std::shared_ptr<KRPlugin> DLMIDIPlugin::plugin() { return std::make_shared<DLMIDIPlugin>(); }

std::shared_ptr<VNAudioUnit> DLMIDIPlugin::newInstance()
{
    auto instrument = std::make_shared<DLMIDIAudioUnit>();
    instrument->setSoundKit(DLMIDIAudioUnit::kDefaultSoundKit);
    return instrument;
}

std::shared_ptr<VNAudioUnit> DLMIDIPlugin::newInstanceWithParameters(const Value::Dictionary& parameters)
{
    auto instrument = std::make_shared<DLMIDIAudioUnit>();
    // When "SoundKit" is absent, setSoundKit is never called, unlike in newInstance.
    if (auto kit = parameters.find("SoundKit"); kit != parameters.end())
        instrument->setSoundKit(kit->second.stringValue());
    return instrument;
}

Value::Dictionary DLMIDIPlugin::parametersOfInstance(VNAudioUnit* instance)
{
    // The cast is null for a unit of another class, which then reports an empty kit name.
    const auto* instrument = dynamic_cast<DLMIDIAudioUnit*>(instance);
    return { { "SoundKit", instrument ? instrument->soundKit() : std::string() } };
}

std::vector<fs::path> DLMIDIPlugin::soundsForKit(const std::string& kitName) const
{
    auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        return text;
    };
    const fs::path sounds = Sandbox::resource("DLSounds");
    std::error_code ec;
    // A missing resource path, or one that is not a directory, gives an empty list; passing ec
    // keeps is_directory from throwing.
    if (sounds.empty() || !fs::is_directory(sounds, ec))
        return {};
    // Both sides are lowercased, so the kit "Rock" matches a folder named "ROCK.vornaksoundkit".
    const std::string wanted = lower(kitName + ".vornaksoundkit");
    for (const auto& entry : fs::directory_iterator(sounds, ec)) {
        if (lower(entry.path().filename().string()) != wanted)
            continue;
        std::vector<fs::path> files;
        // The search stops at the first matching folder. Without a readable Info.plist that folder
        // gives an empty list, and paths come in the order of "Keys".
        if (auto info = Value::readPropertyListFile(entry.path() / "Info.plist"))
            for (const Value& key : (*info)["Keys"].array())
                files.push_back(entry.path() / key["FileName"].stringValue());
        return files;
    }
    return {};
}
