/*
 * Tests AudioRing, a multi-channel ring buffer whose write and read move as many frames as fit or
 * are available and return that count. Allocating 100 frames gives a capacity of 128. The tests
 * cover wrap-around with uneven block sizes, partial writes and reads at full and empty, skip and
 * writeSilence, and one writer thread with one reader thread.
 */
#include "AudioRing.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

// A staircase pushed and pulled in blocks of unrelated sizes comes out whole and
// in order across every wrap of the ring, two channels apart.
TEST(AudioRing, StaircaseSurvivesWrapsInUnevenBlocks)
{
    struct Case {
        size_t writeBlock, readBlock;
    };
    // Equal, mismatched and nearly equal block sizes, including a 100-frame write into a 128-frame
    // ring, move the wrap point to differing offsets each round.
    for (const Case& c : { Case { 7, 5 }, Case { 64, 64 }, Case { 100, 37 }, Case { 1, 13 }, Case { 61, 60 } }) {
        AudioRing ring;
        ring.allocate(2, 100); // 128 frames
        ASSERT_EQ(ring.capacity(), 128u);
        float next = 0, expected = 0;
        std::vector<float> in0(c.writeBlock), in1(c.writeBlock), out0(c.readBlock), out1(c.readBlock);
        for (int round = 0; round < 2000; ++round) {
            for (size_t i = 0; i < c.writeBlock; ++i) {
                in0[i] = next + float(i);
                in1[i] = -(next + float(i));
            }
            const float* in[] = { in0.data(), in1.data() };
            // next advances only by what the ring took, so frames it refused are written again,
            // with the same values, next round.
            next += float(ring.write(in, c.writeBlock));
            float* out[] = { out0.data(), out1.data() };
            const size_t got = ring.read(out, c.readBlock);
            // expected runs on across reads, so a frame lost, repeated or reordered at a wrap
            // fails here; channel 1 carries the negated staircase.
            for (size_t i = 0; i < got; ++i, ++expected) {
                ASSERT_EQ(out0[i], expected) << c.writeBlock << "/" << c.readBlock;
                ASSERT_EQ(out1[i], -expected);
            }
        }
        // Over 1000 frames checked means many wraps of the 128-frame ring.
        EXPECT_GT(expected, 1000);
    }
}

TEST(AudioRing, FullRingTakesWhatFitsAndEmptyRingGivesWhatItHas)
{
    AudioRing ring;
    ring.allocate(1, 8);
    std::vector<float> data(20, 1.0f);
    const float* in[] = { data.data() };
    // Trace: the 8-frame ring takes 8 of 20 ones; skip drops the oldest 3; writeSilence fills only
    // those 3 freed frames with zeros. Read then gives 5 ones and 3 zeros and leaves out[8] at -1.
    EXPECT_EQ(ring.write(in, 20), 8u);
    EXPECT_EQ(ring.writable(), 0u);
    EXPECT_EQ(ring.skip(3), 3u);
    EXPECT_EQ(ring.writeSilence(10), 3u);
    std::vector<float> out(20, -1.0f);
    float* o[] = { out.data() };
    EXPECT_EQ(ring.read(o, 20), 8u);
    EXPECT_EQ(out[4], 1.0f);
    EXPECT_EQ(out[5], 0.0f);
    EXPECT_EQ(out[8], -1.0f);
}

// One thread writes, another reads, as the device thread feeds a JACK client.
TEST(AudioRing, TwoThreadsSeeEveryFrameOnce)
{
    AudioRing ring;
    ring.allocate(1, 256);
    constexpr int kTotal = 200000;
    std::thread producer([&] {
        float block[96];
        int sent = 0;
        while (sent < kTotal) {
            const int n = std::min(96, kTotal - sent);
            for (int i = 0; i < n; ++i)
                block[i] = float(sent + i);
            const float* in[] = { block };
            // The writer keeps retrying with the frames not yet taken, spinning while the ring is
            // full.
            sent += int(ring.write(in, size_t(n)));
        }
    });
    int received = 0;
    bool inOrder = true;
    float block[50];
    while (received < kTotal) {
        float* out[] = { block };
        const size_t got = ring.read(out, 50);
        for (size_t i = 0; i < got; ++i)
            inOrder = inOrder && block[i] == float(received + int(i));
        received += int(got);
    }
    producer.join();
    EXPECT_TRUE(inOrder);
}
