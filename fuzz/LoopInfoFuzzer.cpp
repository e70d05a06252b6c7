// Loop property lists ("Info.plist" of a loop archive), beside two slice files "1.wav"
// and "2.wav". Whatever the list says, the kit descriptor written from it is JSON that
// names only plain files of the loop folder, and the track built from it holds notes that
// start on a beat and tick of the segment (ticks 0 to 3839), in order, none negative.

#include "AtomicFile.h"
#include "FuzzSupport.h"
#include "KRAudioSegment.h"
#include "KRModel.h"
#include "KRMusicSegment.h"
#include "KRPlugin.h"
#include "KRSessionManager.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRTrackFactory.h"
#include "KRVNLoopHandler.h"
#include "MainRunLoop.h"
#include "NotificationCenter.h"
#include "UndoManager.h"
#include "VNAudioUnit.h"
#include "Value.h"

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

class SilentUnit : public VNAudioUnit { };

// An instrument whose units do nothing: the loop's track needs one to play it.
class SilentInstrument : public KRPlugin {
public:
    std::shared_ptr<VNAudioUnit> newInstance() override { return std::make_shared<SilentUnit>(); }
    std::shared_ptr<VNAudioUnit> newInstanceWithParameters(const Value::Dictionary&) override { return newInstance(); }
    Value::Dictionary parametersOfInstance(VNAudioUnit*) override { return {}; }
    std::string name() const override { return "fuzz_instrument"; }
    std::string titleKey() const override { return "fuzz_instrument"; }
    KRPluginType type() const override { return KRPluginTypeInstrument; }
};

std::string waveFile()
{
    const StreamDescription format = KRTrackFactory::streamFormatForSampleRate(44100, 16, 1);
    uint8_t header[kKRWaveHeaderSize];
    KRInitWaveHeader(header, &format);
    KRPatchWaveHeaderSizes(header, 882);
    std::string wave(reinterpret_cast<const char*>(header), sizeof header);
    wave.append(882, '\x10');
    return wave;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Made once and never destroyed: the session they hold must not outlive, at exit,
    // the registries its objects leave when they go.
    static NotificationCenter& center = *new NotificationCenter;
    static KRModel& model = *new KRModel(FuzzSupport::scratch() / "no-list.plist", center, MainRunLoop::main());
    static KRSessionManager manager(model);
    static KRVNLoopHandler handler(model, manager);
    static const bool ready = [] {
        model.registerPlugin(std::make_shared<SilentInstrument>());
        model.setCurrentSession(manager.createSessionWithSampleRate(44100, 16));
        return true;
    }();
    (void)ready;

    const fs::path box = FuzzSupport::freshFolder("loop");
    const fs::path folder = box / "vnloop";
    fs::create_directory(folder);
    static const std::string wave = waveFile();
    writeFileAtomically(folder / "1.wav", wave);
    writeFileAtomically(folder / "2.wav", wave);
    writeFileAtomically(folder / "Info.plist", std::string_view(reinterpret_cast<const char*>(data), size));

    const std::string name = "fuzz.vnloop";
    if (!handler.createSoundKitJsonWithDataAtPath(box, name))
        return 0;
    const std::optional<Value> kit = Value::readJSONFile(folder / "SoundKit.json");
    if (!kit)
        FuzzSupport::broken("the kit descriptor is not JSON");
    for (const Value& loop : (*kit)["Loops"].array()) {
        const std::string file = loop["FileName"].stringValue();
        if (!KRIsPlainFileName(file) || !fs::is_regular_file(folder / file))
            FuzzSupport::broken("the kit names a file that is not in the loop folder");
    }

    const fs::path stored = KRVNLoopHandler::storedLoopsFolder() / name;
    std::error_code ignored;
    fs::remove_all(stored, ignored);
    if (!handler.saveKitAtDocDirectory(box, name))
        FuzzSupport::broken("a loop folder was not stored");
    const std::shared_ptr<KRSoundSession> session = model.currentSession();
    if (!handler.createTrackAndSegmentWithNumber(2, name))
        FuzzSupport::broken("a loop with a kit made no track");
    const std::shared_ptr<KRSoundTrack> track = session->tracks().back();
    for (const auto& segment : track->segments()) {
        const auto music = std::dynamic_pointer_cast<KRMusicSegment>(segment);
        int64_t previous = 0;
        for (const VNNoteInfo& note : music->notes()->notes()) {
            if (note.beat < 0 || note.tick < 0 || note.tick >= kVNTicksPerBeat || note.duration < 0 || note.note > 127
                || note.position() < previous)
                FuzzSupport::broken("a loop note lies outside its segment or out of order");
            previous = note.position();
        }
    }
    if (track->input())
        model.removeEffectForName(*track->input());
    session->removeTrack(track);
    model.undo().undoManager()->removeAllActions();
    fs::remove_all(stored, ignored);
    return 0;
}
