// The effects as the session graph uses them: made by their registered plug-ins,
// found by name in the model's effect registry and inserted by the graph factory.

#include "GraphTestSupport.h"
#include "KRAudioGraphFactory.h"
#include "KRAutomationAudioUnit.h"
#include "KRDelayEffectPlugin.h"
#include "KRModel.h"
#include "KRReverbEffectPlugin.h"
#include "TestSupport.h"
#include "VN3DReverbAudioUnit.h"
#include "VNConverterAudioUnit.h"
#include "VNDelayAudioUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace GraphTest;
using EngineTest::Buffers;
using EngineTest::guardedPull;

namespace {

constexpr double kRate = 44100;

struct Rig {
    Rig(int32_t sampleFormat)
        : model(TestSupport::home() / "no-such.plist")
        , session(std::make_shared<KRSoundSession>(uint32_t(kRate), sampleFormat, ""))
    {
        EXPECT_TRUE(model.registerPlugin(delay));
        EXPECT_TRUE(model.registerPlugin(reverb));
        EXPECT_TRUE(model.addEffectWithPlugin(delay, "vornak_delay"));
        EXPECT_TRUE(model.addEffectWithPlugin(reverb, "vornak_reverb"));
    }
    // Renders `seconds` of the offline graph from 0, the left channel of the main output.
    std::vector<float> render(double seconds)
    {
        auto graph = factory.processingGraphForSession(KRGraphDescription::of(*session, model));
        for (const auto& [name, unit] : KRAudioGraphFactory::planOfGraph(graph.get())->units)
            if (name == "vornak_reverb")
                reverbOfLastGraph = std::dynamic_pointer_cast<VN3DReverbAudioUnit>(unit->shared_from_this());
        auto root = std::make_shared<VNConverterAudioUnit>();
        root->setOutputStreamFormat(graph->outputStreamFormat());
        EXPECT_TRUE(root->attach(graph));
        EXPECT_TRUE(root->initialize());
        factory.applyParametersOfSession(KRGraphDescription::of(*session, model), *graph->plan());
        EXPECT_TRUE(root->start());
        factory.setCurrentPosition(0, *graph->plan());
        std::vector<float> left;
        while (double(left.size()) < seconds * kRate) {
            Buffers buffers(2, 512);
            uint32_t flags = 0;
            EXPECT_EQ(guardedPull(*root, &buffers.list, 512, &flags), 0);
            const bool silent = flags & kAudioUnitRenderAction_OutputIsSilence;
            for (int j = 0; j < 512; ++j)
                left.push_back(silent ? 0.0f : buffers.channel(0)[j]);
        }
        root->stop();
        root->uninitialize();
        return left;
    }
    std::shared_ptr<KRDelayEffectPlugin> delay = std::make_shared<KRDelayEffectPlugin>([] { return 120.0f; });
    std::shared_ptr<KRPlugin> reverb = KRReverbEffectPlugin::plugin();
    KRModel model;
    std::shared_ptr<KRSoundSession> session;
    KRAudioGraphFactory factory;
    std::shared_ptr<VN3DReverbAudioUnit> reverbOfLastGraph;
};

// An impulse at frame 100 of a one-second mono segment.
std::vector<uint8_t> impulse(const StreamDescription& format)
{
    if (format.bitsPerChannel == 16) {
        std::vector<int16_t> samples(size_t(kRate), 0);
        samples[100] = 16384;
        return bytesOf(samples);
    }
    std::vector<float> samples(size_t(kRate), 0.0f);
    samples[100] = 0.5f;
    return bytesOf(samples);
}

// A track sends to the "DELAY"-style bus that inserts the registered delay: the dry
// impulse, then its echoes exactly one and two spacings later, the second at the
// feedback times the first.
TEST(KREffectInserts, ABusInsertingTheRegisteredDelayEchoesATracksSend)
{
    Rig rig(32);
    // The registry's settings, which the graph's own delay takes.
    ASSERT_TRUE(rig.model.setEffectParameters(
        "vornak_delay", { { "Delay", 0.25 }, { "Feedback", 0.5 }, { "Pan", 0.0 }, { "reflections", 2 } }));

    auto bus = rig.session->createBusWithTitle("Delay");
    bus->setOutput("output");
    bus->setInserts({ "vornak_delay" });
    const auto format = sessionFormat(32, 1, kRate);
    auto track = KRSoundTrack::create(&format, KRTrackTypeMono);
    track->setName("T");
    track->setOutput("output");
    track->setSends({ bus->name() });
    track->addSegment(audioSegment(format, { impulse(format) }, 0));
    rig.session->addTrack(track);

    const auto left = rig.render(1.2);
    constexpr size_t kSpacing = 22050; // 0.5 s: 2 x 0.25 s at tempo 120
    std::vector<size_t> sounding;
    for (size_t i = 0; i < left.size(); ++i)
        if (std::fabs(left[i]) > 1e-6f)
            sounding.push_back(i);
    ASSERT_EQ(sounding, (std::vector<size_t> { 100, 100 + kSpacing, 100 + 2 * kSpacing }));
    EXPECT_NEAR(left[100 + 2 * kSpacing] / left[100 + kSpacing], 0.5f, 1e-5);
}

// A reverb inserted on a 16-bit mono track runs in the track's own format and leaves
// a tail after the impulse.
TEST(KREffectInserts, ATrackInsertingTheRegisteredReverbRunsInTheTracksFormat)
{
    Rig rig(16);
    const auto format = sessionFormat(16, 1, kRate);
    auto track = KRSoundTrack::create(&format, KRTrackTypeMono);
    track->setName("T");
    track->setOutput("output");
    track->setInserts({ "vornak_reverb" });
    track->addSegment(audioSegment(format, { impulse(format) }, 0));
    rig.session->addTrack(track);

    const auto left = rig.render(1.0);
    EXPECT_EQ(*rig.reverbOfLastGraph->outputStreamFormat(), format);
    double tail = 0;
    for (size_t i = size_t(0.1 * kRate); i < size_t(0.6 * kRate); ++i) {
        ASSERT_TRUE(std::isfinite(left[i]));
        tail += double(left[i]) * left[i];
    }
    EXPECT_GT(tail, 1e-8);
}

// A float track whose file holds a burst of 1e30 (finite, far beyond what a recording
// holds) sends to a bus inserting the delay and one inserting the reverb. Marked as an
// open marks it, the file plays the burst as silence and the effects are handed nothing
// of it: the mix is the one of the same session without it, so neither the echoes nor
// the reverb's tail ring with it. A file no open checked gives its samples as they lie,
// and from there on they are a mix like any other: the burst and what the effects make
// of it are clipped at the bound, never beyond it, never silenced.
TEST(KREffectInserts, TheEffectSendsAreHandedNothingBeyondTheBound)
{
    constexpr size_t kBurst = 4410, kBurstLength = 441;
    const auto render = [](bool burst, bool marked) {
        Rig rig(32);
        EXPECT_TRUE(rig.model.setEffectParameters(
            "vornak_delay", { { "Delay", 0.25 }, { "Feedback", 0.5 }, { "Pan", 0.0 }, { "reflections", 2 } }));
        const auto format = sessionFormat(32, 1, kRate);
        std::vector<std::string> sends;
        for (const char* effect : { "vornak_delay", "vornak_reverb" }) {
            auto bus = rig.session->createBusWithTitle(effect);
            bus->setOutput("output");
            bus->setInserts({ effect });
            sends.push_back(bus->name());
        }
        auto track = KRSoundTrack::create(&format, KRTrackTypeMono);
        track->setName("T");
        track->setOutput("output");
        track->setSends(sends);
        std::vector<float> samples(size_t(kRate), 0.0f);
        samples[100] = 0.5f;
        if (burst)
            std::fill(samples.begin() + kBurst, samples.begin() + kBurst + kBurstLength, 1e30f);
        auto segment = audioSegment(format, { bytesOf(samples) }, 0);
        if (marked)
            segment->channelMapFiles()[0]->markCorruptSamples();
        track->addSegment(segment);
        rig.session->addTrack(track);
        return rig.render(2.0);
    };
    const std::vector<float> clean = render(false, false);
    double tail = 0;
    for (size_t i = kBurst + kBurstLength; i < clean.size(); ++i)
        tail += double(clean[i]) * clean[i];
    ASSERT_GT(tail, 1e-8) << "the impulse's echoes and reverb sound after the burst's place";
    const std::vector<float> marked = render(true, true);
    ASSERT_EQ(marked.size(), clean.size());
    size_t differing = 0;
    for (size_t i = 0; i < marked.size(); ++i)
        differing += std::fabs(marked[i] - clean[i]) > 1e-6f;
    EXPECT_EQ(differing, 0u);

    const float bound = VNSampleRule::kLoudestSample;
    const std::vector<float> unmarked = render(true, false);
    ASSERT_EQ(unmarked.size(), clean.size());
    size_t beyond = 0, clipped = 0;
    float echoes = 0;
    for (size_t i = 0; i < unmarked.size(); ++i) {
        beyond += !(std::fabs(unmarked[i]) <= bound);
        clipped += i >= kBurst && i < kBurst + kBurstLength && unmarked[i] == bound;
        if (i >= kBurst + kBurstLength)
            echoes = std::max(echoes, std::fabs(unmarked[i]));
    }
    EXPECT_EQ(beyond, 0u) << "no sample beyond the bound, nor one that is not a number";
    EXPECT_EQ(clipped, kBurstLength) << "the burst is heard at the bound";
    EXPECT_GT(echoes, 1.0f) << "the effects are handed the burst clipped, not silenced";
}

} // namespace
