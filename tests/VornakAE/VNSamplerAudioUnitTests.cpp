/*
 * Tests VNSamplerAudioUnit by building a sampler on a kit of ramp WAVs, setting a 48 kHz stereo
 * float output, a polyphony and the kit, then initializing and starting it. Notes are started
 * under a RealtimeGuard that counts allocations and locks, and audio is pulled one cycle at a time
 * through guardedPull, so every render is also checked for real-time behaviour. The tests cover
 * voice allocation and note bookkeeping, volume from velocity and kit gain, sample-exact start
 * offsets, whole-slice playback, swapping kits while voices sound, note-offs from another thread,
 * and refusing to initialize without a playable kit.
 */
#include "VNSamplerAudioUnit.h"

#include "EngineTestSupport.h"
#include "SoundKitFixtures.h"
#include "TestSupport.h"
#include "VNBufferInputAudioUnit.h"
#include "VNSoundKit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace fs = std::filesystem;
using namespace EngineTest;
using SoundKitTest::rampValue;

namespace {

constexpr double kRate = 48000;

// A started sampler on a ramp kit: notes 36..51 each play the same `frames` ramp frames.
struct Fixture {
    // The id names the kit folder under the test home, so two fixtures alive at once (f and g
    // below) need different ids. ok stays false when either initialize or start fails, and each
    // test asserts it before playing.
    explicit Fixture(uint32_t polyphony = 16, uint64_t frames = 1000, const std::string& id = "ramp")
    {
        folder = TestSupport::home() / "kits" / id;
        SoundKitTest::writeRampKit(folder, id, frames);
        sampler = std::make_shared<VNSamplerAudioUnit>();
        const auto format = floatFormat(kRate, 2);
        sampler->setOutputStreamFormat(&format);
        sampler->setPolyphony(polyphony);
        sampler->setSoundKit(std::make_shared<VNSoundKit>(folder));
        ok = sampler->initialize() && sampler->start();
    }
    // One cycle under the real-time guard; the left and right samples.
    std::pair<std::vector<float>, std::vector<float>> render(uint64_t frames)
    {
        Buffers buffers(2, frames);
        uint32_t flags = 0;
        EXPECT_EQ(guardedPull(*sampler, &buffers.list, frames, &flags), 0);
        std::pair<std::vector<float>, std::vector<float>> out;
        // When the render flags its output as silence, the buffer contents are not used. Zeros are
        // substituted so that callers can compare sample by sample either way.
        if (flags & kAudioUnitRenderAction_OutputIsSilence) {
            out.first.assign(frames, 0.0f);
            out.second.assign(frames, 0.0f);
        } else {
            out.first.assign(buffers.channel(0), buffers.channel(0) + frames);
            out.second.assign(buffers.channel(1), buffers.channel(1) + frames);
        }
        return out;
    }
    bool start(uint8_t note, uint32_t offset = 0, uint8_t velocity = 127)
    {
        // The guard covers only the startNote call, so any allocation or lock inside it counts as
        // a violation.
        RealtimeGuard guard;
        const bool started = sampler->startNote(note, offset, velocity);
        EXPECT_EQ(guard.violations(), 0u) << "startNote allocated or locked";
        return started;
    }
    fs::path folder;
    std::shared_ptr<VNSamplerAudioUnit> sampler;
    bool ok = false;
};

} // namespace

TEST(VNSamplerAudioUnit, PolyphonyAndNoteNumbers)
{
    Fixture f(2);
    ASSERT_TRUE(f.ok);
    EXPECT_TRUE(f.start(36));
    EXPECT_TRUE(f.start(38));
    // With polyphony 2, notes 36 and 38 hold both voices, so a third note is refused. A second
    // start of 36 is refused because that note is still marked as playing.
    EXPECT_FALSE(f.start(40)) << "no voice left";
    EXPECT_FALSE(f.start(36)) << "already playing";
    f.render(100);

    // Stopped, 36 may start again; it waits for a free voice, then takes it while the
    // first 36 is forgotten but still sounding on its own voice.
    f.sampler->stopNote(36, 0);
    EXPECT_FALSE(f.start(36));
    // A third voice is needed so that the restarted 36 finds a free voice while the first 36 keeps
    // sounding on voice 0.
    Fixture g(3, 1000, "ramp3");
    ASSERT_TRUE(g.ok);
    ASSERT_TRUE(g.start(36));
    g.render(100);
    g.sampler->stopNote(36, 0);
    ASSERT_TRUE(g.start(36, 0, 127));
    // The restarted note takes voice 1 because voice 0 is still running the first 36.
    EXPECT_EQ(g.sampler->voiceOfNote(36), 1);
    EXPECT_TRUE(g.sampler->voices()[0]->running());
    const auto out = g.render(10);
    // Both voices at unity: the first 100 frames on, the second from 0.
    EXPECT_FLOAT_EQ(out.first[0], rampValue(0, 0, 100) + rampValue(0, 0, 0));

    // A note the kit does not map is refused and takes no voice.
    EXPECT_FALSE(g.start(20));
    // Voice 2 is still idle, which shows that the refused note 20 consumed nothing.
    EXPECT_FALSE(g.sampler->voices()[2]->running());

    // stop then start forgets every note.
    g.sampler->stop();
    // Both 36 voices may still be sounding, yet 36 starts again because stop and start clear the
    // note table.
    ASSERT_TRUE(g.sampler->start());
    EXPECT_TRUE(g.start(36));
}

TEST(VNSamplerAudioUnit, VolumeIsVelocityTimesKitGain)
{
    struct Case {
        uint8_t velocity;
        int64_t gain;
        float volume;
    };
    // Volume is velocity/127 times gain/127. For example, velocity 100 with gain 40 gives
    // 4000/16129, gain 255 goes above unity at 255/127, and velocity 0 is silent.
    const Case cases[] = {
        { 127, 127, 1.0f },
        { 64, 127, 64.0f / 127.0f },
        { 127, 255, 255.0f / 127.0f },
        { 100, 40, 4000.0f / 16129.0f },
        { 0, 127, 0.0f },
    };
    for (const Case& c : cases) {
        const std::string id = "gain-" + std::to_string(c.velocity) + "-" + std::to_string(c.gain);
        const fs::path folder = TestSupport::home() / "kits" / id;
        fs::create_directories(folder);
        SoundKitTest::writeRampWav(folder / "ramp.wav", 0, 2, 500);
        SoundKitTest::writeDescriptor(folder,
            SoundKitTest::kit(id, { SoundKitTest::loop("ramp.wav", { SoundKitTest::slice("s", 0, -1) }) },
                { SoundKitTest::mapping("s", 60, 60, 48, c.gain) }));
        VNSamplerAudioUnit sampler;
        const auto format = floatFormat(kRate, 2);
        sampler.setOutputStreamFormat(&format);
        sampler.setSoundKit(std::make_shared<VNSoundKit>(folder));
        ASSERT_TRUE(sampler.initialize() && sampler.start());
        // A voice that played loud before must not ramp down into the new note.
        ASSERT_TRUE(sampler.startNote(60, 0, 127));
        sampler.stopNote(60, 0);
        Buffers warm(2, 512);
        uint32_t flags = 0;
        guardedPull(sampler, &warm.list, 512, &flags);
        ASSERT_TRUE(sampler.startNote(60, 0, c.velocity)) << id;
        ASSERT_EQ(sampler.voiceOfNote(60), 0) << "the voice that played before";
        Buffers buffers(2, 64);
        flags = 0;
        guardedPull(sampler, &buffers.list, 64, &flags);
        // Frames 0, 21, 42 and 63 are sampled, one from each part of the 64-frame block.
        for (uint32_t n = 0; n < 64; n += 21) {
            // The base note is not applied: the slice plays at its own speed.
            EXPECT_NEAR(buffers.channel(0)[n], rampValue(0, 0, n) * c.volume, 1e-6) << id << " frame " << n;
            EXPECT_NEAR(buffers.channel(1)[n], rampValue(0, 1, n) * c.volume, 1e-6) << id << " frame " << n;
        }
        // A silent note still holds its voice until the slice ends.
        EXPECT_TRUE(sampler.voices()[0]->running());
        EXPECT_FALSE(sampler.startNote(60, 0, 127));
    }
}

TEST(VNSamplerAudioUnit, NotesStartSampleExactAtTheirOffset)
{
    Fixture f(4, 6000);
    ASSERT_TRUE(f.ok);
    for (uint64_t frames : frameCounts()) {
        // The offsets cover the block start, one frame in, mid-block, the last frame, and five
        // frames past the block, which must carry over into the next cycle.
        for (uint32_t offset : { 0u, 1u, uint32_t(frames / 2), uint32_t(frames - 1), uint32_t(frames + 5) }) {
            // Restarting the unit forgets note 40 from the previous pass so that it can start
            // again.
            f.sampler->stop();
            ASSERT_TRUE(f.sampler->start());
            ASSERT_TRUE(f.start(40, offset));
            std::vector<float> left;
            // Cycles are rendered until the note's offset plus 40 frames have been collected,
            // whatever the block size.
            while (left.size() < offset + 40) {
                const auto out = f.render(frames);
                left.insert(left.end(), out.first.begin(), out.first.end());
            }
            for (uint32_t n = 0; n < offset; ++n)
                ASSERT_EQ(left[n], 0.0f) << "frames " << frames << " offset " << offset << " at " << n;
            for (uint32_t i = 0; i < 40; ++i)
                ASSERT_FLOAT_EQ(left[offset + i], rampValue(0, 0, i))
                    << "frames " << frames << " offset " << offset << " at " << i;
        }
    }
}

TEST(VNSamplerAudioUnit, PlaysTheWholeSliceAndFreesTheVoice)
{
    // One voice and a 300-frame slice. Started at offset 10, the ramp fills output frames 10 to
    // 309, and 4 × 128 = 512 frames leave 310 to 511 to check for silence.
    Fixture f(1, 300);
    ASSERT_TRUE(f.ok);
    ASSERT_TRUE(f.start(36, 10));
    f.sampler->stopNote(36, 0); // released at once: still plays to the end
    std::vector<float> left;
    for (int i = 0; i < 4; ++i) {
        const auto out = f.render(128);
        left.insert(left.end(), out.first.begin(), out.first.end());
    }
    for (uint32_t i = 0; i < 300; ++i)
        ASSERT_FLOAT_EQ(left[10 + i], rampValue(0, 0, i)) << i;
    for (size_t i = 310; i < left.size(); ++i)
        ASSERT_EQ(left[i], 0.0f) << i;
    EXPECT_FALSE(f.sampler->voices()[0]->running());
    EXPECT_TRUE(f.start(37));
}

TEST(VNSamplerAudioUnit, KitChangedWhileVoicesSoundStaysMappedUntilUninitialize)
{
    Fixture f(4, 3000);
    ASSERT_TRUE(f.ok);
    ASSERT_TRUE(f.start(36));
    f.render(256);
    const fs::path other = TestSupport::home() / "kits" / "other";
    SoundKitTest::writeRampKit(other, "other", 200);
    std::weak_ptr<VNSoundKit> first = f.sampler->soundKit();
    f.sampler->setSoundKit(std::make_shared<VNSoundKit>(other));
    EXPECT_FALSE(first.expired()) << "the open kit is kept while voices may play from it";
    EXPECT_FALSE(f.start(37)) << "new notes wait for the new kit";
    const auto out = f.render(256);
    // The old voice keeps playing the first kit: after 256 earlier frames, index 255 of this block
    // is ramp frame 256 + 255 = 511.
    EXPECT_FLOAT_EQ(out.first[255], rampValue(0, 0, 511));

    f.sampler->stop();
    f.sampler->uninitialize();
    // Only uninitialize releases the old kit. After reinitializing, a voice plays the new kit's
    // 200-frame slice.
    EXPECT_TRUE(first.expired());
    ASSERT_TRUE(f.sampler->initialize() && f.sampler->start());
    ASSERT_TRUE(f.start(37));
    EXPECT_EQ(f.sampler->voices()[0]->frames(), 200u);
}

TEST(VNSamplerAudioUnit, NoteOffsFromAnotherThreadWhileRendering)
{
    // One thread keeps sending note-offs for all 16 mapped notes while the main thread starts
    // notes at offsets inside each 64-frame block and renders. Realtime violations and nonzero
    // render statuses fail through the fixture's EXPECTs.
    Fixture f(16, 400);
    ASSERT_TRUE(f.ok);
    std::atomic<bool> done { false };
    std::thread seeker([&] {
        while (!done.load())
            for (uint8_t note = 36; note <= 51; ++note)
                f.sampler->stopNote(note, 0);
    });
    for (int cycle = 0; cycle < 200; ++cycle) {
        for (uint8_t note = 36; note <= 51; ++note)
            f.start(note, uint32_t(cycle % 64));
        f.render(64);
    }
    done = true;
    seeker.join();
}

TEST(VNSamplerAudioUnit, FailsToInitializeWithoutAPlayableKit)
{
    VNSamplerAudioUnit sampler;
    const auto format = floatFormat(kRate, 2);
    sampler.setOutputStreamFormat(&format);
    // Initialize fails with no kit set, and again with a kit whose folder holds nothing. While
    // uninitialized, startNote refuses any note.
    EXPECT_FALSE(sampler.initialize());
    EXPECT_FALSE(sampler.initialized());
    sampler.setSoundKit(std::make_shared<VNSoundKit>(TestSupport::home() / "no-kit"));
    EXPECT_FALSE(sampler.initialize());
    EXPECT_FALSE(sampler.initialized());
    EXPECT_FALSE(sampler.startNote(36, 0, 127));
}
