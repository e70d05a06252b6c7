#include "KRSoundRecordingAudioUnit.h"
#include "RecorderTestSupport.h"

#include "../VornakAE/DeviceTestSupport.h"
#include "../VornakAE/EngineTestSupport.h"
#include "AudioSession.h"
#include "VNInputAudioUnit.h"
#include "VNInputOutputAudioUnit.h"
#include "VNOutputAudioUnit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

using namespace RecorderTest;

namespace {

// Waits, as the wall clock makes a paced device wait, until the helper has the next
// segment ready; a free-running device would otherwise outrun it in milliseconds.
void letTheHelperCatchUp(const KRSoundRecordingAudioUnit& recorder)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (recorder.awaitsNextSegment() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

struct PulledRecorder {
    std::shared_ptr<KRSoundTrack> track;
    std::shared_ptr<SawSource> source;
    std::shared_ptr<KRSoundRecordingAudioUnit> recorder;
    EngineTest::Buffers buffers;
    uint32_t channels;

    PulledRecorder(uint32_t rate, uint32_t channels, uint64_t maxFrames)
        : track(track16(rate, channels))
        , source(std::make_shared<SawSource>(*track->format()))
        , recorder(std::make_shared<KRSoundRecordingAudioUnit>(track))
        , buffers(channels, maxFrames, 2)
        , channels(channels)
    {
        EXPECT_TRUE(recorder->attach(source));
        EXPECT_TRUE(recorder->initialize());
    }
    ~PulledRecorder()
    {
        if (recorder->running())
            recorder->stop();
        recorder->uninitialize();
    }
    // One cycle as the device thread runs it; fails the test on an allocation or a lock.
    void pull(uint64_t frames)
    {
        letTheHelperCatchUp(*recorder);
        buffers.reset(frames, 2);
        uint32_t flags = 0;
        EXPECT_EQ(EngineTest::guardedPull(*recorder, &buffers.list, frames, &flags), 0);
    }
};

double durationOf(const KRMutableAudioSegment& segment) { return segment.range().duration; }

} // namespace

// Ten minutes pulled straight through the recorder: three contiguous segments whose
// samples are the input without a frame lost or repeated at the rolls. A cycle longer
// than the 0.25 s left before the capacity rolls early instead of being refused.
TEST(KRSoundRecordingAudioUnit, TenMinutesRollIntoThreeContiguousSegmentsWithoutLosingAFrame)
{
    struct Case {
        uint32_t rate;
        uint64_t frames;
        double firstMinimum; // the shortest the first two segments may be
    };
    for (const Case c : { Case { 44100, 512, 299.75 }, Case { 8000, 4096, 299.0 } }) {
        SCOPED_TRACE(c.rate);
        PulledRecorder r(c.rate, 1, c.frames);
        r.recorder->setRecordEnabled(true);
        r.recorder->setCurrentPosition(3.0);
        ASSERT_TRUE(r.recorder->start());
        const uint64_t cycles = uint64_t(std::ceil(600.0 * c.rate / double(c.frames)));
        for (uint64_t i = 0; i < cycles; ++i)
            r.pull(c.frames);
        r.recorder->stop();

        const auto segments = r.recorder->recordedAudioSegments();
        ASSERT_EQ(segments.size(), 3u);
        EXPECT_EQ(segments[0]->range().location, 3.0);
        for (size_t s = 0; s < 2; ++s) {
            EXPECT_GE(durationOf(*segments[s]), c.firstMinimum);
            EXPECT_LE(durationOf(*segments[s]), KRSoundRecordingAudioUnit::kSegmentCapacity);
            EXPECT_NEAR(
                segments[s + 1]->range().location, segments[s]->range().location + durationOf(*segments[s]), 1e-9);
        }
        std::string where;
        EXPECT_EQ(sawRunLength(segments, 1, &where), int64_t(cycles * c.frames)) << where;
        EXPECT_EQ(r.recorder->lostCycles(), 0u);
        EXPECT_NEAR(r.recorder->currentPosition(), 3.0 + double(cycles * c.frames) / c.rate, 1e-6);
    }
}

// Seeks and armings while running, each applied at the next cycle.
TEST(KRSoundRecordingAudioUnit, SeeksAndReArmingBeginSegmentsWhereTheyHappen)
{
    PulledRecorder r(44100, 2, 441);
    r.recorder->setRecordEnabled(true);
    ASSERT_TRUE(r.recorder->start());
    ASSERT_EQ(r.recorder->recordedAudioSegments().size(), 1u) << "start begins one segment";

    r.recorder->setCurrentPosition(5.0); // the segment is still empty: it moves
    r.pull(441);
    auto segments = r.recorder->recordedAudioSegments();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0]->range().location, 5.0);
    EXPECT_EQ(segments[0]->dataSize(), 441u * 2);

    r.recorder->setRecordEnabled(false); // disarming alone adds nothing, records nothing
    r.pull(441);
    EXPECT_EQ(r.recorder->recordedAudioSegments().size(), 1u);
    EXPECT_EQ(segments[0]->dataSize(), 441u * 2);

    r.recorder->setRecordEnabled(true); // re-arming begins one at the position of the re-arm
    r.pull(441);
    r.recorder->setCurrentPosition(1.0); // a seek with audio in the last one begins another
    r.pull(441);
    segments = r.recorder->recordedAudioSegments();
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_NEAR(segments[1]->range().location, 5.02, 1e-12);
    EXPECT_EQ(segments[2]->range().location, 1.0);
    for (const auto& segment : segments)
        EXPECT_NEAR(segment->range().duration, 0.01, 1e-12);
    EXPECT_NEAR(r.recorder->currentPosition(), 1.01, 1e-12);

    // Both channels arrive, in order: the frames the disarmed cycle skipped are missing.
    const auto left = samplesOf(*segments[1], 0);
    const auto right = samplesOf(*segments[2], 1);
    EXPECT_EQ(left[0], sawSample(882, 0));
    EXPECT_EQ(right[0], sawSample(1323, 1));
}

// The input passes to the client unchanged whether recording or not.
TEST(KRSoundRecordingAudioUnit, PassesItsInputThrough)
{
    PulledRecorder r(48000, 2, 256);
    ASSERT_TRUE(r.recorder->start());
    for (bool enabled : { false, true }) {
        r.recorder->setRecordEnabled(enabled);
        const uint64_t first = r.source->position;
        r.pull(256);
        for (uint32_t c = 0; c < 2; ++c) {
            const auto* samples = static_cast<const int16_t*>(r.buffers.list.buffers[c].data);
            for (uint64_t i = 0; i < 256; ++i)
                ASSERT_EQ(samples[i], sawSample(first + i, c)) << "channel " << c << " frame " << i;
        }
    }
}

// The road of a recording on the sound device: input unit -> recorder -> output unit,
// on the null device running free. Ten minutes at 44.1 kHz make three contiguous
// segments holding what the device captured, without a frame lost at the rolls.
TEST(KRSoundRecordingAudioUnit, TenMinutesFromTheNullDeviceKeepEveryFrame)
{
    struct Capture {
        std::shared_ptr<KRSoundRecordingAudioUnit> recorder;
        uint64_t frame = 0;
        std::atomic<uint64_t> violations { 0 };
        std::optional<RealtimeGuard> guard;
    } capture;

    AudioDeviceOptions options;
    options.backend = AudioBackend::Null;
    options.nullPacing = NullDevicePacing::FreeRunning;
    options.testHooks.context = &capture;
    options.testHooks.beforeCycle
        = [](void* context, float* const* input, uint32_t channels, uint32_t frames, uint64_t) {
              auto& self = *static_cast<Capture*>(context);
              for (uint32_t c = 0; c < channels; ++c)
                  for (uint32_t i = 0; i < frames; ++i)
                      input[c][i] = float(sawSample(self.frame + i)) / 32768.0f;
              self.frame += frames;
              letTheHelperCatchUp(*self.recorder);
              self.guard.emplace();
          };
    options.testHooks.afterCycle = [](void* context, const float* const*, uint32_t, uint32_t, uint64_t) {
        auto& self = *static_cast<Capture*>(context);
        self.violations += self.guard->violations();
        self.guard.reset();
    };
    AudioSession::shared().setDeviceOptions(options);

    auto track = track16(44100, 1);
    auto input = std::make_shared<VNInputAudioUnit>();
    input->setOutputStreamFormat(track->format());
    capture.recorder = std::make_shared<KRSoundRecordingAudioUnit>(track);
    ASSERT_TRUE(capture.recorder->attach(input));
    auto output = std::make_shared<VNOutputAudioUnit>();
    ASSERT_TRUE(output->attach(capture.recorder));
    ASSERT_TRUE(output->initialize());
    capture.recorder->setRecordEnabled(true);
    capture.recorder->setCurrentPosition(0);
    ASSERT_TRUE(output->start());
    // Ten minutes of audio take seconds on an idle machine and minutes on a loaded one
    // (this tree runs under sanitizers): the deadline is one no machine that works reaches.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    while (capture.recorder->currentPosition() < 600.5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    output->stop();
    const auto segments = capture.recorder->recordedAudioSegments();
    output->uninitialize();
    // The device stays open between graphs: closed, it calls the hooks no more.
    VNInputOutputAudioUnit::sharedInstance()->closeDevice();
    AudioSession::shared().setDeviceOptions(AudioDeviceOptions {});

    ASSERT_GE(capture.recorder->currentPosition(), 600.5) << "waited 600 s for the device to record 600.5 s";
    ASSERT_EQ(segments.size(), 3u);
    for (size_t s = 0; s < 2; ++s) {
        EXPECT_GE(durationOf(*segments[s]), 299.75);
        EXPECT_NEAR(segments[s + 1]->range().location, segments[s]->range().location + durationOf(*segments[s]), 1e-9);
    }
    const int64_t recorded = int64_t(std::llround(capture.recorder->currentPosition() * 44100));
    std::string where;
    EXPECT_EQ(sawRunLength(segments, 1, &where), recorded) << where;
    EXPECT_EQ(capture.recorder->lostCycles(), 0u);
    EXPECT_EQ(capture.violations.load(), 0u);
}
