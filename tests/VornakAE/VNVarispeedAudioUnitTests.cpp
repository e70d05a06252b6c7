#include "EffectTestSupport.h"
#include "VNPitchAudioUnit.h"
#include "VNVarispeedAudioUnit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>
#include <utility>

using namespace EngineTest;

namespace {

constexpr double kRate = 48000;

// A 1 kHz sine for `seconds`, then silence.
class ToneBurst : public VNAudioUnit {
public:
    ToneBurst(uint32_t channels, double seconds)
        : m_frames(uint64_t(seconds * kRate))
    {
        auto format = floatFormat(kRate, channels);
        setOutputStreamFormat(&format);
    }
    float sample(uint64_t n) const
    {
        return n < m_frames ? 0.5f * float(std::sin(2.0 * M_PI * 1000.0 * double(n) / kRate)) : 0.0f;
    }
    VNStatus render(AudioBufferList* io, uint64_t frames, const AudioTimeStamp*, uint32_t*) noexcept override
    {
        for (uint32_t c = 0; c < io->numberBuffers; ++c) {
            float* out = static_cast<float*>(io->buffers[c].data);
            for (uint64_t i = 0; i < frames; ++i)
                out[i] = sample(position + i);
        }
        position += frames;
        return 0;
    }
    uint64_t position = 0;

private:
    uint64_t m_frames;
};

TEST(VNVarispeedAudioUnit, ParametersClampAndEveryIndexIsAccepted)
{
    VNVarispeedAudioUnit varispeed;
    struct Case {
        float rate, expected;
    };
    for (const Case c :
        { Case { 10, 4 }, Case { 0.1f, 0.25f }, Case { 2, 2 }, Case { std::numeric_limits<float>::quiet_NaN(), 1 } }) {
        varispeed.setRate(c.rate);
        EXPECT_EQ(varispeed.rate(), c.expected) << c.rate;
    }
    EXPECT_TRUE(varispeed.setParameter(0, 150.7f));
    EXPECT_EQ(varispeed.cents(), 150);
    EXPECT_TRUE(varispeed.setParameter(1, 0.5f));
    EXPECT_EQ(varispeed.parameterValue(1), 0.5f);
    EXPECT_TRUE(varispeed.setParameter(5, 3.0f));
    EXPECT_EQ(varispeed.parameterValue(5), 0.0f);
    EXPECT_EQ(varispeed.rate(), 0.5f);
    varispeed.setCents(99999);
    EXPECT_EQ(varispeed.cents(), 2400);
    varispeed.setRate(4);
    EXPECT_EQ(varispeed.speed(), 4.0); // the product is held to the range too

    VNPitchAudioUnit pitch;
    EXPECT_TRUE(pitch.setParameter(0, 150.7f));
    EXPECT_EQ(pitch.pitch(), 150);
    EXPECT_EQ(pitch.parameterValue(0), 150.0f);
    EXPECT_FALSE(pitch.setParameter(1, 1.0f));
    EXPECT_EQ(pitch.parameterValue(1), 0.0f);
    EXPECT_TRUE(pitch.setParameter(0, -1e9f));
    EXPECT_EQ(pitch.cents(), -2400);
}

// A 1 kHz tone comes out at 1 kHz times the speed.
TEST(VNVarispeedAudioUnit, ATonesFrequencyFollowsTheSpeed)
{
    struct Case {
        float rate;
        int32_t cents;
        double frequency;
    };
    for (const Case c : { Case { 2, 0, 2000 }, Case { 0.5f, 0, 500 }, Case { 1, 1200, 2000 }, Case { 4, 0, 4000 } }) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << ", cents " << c.cents);
        auto source = std::make_shared<ToneBurst>(2, 1000);
        auto varispeed = std::make_shared<VNVarispeedAudioUnit>();
        varispeed->setRate(c.rate);
        varispeed->setCents(c.cents);
        varispeed = connected(varispeed, source);
        const auto out = renderAll(*varispeed, 2, uint64_t(kRate), 256);
        EXPECT_NEAR(toneFrequency(out[0], 4800, 48000, kRate), c.frequency, c.frequency * 0.01);
        EXPECT_NEAR(toneFrequency(out[1], 4800, 48000, kRate), c.frequency, c.frequency * 0.01);
        // The input consumed is the output times the speed.
        EXPECT_NEAR(double(source->position), kRate * c.frequency / 1000.0, 3 * 4096 + 256);
    }
}

// Speed changes and requests of any size (larger than the first, up to the largest
// cycle) never allocate, lock or run past the buffers (ASan).
TEST(VNVarispeedAudioUnit, AnyRequestAndSpeedChangeRendersWithoutAllocating)
{
    VNVarispeedAudioUnit::letGoOfPreparedResamplers(); // the unit warms its own
    auto source = std::make_shared<ToneBurst>(2, 1000);
    auto varispeed = std::make_shared<VNVarispeedAudioUnit>();
    varispeed->setRate(4); // away from 1 from the start: it renders through one from the first block
    varispeed = connected(varispeed, source);
    const float rates[] = { 4, 0.25f, 3.7f, 1, 0.3f, 4 };
    int step = 0;
    for (int round = 0; round < 3; ++round) {
        for (uint64_t frames : frameCounts()) {
            varispeed->setRate(rates[step++ % 6]);
            Buffers out(2, frames);
            uint32_t flags = 0;
            ASSERT_EQ(guardedPull(*varispeed, &out.list, frames, &flags), 0);
            for (uint64_t i = 0; i < frames; ++i)
                ASSERT_TRUE(std::isfinite(out.channel(0)[i]) && std::fabs(out.channel(0)[i]) < 1.0f);
        }
    }
    uint32_t flags = 0;
    Buffers big(2, 4097);
    EXPECT_EQ(varispeed->render(&big.list, 4097, nullptr, &flags), kVNAudioUnitErr_TooManyFramesToProcess);
}

// +1200 cents: the tone an octave up, as long as it went in and where it went in.
TEST(VNPitchAudioUnit, AnOctaveUpKeepsTheLengthAndPlace)
{
    for (uint32_t channels : { 1u, 2u }) {
        SCOPED_TRACE(channels);
        auto source = std::make_shared<ToneBurst>(channels, 1.0);
        auto pitch = std::make_shared<VNPitchAudioUnit>();
        pitch->setPitch(1200);
        pitch = connected(pitch, source);
        const auto out = renderAll(*pitch, channels, uint64_t(2 * kRate), 512);
        EXPECT_NEAR(toneFrequency(out[0], 9600, 38400, kRate), 2000, 20);
        // Where the output is sounding: envelope above a quarter of the input's level.
        int64_t first = -1, last = -1;
        for (size_t i = 0; i < out[0].size(); ++i)
            if (std::fabs(out[0][i]) > 0.125f) {
                if (first < 0)
                    first = int64_t(i);
                last = int64_t(i);
            }
        ASSERT_GE(first, 0);
        EXPECT_NEAR(double(first), 0.0, 0.02 * kRate);
        EXPECT_NEAR(double(last - first), kRate, 0.03 * kRate);
    }
}

TEST(VNPitchAudioUnit, PitchChangesWhileRenderingNeverAllocate)
{
    VNPitchAudioUnit::letGoOfPreparedStretchers(); // the unit warms its own
    auto source = std::make_shared<ToneBurst>(2, 1000);
    auto pitch = std::make_shared<VNPitchAudioUnit>();
    pitch->setPitch(2400);
    pitch = connected(pitch, source);
    const int32_t steps[] = { 2400, -2400, 700, 0, -1200, 1 };
    int step = 0;
    for (int round = 0; round < 3; ++round) {
        for (uint64_t frames : frameCounts()) {
            pitch->setPitch(steps[step++ % 6]);
            Buffers out(2, frames);
            uint32_t flags = 0;
            ASSERT_EQ(guardedPull(*pitch, &out.list, frames, &flags), 0);
            for (uint64_t i = 0; i < frames; ++i)
                ASSERT_TRUE(std::isfinite(out.channel(1)[i]));
        }
    }
}

// Untouched (speed 1, pitch 0) each passes its provider to the bit and without delay,
// as a graph without it would sound; after a stretch away from it and back, nothing of
// that stretch sounds again.
TEST(VNVarispeedAudioUnit, UntouchedBothPassTheProviderToTheBitAndForgetAnEarlierStretch)
{
    using Set = void (*)(VNEffectAudioUnit&, bool);
    struct Case {
        std::shared_ptr<VNEffectAudioUnit> unit;
        Set set; // moved away from neutral, or back
    };
    const Case cases[] = {
        { std::make_shared<VNVarispeedAudioUnit>(),
            [](VNEffectAudioUnit& u, bool away) {
                static_cast<VNVarispeedAudioUnit&>(u).setRate(away ? 2.0f : 1.0f);
            } },
        { std::make_shared<VNPitchAudioUnit>(),
            [](VNEffectAudioUnit& u, bool away) { static_cast<VNPitchAudioUnit&>(u).setPitch(away ? 700 : 0); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit->name());
        auto source = std::make_shared<ToneBurst>(2, 0.3); // a tone, then silence
        c.set(*c.unit, true); // initialized away from neutral: it holds what it stretches through
        auto unit = connected(c.unit, source);
        c.set(*unit, false);
        enum class Expect { TheSource, Silence, Sound };
        auto run = [&](double seconds, Expect expect) {
            for (uint64_t done = 0; done < uint64_t(seconds * kRate); done += 256) {
                const uint64_t from = source->position;
                Buffers out(2, 256);
                uint32_t flags = 0;
                ASSERT_EQ(guardedPull(*unit, &out.list, 256, &flags), 0);
                for (uint32_t ch = 0; ch < 2 && expect != Expect::Sound; ++ch)
                    for (uint64_t i = 0; i < 256; ++i) {
                        if (expect == Expect::TheSource)
                            ASSERT_EQ(out.channel(ch)[i], source->sample(from + i)) << from + i;
                        else
                            ASSERT_EQ(out.channel(ch)[i], 0.0f) << "an earlier stretch sounds again";
                    }
            }
        };
        run(0.1, Expect::TheSource);
        c.set(*unit, true);
        run(0.15, Expect::Sound); // through the tone
        c.set(*unit, false);
        run(0.3, Expect::TheSource); // the source falls silent meanwhile
        c.set(*unit, true);
        run(0.3, Expect::Silence);
    }
}

// A unit takes the stretcher or resampler an earlier unit of its format let go of in the
// middle of a tone: from its first block it renders without allocating, and nothing of
// that tone sounds.
TEST(VNVarispeedAudioUnit, BothStartFromSilenceWithWhatAnEarlierUnitLetGoOf)
{
    using Make = std::shared_ptr<VNEffectAudioUnit> (*)();
    const Make makes[] = {
        [] {
            auto unit = std::make_shared<VNVarispeedAudioUnit>();
            unit->setRate(2.0f);
            return std::shared_ptr<VNEffectAudioUnit>(unit);
        },
        [] {
            auto unit = std::make_shared<VNPitchAudioUnit>();
            unit->setPitch(700);
            return std::shared_ptr<VNEffectAudioUnit>(unit);
        },
    };
    for (Make make : makes) {
        SCOPED_TRACE(make()->name());
        {
            auto earlier = connected(make(), std::make_shared<ToneBurst>(2, 1000));
            renderAll(*earlier, 2, uint64_t(0.2 * kRate), 256);
        } // uninitialized by going: what it rendered through goes back
        auto later = connected(make(), std::make_shared<ToneBurst>(2, 0.0)); // silence
        for (uint64_t done = 0; done < uint64_t(0.3 * kRate); done += 256) {
            Buffers out(2, 256);
            uint32_t flags = 0;
            ASSERT_EQ(guardedPull(*later, &out.list, 256, &flags), 0);
            for (uint32_t ch = 0; ch < 2; ++ch)
                for (uint64_t i = 0; i < 256; ++i)
                    ASSERT_EQ(out.channel(ch)[i], 0.0f) << "the earlier unit's tone sounds at " << done + i;
        }
    }
}

// Initialized untouched, neither waits for what it stretches through: moved away from
// neutral, each plays its input as it is until a warm one arrives, then stretches, and no
// block allocates, the one it arrives in either.
TEST(VNVarispeedAudioUnit, BothStartUntouchedWithoutWaitingAndStretchOnceWarm)
{
    VNVarispeedAudioUnit::letGoOfPreparedResamplers();
    VNPitchAudioUnit::letGoOfPreparedStretchers();
    using Make = std::shared_ptr<VNEffectAudioUnit> (*)();
    using Set = void (*)(VNEffectAudioUnit&);
    const std::pair<Make, Set> cases[] = {
        { [] { return std::shared_ptr<VNEffectAudioUnit>(std::make_shared<VNVarispeedAudioUnit>()); },
            [](VNEffectAudioUnit& u) { static_cast<VNVarispeedAudioUnit&>(u).setRate(2.0f); } },
        { [] { return std::shared_ptr<VNEffectAudioUnit>(std::make_shared<VNPitchAudioUnit>()); },
            [](VNEffectAudioUnit& u) { static_cast<VNPitchAudioUnit&>(u).setPitch(1200); } },
    };
    for (const auto& [make, set] : cases) {
        auto source = std::make_shared<ToneBurst>(2, 1000);
        auto unit = connected(make(), source);
        SCOPED_TRACE(unit->name());
        set(*unit);
        bool arrived = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!arrived && std::chrono::steady_clock::now() < deadline) {
            const uint64_t from = source->position;
            Buffers out(2, 256);
            uint32_t flags = 0;
            ASSERT_EQ(guardedPull(*unit, &out.list, 256, &flags), 0);
            for (uint64_t i = 0; i < 256 && !arrived; ++i)
                arrived = out.channel(0)[i] != source->sample(from + i);
            if (!arrived)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(arrived) << "it never stretched";
        const auto out = renderAll(*unit, 2, uint64_t(kRate), 256);
        EXPECT_NEAR(toneFrequency(out[0], 4800, 48000, kRate), 2000, 20);
    }
}

TEST(VNVarispeedAudioUnit, BothPassTheirInputWhenBypassed)
{
    std::vector<std::shared_ptr<VNEffectAudioUnit>> units
        = { std::make_shared<VNVarispeedAudioUnit>(), std::make_shared<VNPitchAudioUnit>() };
    for (auto& unit : units) {
        auto source = std::make_shared<SignalSource>(2, kRate);
        unit = connected(unit, source);
        unit->setBypassed(true);
        Buffers out(2, 128);
        uint32_t flags = 0;
        ASSERT_EQ(guardedPull(*unit, &out.list, 128, &flags), 0);
        for (uint64_t i = 0; i < 128; ++i)
            ASSERT_EQ(out.channel(0)[i], source->value(0, i)) << unit->name();
    }
}

} // namespace
