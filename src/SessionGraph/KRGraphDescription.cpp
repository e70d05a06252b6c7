#include "KRGraphDescription.h"

#include "KRModel.h"

KRGraphDescription KRGraphDescription::offline(const KRSoundSession& session, const KRUnitRegistry& registry)
{
    KRGraphDescription description;
    description.sampleRate = double(session.sampleRate());
    description.tracks = session.tracks();
    description.buses = session.buses();
    description.tempo = session.tempo();
    description.timeSignature = session.timeSignature();
    description.quantization = session.quantization();
    description.inputUnit = [&registry](const std::string& name) -> std::shared_ptr<VNAudioUnit> {
        auto input = registry.inputForName(name);
        return input ? input->audioUnit : nullptr;
    };
    description.effectUnit = [&registry](const std::string& name) -> std::shared_ptr<VNAudioUnit> {
        auto effect = registry.effectForName(name);
        return effect ? effect->audioUnit : nullptr;
    };
    return description;
}

KRGraphDescription KRGraphDescription::of(const KRSoundSession& session, KRModel& model)
{
    KRGraphDescription description = offline(session, model.unitRegistry());
    description.masterVolume = model.masterVolume();
    description.metronomeEnabled = model.metronomeEnabled();
    description.records = model.recording() || model.willRecord();
    description.startPosition = [&model] { return model.currentPosition(); };
    description.parametersChanged = [&model](const std::shared_ptr<KRSoundBus>& bus) {
        model.postAsyncNotificationName(KRSoundTrackParametersDidChangeNotification, std::static_pointer_cast<void>(bus));
    };
    return description;
}
