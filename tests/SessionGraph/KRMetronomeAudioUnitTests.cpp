#include "GraphTestSupport.h"
#include "KRMetronomeAudioUnit.h"
#include "KRMetronomeKit.h"
#include "MainRunLoop.h"
#include "NotificationCenter.h"
#include "VNSamplerAudioUnit.h"
#include "VNSoundKit.h"

#include <gtest/gtest.h>

#include <cmath>

using EngineTest::Buffers;
using EngineTest::guardedPull;

namespace {

struct Tick {
    int32_t measure, beat;
    double beats;
    bool operator==(const Tick&) const = default;
};

struct MetronomeFixture {
    // Where the unit announces its beats: a centre of the fixture's own.
    NotificationCenter center;
    // Without a kit the metronome opens one of its own.
    MetronomeFixture(double tempo, KRTimeSignature signature, bool enabled = true, double rate = 44100,
        std::shared_ptr<KRMetronomeKit> kit = nullptr)
        : unit(std::make_shared<KRMetronomeAudioUnit>())
    {
        MainRunLoop::main().resetForTesting();
        const auto mono = EngineTest::floatFormat(rate, 1);
        unit->setOutputStreamFormat(&mono);
        unit->setKit(std::move(kit));
        unit->setNotificationCenter(&center);
        EXPECT_TRUE(unit->initialize());
        EXPECT_TRUE(unit->sampler()->initialized()) << "the bundled kit opens";
        unit->setTempo(tempo);
        unit->setTimeSignature(signature);
        unit->setEnabled(enabled);
        EXPECT_TRUE(unit->start());
        token = center.addObserver(KRMetronomeAudioUnitDidTickNotification, unit.get(), [this](const Notification& n) {
            ticks.push_back(
                { n.userInfo["Measure"].intValue(), n.userInfo["Beat"].intValue(), n.userInfo["Beats"].doubleValue() });
        });
    }
    ~MetronomeFixture()
    {
        center.removeObserver(token);
        unit->stop();
        unit->uninitialize();
        MainRunLoop::main().resetForTesting();
    }
    std::vector<float> cycle(uint64_t frames = 512)
    {
        Buffers buffers(1, frames);
        uint32_t flags = 0;
        EXPECT_EQ(guardedPull(*unit, &buffers.list, frames, &flags), 0);
        if (flags & kAudioUnitRenderAction_OutputIsSilence)
            return std::vector<float>(frames, 0.0f);
        return std::vector<float>(buffers.channel(0), buffers.channel(0) + frames);
    }
    std::shared_ptr<KRMetronomeAudioUnit> unit;
    std::vector<Tick> ticks;
    NotificationCenter::Token token;
};

} // namespace

TEST(KRMetronomeAudioUnit, ClicksEveryBeatWithTheAccentOnTheFirstOfABar)
{
    MetronomeFixture f(120, { 4, 4 });
    // 120 BPM at 44100 Hz: a beat every 22050 frames; cycle c starts at frame 512 c.
    std::vector<std::pair<uint64_t, int>> started; // cycle, note
    for (uint64_t c = 0; c < 44100 * 3 / 512; ++c) {
        const auto out = f.cycle();
        if (c == 42) {
            EXPECT_EQ(out, std::vector<float>(512, 0.0f)) << "silence between the clicks";
        }
        if (c == 43) { // beat 1 at frame 22050: 34 frames into the cycle at 22016
            EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 34), std::vector<float>(34, 0.0f));
            float heard = 0;
            for (size_t i = 34; i < 512; ++i)
                heard += std::fabs(out[i]);
            EXPECT_GT(heard, 0.0f) << "the click starts at the beat's frame";
        }
        if (c == 44) {
            EXPECT_NE(out, std::vector<float>(512, 0.0f)) << "the click rings on into the next cycle";
        }
        for (int note : { 0, 1 })
            if (f.unit->sampler()->voiceOfNote(uint8_t(note)) >= 0)
                started.push_back({ c, note });
    }
    // Beat k falls in cycle floor(22050 k / 512); the note stays counted only in that cycle.
    const std::vector<std::pair<uint64_t, int>> expected
        = { { 0, 1 }, { 43, 0 }, { 86, 0 }, { 129, 0 }, { 172, 1 }, { 215, 0 } };
    EXPECT_EQ(started, expected);
    f.unit->postPendingTicks();
    ASSERT_EQ(f.ticks.size(), 6u);
    EXPECT_EQ(f.ticks[4], (Tick { 1, 0, 4.0 }));
}

TEST(KRMetronomeAudioUnit, EveryBeatIsAnnouncedInOrderClicksOrNot)
{
    MetronomeFixture f(120, { 3, 4 }, false);
    // Ten seconds between two passes of the main loop: twenty beats wait in the queue.
    for (int c = 0; c < 44100 * 10 / 512; ++c) // 9.996 s: beats 0 to 19
        f.cycle();
    EXPECT_TRUE(f.ticks.empty()) << "posted by the main loop, never from the render thread";
    EXPECT_LT(f.unit->sampler()->voiceOfNote(0), 0) << "no clicks while switched off";
    MainRunLoop::main().drain();
    f.unit->postPendingTicks();
    ASSERT_EQ(f.ticks.size(), 20u);
    for (size_t k = 0; k < f.ticks.size(); ++k)
        EXPECT_EQ(f.ticks[k].beats, double(k));
    EXPECT_EQ(f.ticks[7], (Tick { 2, 1, 7.0 })) << "3/4: beat 7 is measure 2, beat 1";
    EXPECT_EQ(f.ticks[6], (Tick { 2, 0, 6.0 }));
}

TEST(KRMetronomeAudioUnit, SeeksAndAMissingTempo)
{
    MetronomeFixture f(120, { 4, 4 });
    f.unit->setCurrentPosition(1.25);
    for (int c = 0; c < 60; ++c) // 0.7 s
        f.cycle();
    f.unit->postPendingTicks();
    ASSERT_FALSE(f.ticks.empty());
    EXPECT_EQ(f.ticks[0].beats, 3.0) << "after a seek to 1.25 s the next beat is at 1.5 s";

    MetronomeFixture none(0, { 4, 4 });
    for (int c = 0; c < 200; ++c)
        none.cycle();
    none.unit->postPendingTicks();
    EXPECT_TRUE(none.ticks.empty()) << "no tempo, no beat";
}

// The metronome of the graph that follows plays the kit the last one opened, and the
// last one going leaves it open for it: it clicks on from the shared kit.
TEST(KRMetronomeKit, TheNextGraphsMetronomePlaysTheKitTheLastOneOpened)
{
    auto kit = std::make_shared<KRMetronomeKit>();
    auto last = std::make_unique<MetronomeFixture>(120, KRTimeSignature { 4, 4 }, true, 44100, kit);
    MetronomeFixture next(120, { 4, 4 }, true, 44100, kit);
    EXPECT_EQ(next.unit->sampler()->soundKit(), last->unit->sampler()->soundKit());
    last.reset();
    ASSERT_TRUE(next.unit->sampler()->soundKit()->isOpen());
    float heard = 0;
    for (int c = 0; c < 4; ++c) // beat 0 at frame 0
        for (float sample : next.cycle())
            heard += std::fabs(sample);
    EXPECT_GT(heard, 0.0f) << "the click sounds from the kit the last metronome opened";
}

// Monitoring opens the kit ahead, in a format no metronome played yet (its decoding takes
// a while): a metronome initialized meanwhile waits for it and clicks from it, and one
// of another format, initialized while that is opening, clicks from a kit in its own.
TEST(KRMetronomeKit, AMetronomeInitializedWhileTheKitOpensAheadClicks)
{
    auto kit = std::make_shared<KRMetronomeKit>();
    KRMetronomeAudioUnit::prepareAhead(*kit, EngineTest::floatFormat(32000, 2));
    MetronomeFixture ahead(120, { 4, 4 }, true, 32000, kit);
    KRMetronomeAudioUnit::prepareAhead(*kit, EngineTest::floatFormat(22050, 2));
    MetronomeFixture other(120, { 4, 4 }, true, 24000, kit);
    for (auto [fixture, rate] : { std::pair { &ahead, 32000.0 }, std::pair { &other, 24000.0 } }) {
        const auto& kit = fixture->unit->sampler()->soundKit();
        ASSERT_TRUE(kit && kit->isOpen()) << rate;
        EXPECT_EQ(kit->outputStreamFormat().sampleRate, rate);
        float heard = 0;
        for (int c = 0; c < 4; ++c) // beat 0 at frame 0
            for (float sample : fixture->cycle())
                heard += std::fabs(sample);
        EXPECT_GT(heard, 0.0f) << rate << " Hz: the first beat clicks";
    }
}

// A transport that goes while its kit still opens ahead (quit during monitoring's first
// moments) waits for the opener rather than leaving it running into freed memory.
TEST(KRMetronomeKit, AKitDroppedWhileItOpensAheadWaitsForItsOpener)
{
    auto kit = std::make_shared<KRMetronomeKit>();
    KRMetronomeAudioUnit::prepareAhead(*kit, EngineTest::floatFormat(16000, 2));
    kit.reset();
}
