/*
 * Checks a unit that plays a caller's non-interleaved int16 buffer once, starting at an offset
 * inside a render cycle. Voice builds a two-channel ramp and gives it to the unit. Each test pulls
 * cycles and checks the zeros before the offset, the ramp itself and the silence after it. Other
 * tests cover handing out pointers into the caller's buffer when a whole cycle fits, refusing a
 * new buffer while playing, stop positions, restarting after stop, and the wrap of the 32-bit
 * frame position.
 */
#include "EngineTestSupport.h"
#include "VNBufferInputAudioUnit.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace EngineTest;

namespace {

// A stereo int16 voice whose samples are 1, 2, 3, ... (channel 1 negated).
struct Voice {
    // Left holds 1, 2, … frames and right holds the negated values. Each buffer's byte size is
    // frames * 2 for int16. The unit hands out pointers into these vectors, so they must live as
    // long as it plays.
    explicit Voice(uint32_t frames)
        : left(frames)
        , right(frames)
    {
        std::iota(left.begin(), left.end(), int16_t(1));
        for (uint32_t i = 0; i < frames; ++i)
            right[i] = int16_t(-left[i]);
        list.numberBuffers = 2;
        list.buffers[0] = { 1, frames * 2, left.data() };
        list.buffers[1] = { 1, frames * 2, right.data() };
        auto format = integerFormat(48000, 2, 16);
        unit->setOutputStreamFormat(&format);
        EXPECT_TRUE(unit->setAudioBuffer(&list, frames, false));
    }
    std::vector<int16_t> left, right;
    AudioBufferList list;
    std::shared_ptr<VNBufferInputAudioUnit> unit = std::make_shared<VNBufferInputAudioUnit>();
};

const int16_t* samples(const Buffers& out, uint32_t channel)
{
    return static_cast<const int16_t*>(out.list.buffers[channel].data);
}

// Before it starts, a pull gives the silence flag. After starting at an offset, the first cycle is
// offset zeros and then the ramp. With offset 100, frame 100 is 1 and frame 511 is 412. The next
// cycle points at left + (512 − offset); with offset 511 that is left + 1.
TEST(VNBufferInputAudioUnit, StartsAtItsOffsetInsideTheCycleAfterZeros)
{
    for (uint32_t offset : { 0u, 100u, 511u }) {
        SCOPED_TRACE(offset);
        Voice voice(2000);
        Buffers out(2, 512, 2);
        uint32_t flags = 0;
        ASSERT_EQ(guardedPull(*voice.unit, &out.list, 512, &flags), 0);
        EXPECT_TRUE(flags & kAudioUnitRenderAction_OutputIsSilence); // idle
        voice.unit->startAtPositionOffset(offset);
        EXPECT_TRUE(voice.unit->running());
        out.reset(512, 2);
        flags = 0;
        ASSERT_EQ(guardedPull(*voice.unit, &out.list, 512, &flags), 0);
        EXPECT_FALSE(flags & kAudioUnitRenderAction_OutputIsSilence);
        for (uint32_t i = 0; i < 512; ++i) {
            ASSERT_EQ(samples(out, 0)[i], i < offset ? 0 : int16_t(i - offset + 1)) << i;
            ASSERT_EQ(samples(out, 1)[i], i < offset ? 0 : -int16_t(i - offset + 1)) << i;
        }
        // The next whole cycle is handed out straight from the caller's buffer.
        out.reset(512, 2);
        ASSERT_EQ(guardedPull(*voice.unit, &out.list, 512, &flags), 0);
        EXPECT_EQ(out.list.buffers[0].data, voice.left.data() + (512 - offset));
    }
}

// Whatever the cycle size, the stream heard is the offset's zeros, the whole
// buffer once, then silence; every cycle under the allocation guard.
TEST(VNBufferInputAudioUnit, PlaysTheWholeBufferOnceAtAnyCycleSize)
{
    for (uint64_t frames : frameCounts()) {
        SCOPED_TRACE(frames);
        Voice voice(5000);
        // The offset is a third of the cycle size, so it changes with each cycle size tested.
        const uint32_t offset = uint32_t(frames / 3);
        voice.unit->startAtPositionOffset(offset);
        std::vector<int16_t> heard;
        // Pulling stops once the unit has stopped and the offset plus the whole buffer have been
        // heard. The 20000-cycle cap ends a unit that never stops.
        for (int cycle = 0; cycle < 20000 && (voice.unit->running() || heard.size() < offset + 5000); ++cycle) {
            Buffers out(2, frames, 2);
            uint32_t flags = 0;
            ASSERT_EQ(guardedPull(*voice.unit, &out.list, frames, &flags), 0);
            if (flags & kAudioUnitRenderAction_OutputIsSilence)
                heard.insert(heard.end(), frames, 0);
            else
                heard.insert(heard.end(), samples(out, 0), samples(out, 0) + frames);
        }
        ASSERT_GE(heard.size(), offset + 5000u);
        for (size_t i = 0; i < heard.size(); ++i) {
            const int16_t expected = i < offset || i >= offset + 5000 ? 0 : int16_t(i - offset + 1);
            ASSERT_EQ(heard[i], expected) << "frame " << i;
        }
        EXPECT_FALSE(voice.unit->running());
    }
}

// A 300-frame buffer in a 512-frame cycle gives 300 ramp samples, then 212 zeros. The unit stops
// within that cycle, so the next pull is silent and a new buffer is accepted.
TEST(VNBufferInputAudioUnit, ABufferShorterThanACyclePlaysThenTheVoiceIsFree)
{
    Voice voice(300);
    voice.unit->startAtPositionOffset(0);
    Buffers out(2, 512, 2);
    uint32_t flags = 0;
    ASSERT_EQ(guardedPull(*voice.unit, &out.list, 512, &flags), 0);
    for (uint32_t i = 0; i < 512; ++i)
        ASSERT_EQ(samples(out, 0)[i], i < 300 ? int16_t(i + 1) : 0) << i;
    EXPECT_FALSE(voice.unit->running());
    out.reset(512, 2);
    flags = 0;
    ASSERT_EQ(guardedPull(*voice.unit, &out.list, 512, &flags), 0);
    EXPECT_TRUE(flags & kAudioUnitRenderAction_OutputIsSilence);
    // Free again: it takes a new buffer.
    EXPECT_TRUE(voice.unit->setAudioBuffer(&voice.list, 300, false));
}

// While it plays, a new buffer is refused and frames stays 4000. The second start is ignored, so
// frame 10 holds 1.
TEST(VNBufferInputAudioUnit, PlayingRefusesANewBufferAndASecondStart)
{
    Voice voice(4000);
    voice.unit->startAtPositionOffset(10);
    EXPECT_FALSE(voice.unit->setAudioBuffer(&voice.list, 100, true));
    EXPECT_EQ(voice.unit->frames(), 4000u);
    voice.unit->startAtPositionOffset(200); // ignored: the start stays at 10
    Buffers out(2, 64, 2);
    uint32_t flags = 0;
    ASSERT_EQ(guardedPull(*voice.unit, &out.list, 64, &flags), 0);
    EXPECT_EQ(samples(out, 0)[9], 0);
    EXPECT_EQ(samples(out, 0)[10], 1);
}

// Frames 0–255 lie before stop position 300 and are handed out as a pointer into the caller's
// buffer. Frames 256–511 cross it and are copied into out's own memory, with first sample 257. Two
// more cycles reach frame 1023, where right holds −1024. The unit stops only on the pull after
// that.
TEST(VNBufferInputAudioUnit, AStopPositionCopiesButStillPlaysToTheEnd)
{
    Voice voice(1024);
    voice.unit->startAtPositionOffset(0);
    voice.unit->stopAtPositionOffset(300);
    Buffers out(2, 256, 2);
    uint32_t flags = 0;
    ASSERT_EQ(guardedPull(*voice.unit, &out.list, 256, &flags), 0);
    EXPECT_EQ(out.list.buffers[0].data, voice.left.data()); // before the stop position: handed out
    out.reset(256, 2);
    ASSERT_EQ(guardedPull(*voice.unit, &out.list, 256, &flags), 0);
    EXPECT_EQ(out.list.buffers[0].data, out.memory[0].data()); // reaches past it: copied
    EXPECT_EQ(samples(out, 0)[0], 257);
    for (int cycle = 0; cycle < 2; ++cycle) {
        out.reset(256, 2);
        ASSERT_EQ(guardedPull(*voice.unit, &out.list, 256, &flags), 0);
    }
    EXPECT_EQ(samples(out, 1)[255], -1024);
    EXPECT_TRUE(voice.unit->running());
    out.reset(256, 2);
    flags = 0;
    ASSERT_EQ(guardedPull(*voice.unit, &out.list, 256, &flags), 0);
    EXPECT_TRUE(flags & kAudioUnitRenderAction_OutputIsSilence);
    EXPECT_FALSE(voice.unit->running());
}

// After stop, a new start plays from frame 0 again, so the first sample is 1.
TEST(VNBufferInputAudioUnit, StopResetsThePosition)
{
    Voice voice(1000);
    voice.unit->startAtPositionOffset(0);
    Buffers out(2, 128, 2);
    uint32_t flags = 0;
    ASSERT_EQ(guardedPull(*voice.unit, &out.list, 128, &flags), 0);
    voice.unit->stop();
    EXPECT_FALSE(voice.unit->running());
    voice.unit->startAtPositionOffset(0);
    out.reset(128, 2);
    ASSERT_EQ(guardedPull(*voice.unit, &out.list, 128, &flags), 0);
    EXPECT_EQ(samples(out, 0)[0], 1);
}

// The voice's 32-bit frame position wraps after 2^32 frames: a note started just
// before the wrap plays on across it and frees its voice at the end, as anywhere.
TEST(VNBufferInputAudioUnit, PlaysOnAcrossTheWrapOfItsFramePosition)
{
    Voice voice(2000);
    Buffers out(2, 4096, 2);
    uint32_t flags = 0;
    // Idle cycles up to 4096 frames before the wrap.
    for (uint64_t cycle = 0; cycle < (uint64_t(1) << 32) / 4096 - 1; ++cycle)
        ASSERT_EQ(VNAudioUnit::pull(*voice.unit, &out.list, 4096, nullptr, &flags), 0);
    // Ramp frames 4000–4095 play before the wrap and frames 4096–5999 after it. Over 3 cycles of
    // 4096 frames, 12288 frames are checked.
    voice.unit->startAtPositionOffset(4000);
    std::vector<int16_t> heard;
    for (int cycle = 0; cycle < 3; ++cycle) {
        out.reset(4096, 2);
        flags = 0;
        ASSERT_EQ(guardedPull(*voice.unit, &out.list, 4096, &flags), 0);
        if (flags & kAudioUnitRenderAction_OutputIsSilence)
            heard.insert(heard.end(), 4096, 0);
        else
            heard.insert(heard.end(), samples(out, 0), samples(out, 0) + 4096);
    }
    for (size_t i = 0; i < heard.size(); ++i) {
        const int16_t expected = i >= 4000 && i < 6000 ? int16_t(i - 4000 + 1) : 0;
        ASSERT_EQ(heard[i], expected) << i;
    }
    EXPECT_FALSE(voice.unit->running());
}

} // namespace
