/*
 * Tests the pad instrument unit, which sits between an upstream track and downstream clients. Pads
 * struck through startNote and stopNote send MIDI downstream and play the kit's slices. MIDI from
 * the upstream track plays within the same cycle and is not passed on. A scripted track and a
 * recording listener surround the instrument, and Rig wires them up, writes a ramp kit, and
 * initializes and starts the unit. Further tests cover the frame-exact timing of a real music
 * track at several buffer sizes, kit changes and identifier checks, silence from a missing kit,
 * and the plugin's instance parameters.
 */
#include "DLMIDIAudioUnit.h"
#include "DLMIDIPlugin.h"
#include "KRMusicSegment.h"
#include "KRMusicTrackAudioUnit.h"
#include "KRSoundTrack.h"

#include "../VornakAE/EngineTestSupport.h"
#include "../VornakAE/SoundKitFixtures.h"
#include "Sandbox.h"
#include "VNSamplerAudioUnit.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace fs = std::filesystem;
using namespace EngineTest;
using SoundKitTest::rampValue;

namespace {

// Sample rate shared by every format in these tests.
constexpr double kRate = 48000;

// The downstream client: records what reaches it.
class Listener : public VNAudioUnit {
public:
    // Only MIDI and reinitialize messages are recorded; the first three bytes of each MIDI event
    // are copied in arrival order.
    VNStatus processMessage(uint32_t message, void* argument, VNAudioUnit*, VNAudioUnit*) override
    {
        if (message == KRAudioUnitMessageMIDI) {
            const auto* b = static_cast<const VNMIDIEvent*>(argument)->bytes;
            midi.push_back({ b[0], b[1], b[2] });
        } else if (message == KRAudioUnitMessageReinitialize) {
            ++reinitializations;
        }
        return 0;
    }
    std::vector<std::array<uint8_t, 3>> midi;
    int reinitializations = 0;
};

// A music track stand-in: sends this cycle's MIDI downstream while it renders, then
// fills the buffers with a value the instrument must not pass on.
class ScriptedTrack : public VNAudioUnit {
public:
    // Stereo float output at the test rate, matching the instrument's format.
    ScriptedTrack()
    {
        const auto format = floatFormat(kRate, 2);
        setOutputStreamFormat(&format);
        script.reserve(64);
    }
    // The scripted messages go out before any audio is written, so the instrument handles this
    // cycle's track MIDI during its own pull of the track. Clearing the script sends each message
    // only once.
    VNStatus render(AudioBufferList* io, uint64_t frames, const AudioTimeStamp*, uint32_t*) noexcept override
    {
        ++renders;
        for (auto& bytes : script) {
            VNMIDIEvent event { { bytes[0], bytes[1], bytes[2] }, 0 };
            messageClients(KRAudioUnitMessageMIDI, &event);
        }
        script.clear();
        // Every channel and frame gets the marker value, so a 9.0 in the instrument's output would
        // show the track's audio leaking through.
        for (uint32_t b = 0; b < io->numberBuffers; ++b)
            for (uint64_t i = 0; i < frames; ++i)
                static_cast<float*>(io->buffers[b].data)[i] = 9.0f;
        return 0;
    }
    std::vector<std::array<uint8_t, 3>> script;
    int renders = 0;
};

// An instrument between a scripted track and a listener, on a ramp kit stored as a
// loop kit (notes 36..51, `frames` frames each).
struct Rig {
    // Only the default name gets a kit written; any other name, such as "gone.vnloop", stays
    // missing on disk. The track is attached upstream and the listener downstream before the kit
    // is set and the unit is initialized.
    explicit Rig(const std::string& kit = "ramp.vnloop", uint64_t frames = 300)
    {
        if (kit == "ramp.vnloop")
            SoundKitTest::writeRampKit(Sandbox::documents() / "vnloop" / kit, kit, frames);
        instrument = std::make_shared<DLMIDIAudioUnit>();
        const auto format = floatFormat(kRate, 2);
        instrument->setOutputStreamFormat(&format);
        instrument->attach(track);
        listener->attach(instrument);
        instrument->setSoundKit(kit);
        // Setting the kit during setup may already ask the listener to reinitialize; zeroing the
        // count lets tests count only the requests made after setup.
        listener->reinitializations = 0;
        ok = instrument->initialize() && instrument->start();
    }
    // Teardown reverses setup: stop before uninitialize, then the listener lets go of the
    // instrument.
    ~Rig()
    {
        instrument->stop();
        instrument->uninitialize();
        listener->detach(instrument.get());
    }
    // Pulls one cycle and returns channel 0. When the unit flags silence, the buffer contents are
    // not read and zeros are returned instead.
    std::vector<float> render(uint64_t frames, uint32_t* flagsOut = nullptr)
    {
        Buffers buffers(2, frames);
        uint32_t flags = 0;
        EXPECT_EQ(guardedPull(*instrument, &buffers.list, frames, &flags), 0);
        if (flagsOut)
            *flagsOut = flags;
        if (flags & kAudioUnitRenderAction_OutputIsSilence)
            return std::vector<float>(frames, 0.0f);
        return std::vector<float>(buffers.channel(0), buffers.channel(0) + frames);
    }
    std::shared_ptr<ScriptedTrack> track = std::make_shared<ScriptedTrack>();
    std::shared_ptr<DLMIDIAudioUnit> instrument;
    std::shared_ptr<Listener> listener = std::make_shared<Listener>();
    bool ok = false;
};

} // namespace

// A press and release before any render send note-on 36 and note-off 36 downstream at once. The
// whole 300-frame slice still plays over three 128-frame cycles, 384 frames in all, so frames 300
// to 383 must be zero.
TEST(DLMIDIAudioUnit, PadPressAndReleaseInOneCycleSoundsTheWholeSlice)
{
    Rig rig;
    ASSERT_TRUE(rig.ok);
    ASSERT_TRUE(rig.instrument->hasPlayableKit());
    rig.instrument->startNote(rig.instrument->padMap()[0], 127);
    rig.instrument->stopNote(rig.instrument->padMap()[0]);
    EXPECT_EQ(rig.listener->midi, (std::vector<std::array<uint8_t, 3>> { { 0x90, 36, 127 }, { 0x80, 36, 0 } }));

    std::vector<float> out;
    for (int i = 0; i < 3; ++i) {
        const auto cycle = rig.render(128);
        out.insert(out.end(), cycle.begin(), cycle.end());
    }
    for (uint32_t n = 0; n < 300; ++n)
        ASSERT_FLOAT_EQ(out[n], rampValue(0, 0, n)) << n;
    for (size_t n = 300; n < out.size(); ++n)
        ASSERT_EQ(out[n], 0.0f) << n;
    // Released: the pad plays again at once.
    rig.instrument->startNote(36, 127);
    EXPECT_FLOAT_EQ(rig.render(16)[5], rampValue(0, 0, 5));
}

TEST(DLMIDIAudioUnit, APadReleasedAndPressedAgainInOneCyclePlaysAgain)
{
    Rig rig;
    ASSERT_TRUE(rig.ok);
    ASSERT_TRUE(rig.instrument->hasPlayableKit());
    // The first render starts the note, so the sampler reports a voice for it; -1 would mean none.
    rig.instrument->startNote(36, 127);
    rig.render(64);
    ASSERT_GE(rig.instrument->sampler()->voiceOfNote(36), 0);
    const int first = rig.instrument->sampler()->voiceOfNote(36);
    // Released and struck again before the next cycle: the second strike is a new note.
    rig.instrument->stopNote(36);
    // A release followed by a strike within one cycle must not merge into a held note: a different
    // voice index shows a fresh start.
    rig.instrument->startNote(36, 127);
    rig.render(64);
    EXPECT_GE(rig.instrument->sampler()->voiceOfNote(36), 0);
    EXPECT_NE(rig.instrument->sampler()->voiceOfNote(36), first);
}

TEST(DLMIDIAudioUnit, TrackMessagesPlayAtOnceAndGoNoFurther)
{
    Rig rig;
    ASSERT_TRUE(rig.ok);
    // 0x99 is a note-on on the tenth channel for note 0x24 (36) at velocity 0x64 (100). 0xB0 is a
    // control change, and the last message is note 38 at velocity 0.
    rig.track->script = { { 0x99, 0x24, 0x64 }, { 0xB0, 0x07, 0x10 }, { 0x90, 38, 0 } };
    const auto out = rig.render(64);
    // The gain is velocity over 127, so frame 10 is the ramp value times 100/127.
    EXPECT_NEAR(out[10], rampValue(0, 0, 10) * 100.0f / 127.0f, 1e-6) << "channel ignored, velocity 100";
    EXPECT_TRUE(rig.listener->midi.empty());
    // The velocity-0 note holds its number (and a voice) until a note-off.
    EXPECT_GE(rig.instrument->sampler()->voiceOfNote(38), 0);
    // Note-offs for 38 and for 36, the latter again on the tenth channel, release both voices.
    rig.track->script = { { 0x80, 38, 0 }, { 0x89, 0x24, 0 } };
    rig.render(64);
    EXPECT_EQ(rig.instrument->sampler()->voiceOfNote(38), -1);
    EXPECT_EQ(rig.instrument->sampler()->voiceOfNote(36), -1);
}

// A music track's notes played by the instrument start at their own frames, whatever the
// device's cycles: every cycle length renders the samples worked out from the kit.
TEST(DLMIDIAudioUnit, ATracksNotesSoundAtTheirOwnFramesAtEveryBufferSize)
{
    // The kit has 300 frames a slice, and 2600 frames cover the last note's start at 2081 plus its
    // 300-frame slice.
    constexpr uint64_t kSlice = 300, kTotal = 2600;
    SoundKitTest::writeRampKit(Sandbox::documents() / "vnloop" / "ramp.vnloop", "ramp.vnloop", kSlice);
    // 120 BPM at 48 kHz: 24000 frames a beat, a tick 6.25 frames. Two notes at most
    // sound together, so the voices' order of summing cannot matter.
    struct Note {
        int32_t tick;
        uint8_t note, velocity;
        uint64_t frame;
    };
    // The frames are the ticks times 6.25, dropping the fraction. For example, tick 10 gives 62.5,
    // so 62, and tick 333 gives 2081.25, so 2081.
    const Note notes[] = { { 10, 36, 127, 62 }, { 100, 37, 100, 625 }, { 130, 38, 127, 812 }, { 160, 39, 127, 1000 },
        { 333, 40, 90, 2081 } };
    std::vector<float> expected(kTotal, 0.0f);
    // Overlapping slices add up. 16129 is 127 squared, so the factor equals velocity over 127.
    for (const Note& n : notes)
        for (uint64_t i = 0; i < kSlice; ++i)
            expected[n.frame + i] += rampValue(0, 0, i) * (float(n.velocity) * 127.0f / 16129.0f);

    // Sizes such as 441 divide neither the note frames nor the total, so notes land in the middle
    // of cycles.
    for (uint64_t cycle : { 64, 128, 256, 441, 512, 1024, 2048 }) {
        const auto format = floatFormat(kRate, 2);
        auto track = KRSoundTrack::create(&format, KRTrackTypeMusic);
        auto segment = std::make_shared<KRMusicSegment>();
        segment->setRange({ 0, 10 });
        for (const Note& n : notes) {
            VNNoteInfo info;
            info.beat = 0, info.tick = n.tick, info.duration = 10, info.note = n.note, info.velocity = n.velocity;
            // Duplicates are allowed so that insertion never drops a note of the list.
            segment->notes()->insertNote(info, VNDuplicates::Allowed);
        }
        track->addSegment(segment);
        auto player = std::make_shared<KRMusicTrackAudioUnit>(track);
        auto instrument = std::make_shared<DLMIDIAudioUnit>();
        instrument->setOutputStreamFormat(&format);
        ASSERT_TRUE(instrument->attach(player));
        instrument->setSoundKit("ramp.vnloop");
        ASSERT_TRUE(instrument->initialize() && instrument->start());
        ASSERT_TRUE(instrument->hasPlayableKit());
        std::vector<float> out;
        // Whole cycles are pulled until at least 2600 frames are in; the excess is trimmed
        // afterwards.
        while (out.size() < kTotal) {
            Buffers buffers(2, cycle);
            uint32_t flags = 0;
            ASSERT_EQ(guardedPull(*instrument, &buffers.list, cycle, &flags), 0);
            const bool silent = flags & kAudioUnitRenderAction_OutputIsSilence;
            for (uint64_t i = 0; i < cycle; ++i)
                out.push_back(silent ? 0.0f : buffers.channel(0)[i]);
        }
        instrument->stop();
        instrument->uninitialize();
        out.resize(kTotal);
        // Finds the first frame whose value differs exactly from the worked-out sum.
        size_t first = 0;
        while (first < kTotal && out[first] == expected[first])
            ++first;
        EXPECT_EQ(first, kTotal) << "cycles of " << cycle << ": frame " << first << " plays "
                                 << (first < kTotal ? out[first] : 0.0f) << " for "
                                 << (first < kTotal ? expected[first] : 0.0f);
    }
}

TEST(DLMIDIAudioUnit, KitChangesAskForOneRebuildAndRefuseIdentifiersThatEscape)
{
    Rig rig;
    ASSERT_TRUE(rig.ok);
    // Setting the kit already in use sends no reinitialize request.
    rig.instrument->setSoundKit("ramp.vnloop");
    EXPECT_EQ(rig.listener->reinitializations, 0);
    // A different name asks for exactly one rebuild, and the name is kept even though no such kit
    // exists.
    rig.instrument->setSoundKit("no-such-kit");
    EXPECT_EQ(rig.listener->reinitializations, 1);
    EXPECT_EQ(rig.instrument->soundKit(), "no-such-kit");
    // Until the rebuild, new notes find nothing.
    rig.instrument->startNote(36, 127);
    uint32_t flags = 0;
    // The render lets the queued strike be handled, and it finds no voice.
    rig.render(64, &flags);
    EXPECT_EQ(rig.instrument->sampler()->voiceOfNote(36), -1);

    // An identifier maps to a folder under Documents/vnloop, and names with separators or parent
    // references, absolute names and the empty name are refused.
    EXPECT_EQ(DLMIDIAudioUnit::folderOfSoundKit("x.vnloop"), Sandbox::documents() / "vnloop" / "x.vnloop");
    for (const char* hostile : { "../../etc.vnloop", "a/b.vnloop", "..", "/abs.vnloop", "" })
        EXPECT_FALSE(DLMIDIAudioUnit::folderOfSoundKit(hostile)) << hostile;
    // Even a path that would lead back to the same folder is refused, which leaves the sampler
    // with no kit.
    rig.instrument->setSoundKit("../ramp.vnloop/../ramp.vnloop");
    EXPECT_FALSE(rig.instrument->sampler()->soundKit());
}

TEST(DLMIDIAudioUnit, AMissingKitRendersSilenceWhileTheTrackPlaysOn)
{
    // Rig writes no kit for this name, so the folder is missing.
    Rig rig("gone.vnloop");
    ASSERT_TRUE(rig.ok) << "a missing kit must not stop the graph from being built";
    EXPECT_FALSE(rig.instrument->hasPlayableKit());
    rig.instrument->startNote(36, 127);
    rig.track->script = { { 0x90, 40, 127 } };
    uint32_t flags = 0;
    const auto out = rig.render(128, &flags);
    EXPECT_TRUE(flags & kAudioUnitRenderAction_OutputIsSilence);
    for (float v : out)
        ASSERT_EQ(v, 0.0f);
    // The track is still pulled once, so its MIDI is delivered even though no audio plays.
    EXPECT_EQ(rig.track->renders, 1);
    // The pad's message still goes downstream, for a recorder.
    EXPECT_EQ(rig.listener->midi.size(), 1u);
}

TEST(DLMIDIPlugin, InstancesAndParameters)
{
    auto plugin = DLMIDIPlugin::plugin();
    EXPECT_EQ(plugin->name(), "dlmidi");
    EXPECT_EQ(plugin->titleKey(), "Drumlet");
    EXPECT_EQ(plugin->type(), KRPluginTypeInstrument);

    // A default instance carries a fixed kit identifier as its only parameter.
    auto defaultInstrument = plugin->newInstance();
    EXPECT_EQ(plugin->parametersOfInstance(defaultInstrument.get()),
        (Value::Dictionary { { "SoundKit", "703B8AB7-16CD-4251-911D-F95827E46057" } }));
    const auto format = floatFormat(kRate, 2);
    defaultInstrument->setOutputStreamFormat(&format);
    ASSERT_TRUE(defaultInstrument->initialize() && defaultInstrument->start());
    auto* instrument = static_cast<DLMIDIAudioUnit*>(defaultInstrument.get());
    EXPECT_TRUE(instrument->hasPlayableKit()) << "the shipped pad kit";
    instrument->startNote(36, 127);
    Buffers buffers(2, 512);
    uint32_t flags = 0;
    guardedPull(*instrument, &buffers.list, 512, &flags);
    float peak = 0;
    for (uint32_t i = 0; i < 512; ++i)
        peak = std::max(peak, std::abs(buffers.channel(0)[i]));
    // A peak above 0.05 in the first 512 frames shows that the default kit sounds.
    EXPECT_GT(peak, 0.05f);
    defaultInstrument->stop();
    defaultInstrument->uninitialize();

    // Empty parameters give an empty kit name, which round-trips through the parameters.
    // Initialization still succeeds, but no kit is playable.
    auto none = plugin->newInstanceWithParameters({});
    EXPECT_EQ(plugin->parametersOfInstance(none.get()), (Value::Dictionary { { "SoundKit", "" } }));
    auto again = plugin->newInstanceWithParameters(plugin->parametersOfInstance(none.get()));
    EXPECT_EQ(static_cast<DLMIDIAudioUnit*>(again.get())->soundKit(), "");
    again->setOutputStreamFormat(&format);
    EXPECT_TRUE(again->initialize());
    EXPECT_FALSE(static_cast<DLMIDIAudioUnit*>(again.get())->hasPlayableKit());
    again->uninitialize();
    // An unknown kit name yields an empty list of sounds.
    EXPECT_TRUE(static_cast<DLMIDIPlugin*>(plugin.get())->soundsForKit("nothing").empty());
}
