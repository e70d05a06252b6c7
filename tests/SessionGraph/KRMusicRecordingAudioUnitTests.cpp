#include "KRMusicRecordingAudioUnit.h"

#include "../VornakAE/EngineTestSupport.h"
#include "KRMusicSegment.h"
#include "KRSoundTrack.h"
#include "MainRunLoop.h"
#include "VNSampleFormat.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace {

// Plays the part of a music track unit: sends the MIDI messages scheduled for a cycle
// from inside its render, as a track unit does on the render thread.
class MessageSource : public VNAudioUnit {
public:
    explicit MessageSource(const StreamDescription& format) { setOutputStreamFormat(&format); }
    VNStatus render(AudioBufferList*, uint64_t, const AudioTimeStamp*, uint32_t* flags) noexcept override
    {
        auto [first, last] = messages.equal_range(cycle++);
        for (auto it = first; it != last; ++it) {
            VNMIDIEvent event { { it->second[0], it->second[1], it->second[2] }, 0 };
            messageClients(KRAudioUnitMessageMIDI, &event);
        }
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        return 0;
    }
    std::multimap<uint64_t, std::array<uint8_t, 3>> messages;
    uint64_t cycle = 0;
};

// 375 frames at 48 kHz are 2^-7 s, so positions add up exactly; at 120 BPM a beat is 64 cycles.
constexpr double kRate = 48000;
constexpr uint64_t kFrames = 375;

struct MusicRig {
    std::shared_ptr<KRSoundTrack> track;
    std::shared_ptr<MessageSource> source;
    std::shared_ptr<KRMusicRecordingAudioUnit> recorder;

    MusicRig()
    {
        const StreamDescription format = VNSampleFormat::floatFormat(kRate, 2);
        track = KRSoundTrack::create(&format, KRTrackTypeMusic);
        source = std::make_shared<MessageSource>(format);
        recorder = std::make_shared<KRMusicRecordingAudioUnit>(track);
        recorder->setOutputStreamFormat(&format);
        EXPECT_TRUE(recorder->attach(source));
        EXPECT_TRUE(recorder->initialize());
    }
    ~MusicRig() { recorder->uninitialize(); }

    // Renders on a thread of its own, as the device does.
    void render(uint64_t cycles)
    {
        std::thread device([&] {
            EngineTest::Buffers buffers(2, kFrames);
            for (uint64_t i = 0; i < cycles; ++i) {
                buffers.reset(kFrames);
                uint32_t flags = 0;
                EngineTest::guardedPull(*recorder, &buffers.list, kFrames, &flags);
            }
        });
        device.join();
    }
};

} // namespace

TEST(KRMusicRecordingAudioUnit, NotesAreTimedInBeatsFromTheSegmentStart)
{
    MusicRig rig;
    // Beat 1.5 from the start is cycle 96; half a beat later, cycle 128.
    rig.source->messages = {
        { 96, { 0x90, 60, 100 } },
        { 100, { 0x90, 0xC0, 0 } }, // velocity 0 is still a note; the top bit of the note is cleared
        { 110, { 0x91, 61, 100 } }, // other channels are not recorded
        { 120, { 0x81, 60, 0 } }, // nor their note-offs
        { 128, { 0x80, 60, 0 } }, { 140, { 0x80, 60, 0 } }, // a second note-off leaves the note alone
        { 150, { 0x80, 62, 0 } }, // a note-off without its note-on is ignored
    };
    rig.recorder->setRecordEnabled(true);
    rig.recorder->setCurrentPosition(10.0);
    ASSERT_TRUE(rig.recorder->start());
    rig.render(200);
    rig.recorder->stop();
    EXPECT_FALSE(rig.recorder->recordEnabled()) << "stop disables recording";

    const auto segments = rig.recorder->recordedMusicSegments();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0]->range().location, 10.0);
    EXPECT_EQ(segments[0]->range().duration, 200 * kFrames / kRate);
    const auto& notes = segments[0]->notes()->notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], (VNNoteInfo { 1, 1920, 1920, 60, 100 }));
    EXPECT_EQ(notes[1], (VNNoteInfo { 1, 2160, 0, 0x40, 0 })); // 1.5625 beats
}

TEST(KRMusicRecordingAudioUnit, SeeksAndSwitchesOpenAndCloseSegments)
{
    MusicRig rig;
    rig.source->messages = { { 10, { 0x90, 50, 90 } }, { 30, { 0x90, 51, 90 } }, { 60, { 0x90, 52, 90 } } };
    rig.recorder->setTempo(60);
    rig.recorder->setRecordEnabled(true);
    ASSERT_TRUE(rig.recorder->start());
    rig.render(20);
    rig.recorder->setCurrentPosition(100.0); // closes the first, begins the second
    rig.render(20);
    rig.recorder->setRecordEnabled(false); // closes the second; the note of cycle 60 is not recorded
    rig.render(40);
    EXPECT_EQ(rig.recorder->currentPosition(), 100.0 + 60 * kFrames / kRate);

    const auto segments = rig.recorder->recordedMusicSegments();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0]->range().location, 0.0);
    EXPECT_EQ(segments[0]->range().duration, 20 * kFrames / kRate);
    EXPECT_EQ(segments[1]->range().location, 100.0);
    EXPECT_EQ(segments[1]->range().duration, 20 * kFrames / kRate);
    ASSERT_EQ(segments[0]->notes()->noteCount(), 1u);
    ASSERT_EQ(segments[1]->notes()->noteCount(), 1u);
    EXPECT_EQ(segments[1]->notes()->notes()[0].note, 51);
    // At 60 BPM cycle 10 is 10 * 2^-7 s = 0.078125 beats: tick 300.
    EXPECT_EQ(segments[0]->notes()->notes()[0].tick, 300);
    rig.recorder->stop();
}
