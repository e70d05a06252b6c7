/*
 * Tests for the demux unit, which fans one provider out to several client connections. Each client
 * attaches to the demux and pulls through its own connection, returned by client->provider(). The
 * tests check pass-through when a single connection matches the provider's width, mono taps taking
 * channels in attach order, and one provider render per cycle however the connections cut the
 * stream. They also cover cached lines kept for lagging connections, skipped frames for
 * connections left unpulled, silence propagation, message fan-out, and release of connections and
 * the demux on detach. Each connection must see every frame once, in order, except where the tests
 * check that skipped frames are counted.
 */
#include "EngineTestSupport.h"
#include "VNConverterAudioUnit.h"
#include "VNDemuxAudioUnit.h"

#include <gtest/gtest.h>

using namespace EngineTest;

namespace {

// A client of a demux: holds its connection, as a mixer input would.
std::shared_ptr<VNAudioUnit> attachClient(const std::shared_ptr<VNDemuxAudioUnit>& demux)
{
    // A plain unit serves as the client; attaching gives it a demux connection as its provider.
    auto client = std::make_shared<VNAudioUnit>();
    EXPECT_TRUE(client->attach(demux));
    return client;
}

std::shared_ptr<VNDemuxAudioUnit> makeDemux(const std::shared_ptr<VNAudioUnit>& source, uint32_t channels)
{
    auto demux = std::make_shared<VNDemuxAudioUnit>();
    // The format set here is the width of each connection, not of the provider.
    auto format = floatFormat(48000, channels);
    demux->setOutputStreamFormat(&format);
    EXPECT_TRUE(demux->attach(source));
    return demux;
}

// Pulls one client's connection for `frames` frames into `out`.
VNStatus pullClient(const std::shared_ptr<VNAudioUnit>& client, Buffers& out, uint64_t frames, uint32_t* flags)
{
    // Resets out to its own memory for this many frames, so state from an earlier pull is not
    // reused.
    out.reset(frames);
    *flags = 0;
    // The pull goes to the client's connection, not to the demux itself.
    return guardedPull(*client->provider(), &out.list, frames, flags);
}

TEST(VNDemuxAudioUnit, ASingleConnectionOfTheProvidersWidthPassesStraightThrough)
{
    auto source = std::make_shared<SignalSource>(2);
    auto demux = makeDemux(source, 2);
    auto client = attachClient(demux);
    ASSERT_TRUE(client->initialize());
    Buffers out(2, 256);
    uint32_t flags = 0;
    ASSERT_EQ(pullClient(client, out, 256, &flags), 0);
    // A lone connection as wide as the provider is rendered directly into the caller's buffer.
    EXPECT_EQ(out.list.buffers[0].data, out.memory[0].data()); // rendered straight into our memory
    EXPECT_EQ(out.channel(1)[5], source->value(1, 5));
    // The demux itself never rendered its provider; the pull passed straight through.
    EXPECT_EQ(demux->providerRenders(), 0u);
}

TEST(VNDemuxAudioUnit, MonoTapsOfAStereoProviderTakeTheirChannelInAttachOrder)
{
    auto source = std::make_shared<SignalSource>(2);
    auto demux = makeDemux(source, 1);
    auto left = attachClient(demux);
    auto right = attachClient(demux);
    ASSERT_TRUE(left->initialize());
    ASSERT_TRUE(right->initialize());
    // Connections are listed in attach order, while client() reports the last one attached.
    EXPECT_EQ(demux->clients(), (std::vector<VNAudioUnit*> { left.get(), right.get() }));
    EXPECT_EQ(demux->client(), right.get());
    Buffers a(1, 64), b(1, 64);
    uint32_t flags = 0;
    ASSERT_EQ(pullClient(left, a, 64, &flags), 0);
    ASSERT_EQ(pullClient(right, b, 64, &flags), 0);
    for (int i = 0; i < 64; ++i) {
        // The first mono tap takes channel 0 and the second takes channel 1.
        ASSERT_EQ(a.channel(0)[i], source->value(0, uint64_t(i)));
        ASSERT_EQ(b.channel(0)[i], source->value(1, uint64_t(i)));
    }

    // One mono connection alone behind the stereo provider still uses the cache: left.
    auto source2 = std::make_shared<SignalSource>(2);
    auto single = makeDemux(source2, 1);
    auto only = attachClient(single);
    ASSERT_TRUE(only->initialize());
    ASSERT_EQ(pullClient(only, a, 64, &flags), 0);
    EXPECT_EQ(a.channel(0)[10], source2->value(0, 10));

    // No connection at all: a direct pull of a mono demux gets channel 0 (the metronome's tap).
    auto source3 = std::make_shared<SignalSource>(2);
    auto direct = makeDemux(source3, 1);
    ASSERT_TRUE(direct->initialize());
    a.reset(64);
    flags = 0;
    // The mono demux is pulled with no client attached.
    ASSERT_EQ(guardedPull(*direct, &a.list, 64, &flags), 0);
    EXPECT_EQ(a.channel(0)[63], source3->value(0, 63));
}

// The staircase through three connections, cycles of every size: one provider
// render per cycle, and each connection sees every frame once, in order.
TEST(VNDemuxAudioUnit, OneProviderRenderPerCycleAndNoFrameLostOrDoubledAcrossCycleSizes)
{
    for (bool handsOut : { false, true }) {
        SCOPED_TRACE(handsOut ? "provider hands out pointers" : "provider writes into the line");
        auto source = std::make_shared<SignalSource>(2);
        source->handsOutPointers = handsOut;
        // Each source is prepared with memory for the largest slice, for the run where it hands
        // out pointers.
        source->prepareOwnMemory(kVNMaximumFramesPerSlice);
        auto demux = makeDemux(source, 2);
        std::vector<std::shared_ptr<VNAudioUnit>> clients { attachClient(demux), attachClient(demux),
            attachClient(demux) };
        for (auto& client : clients)
            ASSERT_TRUE(client->initialize());
        uint64_t expected = 0;
        uint64_t cycles = 0;
        for (int round = 0; round < 3; ++round) {
            for (uint64_t frames : frameCounts()) {
                // All three connections pull each cycle, at that cycle's size.
                for (auto& client : clients) {
                    Buffers out(2, frames);
                    uint32_t flags = 0;
                    ASSERT_EQ(pullClient(client, out, frames, &flags), 0);
                    for (uint64_t i = 0; i < frames; ++i) {
                        ASSERT_EQ(out.channel(0)[i], source->value(0, expected + i)) << "frame " << expected + i;
                        ASSERT_EQ(out.channel(1)[i], source->value(1, expected + i));
                    }
                }
                expected += frames;
                ++cycles;
                // Only one provider render happens per cycle; the other two connections are served
                // from the cached line.
                ASSERT_EQ(source->renders, cycles);
            }
        }
        // No frames were skipped over.
        EXPECT_EQ(demux->skippedFrames(), 0u);
    }
}

// Connections that cut the stream into different pieces read across line
// boundaries (a copy into their own memory): still every frame once, in order.
TEST(VNDemuxAudioUnit, ConnectionsPullingDifferentSizesEachSeeTheWholeStaircase)
{
    auto source = std::make_shared<SignalSource>(2);
    auto demux = makeDemux(source, 2);
    auto a = attachClient(demux);
    auto b = attachClient(demux);
    ASSERT_TRUE(a->initialize());
    ASSERT_TRUE(b->initialize());
    // The totals differ: A reads 5732 frames and B reads 5632.
    const std::vector<uint64_t> sizesA { 512, 512, 64, 1, 447, 4096, 100 };
    const std::vector<uint64_t> sizesB { 300, 300, 424, 1, 1, 4096, 10, 500 };
    uint64_t positionA = 0, positionB = 0;
    size_t nextA = 0, nextB = 0;
    while (nextA < sizesA.size() || nextB < sizesB.size()) {
        // Whoever is behind pulls next, so neither runs more than a cycle ahead.
        const bool pullA = nextB == sizesB.size() || (nextA < sizesA.size() && positionA <= positionB);
        const uint64_t frames = pullA ? sizesA[nextA++] : sizesB[nextB++];
        uint64_t& position = pullA ? positionA : positionB;
        Buffers out(2, frames);
        uint32_t flags = 0;
        ASSERT_EQ(pullClient(pullA ? a : b, out, frames, &flags), 0);
        for (uint64_t i = 0; i < frames; ++i)
            ASSERT_EQ(out.channel(1)[i], source->value(1, position + i))
                << (pullA ? "a" : "b") << " at " << position + i;
        position += frames;
    }
    EXPECT_EQ(demux->skippedFrames(), 0u);
}

// A chain as the graph builds it: source, converter, demux split into mono taps.
TEST(VNDemuxAudioUnit, TheStaircaseCrossesAConverterAndASplitWhole)
{
    auto source = std::make_shared<SignalSource>(2, 48000);
    auto converter = std::make_shared<VNConverterAudioUnit>();
    auto stereo = floatFormat(48000, 2);
    converter->setOutputStreamFormat(&stereo);
    ASSERT_TRUE(converter->attach(source));
    // Each mono tap of the demux takes one channel of the converter's stereo output.
    auto demux = makeDemux(converter, 1);
    auto left = attachClient(demux);
    auto right = attachClient(demux);
    ASSERT_TRUE(left->initialize());
    ASSERT_TRUE(right->initialize());
    ASSERT_TRUE(left->start());
    uint64_t position = 0;
    for (int round = 0; round < 2; ++round) {
        for (uint64_t frames : frameCounts()) {
            Buffers a(1, frames), b(1, frames);
            uint32_t flags = 0;
            ASSERT_EQ(pullClient(left, a, frames, &flags), 0);
            ASSERT_EQ(pullClient(right, b, frames, &flags), 0);
            for (uint64_t i = 0; i < frames; ++i) {
                // After the converter and the split, each tap still carries its source channel,
                // frame for frame.
                ASSERT_EQ(a.channel(0)[i], source->value(0, position + i)) << position + i;
                ASSERT_EQ(b.channel(0)[i], source->value(1, position + i)) << position + i;
            }
            position += frames;
        }
    }
}

TEST(VNDemuxAudioUnit, AConnectionOneLineAheadKeepsTheOlderLineForTheOthers)
{
    for (bool handsOut : { false, true }) {
        SCOPED_TRACE(handsOut ? "provider hands out pointers" : "provider writes into the line");
        auto source = std::make_shared<SignalSource>(2);
        source->handsOutPointers = handsOut;
        source->prepareOwnMemory(kVNMaximumFramesPerSlice);
        auto demux = makeDemux(source, 2);
        auto ahead = attachClient(demux);
        auto behind = attachClient(demux);
        ASSERT_TRUE(ahead->initialize());
        ASSERT_TRUE(behind->initialize());
        Buffers out(2, 512);
        uint32_t flags = 0;
        // The first pull renders line one.
        ASSERT_EQ(pullClient(ahead, out, 512, &flags), 0);
        // The second pull renders line two, so frame 0 of this read is source frame 512.
        ASSERT_EQ(pullClient(ahead, out, 512, &flags), 0); // a second line, served from it
        EXPECT_EQ(out.channel(0)[0], source->value(0, 512));
        EXPECT_EQ(source->renders, 2u);
        // The provider has rendered again since the first line: its data must still be right.
        ASSERT_EQ(pullClient(behind, out, 512, &flags), 0);
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ(out.channel(1)[i], source->value(1, uint64_t(i)));
        ASSERT_EQ(pullClient(behind, out, 512, &flags), 0);
        EXPECT_EQ(out.channel(0)[511], source->value(0, 1023));
        // behind's second pull is served from the existing line, so there is no third render.
        EXPECT_EQ(source->renders, 2u);
    }
}

TEST(VNDemuxAudioUnit, ANeverPulledConnectionCostsNoMemoryAndDoesNotDisturbTheOthers)
{
    auto source = std::make_shared<SignalSource>(1);
    auto demux = makeDemux(source, 1);
    auto heard = attachClient(demux);
    // Pulls of heard alone keep the cache advancing while muted falls behind.
    auto muted = attachClient(demux); // a muted bus fed by a send: never pulled
    ASSERT_TRUE(heard->initialize());
    ASSERT_TRUE(muted->initialize());
    Buffers out(1, 256);
    for (uint64_t cycle = 0; cycle < 10000; ++cycle) {
        uint32_t flags = 0;
        ASSERT_EQ(pullClient(heard, out, 256, &flags), 0); // guarded: nothing allocated, ever
        ASSERT_EQ(out.channel(0)[0], source->value(0, cycle * 256));
        ASSERT_EQ(out.channel(0)[255], source->value(0, cycle * 256 + 255));
    }
    EXPECT_EQ(source->renders, 10000u);
    // When it is pulled at last it resumes at the oldest frame still held, without a fault.
    uint32_t flags = 0;
    ASSERT_EQ(pullClient(muted, out, 256, &flags), 0);
    // The frames that muted missed are counted as skipped.
    EXPECT_GT(demux->skippedFrames(), 0u);
    const float first = out.channel(0)[0];
    for (int i = 1; i < 256; ++i)
        ASSERT_EQ(out.channel(0)[i], first + float(i));
}

// A bus muted and unmuted while playing: its send connection skipped cycles. When it is
// pulled again, before or after the connection that kept playing, both read the same
// frames in that cycle and every cycle after: no lag, no comb filter.
TEST(VNDemuxAudioUnit, AConnectionPulledAgainAfterSkippedCyclesComesBackInStep)
{
    for (bool resumedFirst : { true, false }) {
        SCOPED_TRACE(resumedFirst ? "resumed connection pulled first" : "resumed connection pulled second");
        auto source = std::make_shared<SignalSource>(1);
        auto demux = makeDemux(source, 1);
        auto heard = attachClient(demux);
        auto send = attachClient(demux);
        ASSERT_TRUE(heard->initialize());
        ASSERT_TRUE(send->initialize());
        constexpr uint64_t kFrames = 256;
        Buffers a(1, kFrames), b(1, kFrames);
        auto cycle = [&](uint64_t index, bool sendPulled, bool sendFirst) {
            AudioTimeStamp timestamp;
            // Each cycle's timestamp carries the absolute sample time index × 256, so a connection
            // resuming after skipped cycles can line up with it.
            timestamp.sampleTime = double(index * kFrames);
            timestamp.flags = kAudioTimeStampSampleTimeValid;
            auto one = [&](const std::shared_ptr<VNAudioUnit>& client, Buffers& out) {
                out.reset(kFrames);
                uint32_t flags = 0;
                ASSERT_EQ(guardedPull(*client->provider(), &out.list, kFrames, &flags, &timestamp), 0);
            };
            if (sendPulled && sendFirst)
                one(send, b);
            one(heard, a);
            if (sendPulled && !sendFirst)
                one(send, b);
        };
        for (uint64_t index = 0; index < 3; ++index)
            cycle(index, true, false);
        // The send connection is idle for cycles 3 to 12, while heard keeps the provider
        // rendering.
        for (uint64_t index = 3; index < 13; ++index) // muted: the bus mixer is not pulled
            cycle(index, false, false);
        for (uint64_t index = 13; index < 20; ++index) {
            cycle(index, true, resumedFirst);
            for (uint64_t i = 0; i < kFrames; i += 51) {
                ASSERT_EQ(a.channel(0)[i], source->value(0, index * kFrames + i)) << "cycle " << index;
                // Every 51st frame of the send must match heard in the same cycle.
                ASSERT_EQ(b.channel(0)[i], a.channel(0)[i]) << "cycle " << index << ": the send lags";
            }
        }
        // One render per cycle, including the cycles in which only heard pulled.
        EXPECT_EQ(source->renders, 20u);
    }
}

TEST(VNDemuxAudioUnit, ProviderSilenceReachesEveryConnectionWithTheirBuffersUntouched)
{
    auto source = std::make_shared<SignalSource>(2);
    source->silent = true;
    auto demux = makeDemux(source, 1);
    auto a = attachClient(demux);
    auto b = attachClient(demux);
    ASSERT_TRUE(a->initialize());
    ASSERT_TRUE(b->initialize());
    for (auto& client : { a, b }) {
        Buffers out(1, 128);
        // Fills the buffer with 0xAB so any write by the demux would show.
        out.memory[0].assign(out.memory[0].size(), 0xAB);
        uint32_t flags = 0;
        ASSERT_EQ(pullClient(client, out, 128, &flags), 0);
        EXPECT_TRUE(flags & kAudioUnitRenderAction_OutputIsSilence);
        // The buffer pointer stays on the caller's memory and the contents stay 0xAB: silence is
        // reported only by the flag.
        EXPECT_EQ(out.list.buffers[0].data, out.memory[0].data());
        EXPECT_EQ(out.memory[0][0], 0xAB);
    }
    // Both connections were served from the one silent render.
    EXPECT_EQ(source->renders, 1u);
}

TEST(VNDemuxAudioUnit, AStaleSilenceBitFromTheCallerDoesNotSilenceTheCache)
{
    auto source = std::make_shared<SignalSource>(1);
    auto demux = makeDemux(source, 1);
    auto a = attachClient(demux);
    auto b = attachClient(demux);
    ASSERT_TRUE(a->initialize());
    ASSERT_TRUE(b->initialize());
    Buffers out(1, 64);
    uint32_t flags = kAudioUnitRenderAction_OutputIsSilence; // left over from an earlier pull
    // Rendering through a connection clears a silence bit left over from an earlier pull.
    ASSERT_EQ(a->provider()->render(&out.list, 64, nullptr, &flags), 0);
    EXPECT_FALSE(flags & kAudioUnitRenderAction_OutputIsSilence);
    // Real data comes through: frame 3 of the source is 3.0.
    EXPECT_EQ(out.channel(0)[3], 3.0f);
}

TEST(VNDemuxAudioUnit, MessagesFanOutToEveryClientWithTheDemuxAsLastUnit)
{
    struct Listener : VNAudioUnit {
        VNStatus processMessage(uint32_t message, void*, VNAudioUnit*, VNAudioUnit* lastUnit) override
        {
            ++received;
            last = lastUnit;
            (void)message;
            return status;
        }
        int received = 0;
        VNAudioUnit* last = nullptr;
        VNStatus status = 0;
    };
    auto sender = std::make_shared<SignalSource>(1);
    auto demux = makeDemux(sender, 1);
    auto first = std::make_shared<Listener>();
    auto second = std::make_shared<Listener>();
    ASSERT_TRUE(first->attach(demux));
    ASSERT_TRUE(second->attach(demux));
    ASSERT_TRUE(first->initialize());
    float gain = 1;
    // Both clients receive the message with the demux as the last unit, even though only first was
    // initialized.
    EXPECT_EQ(sender->messageClients(KRAudioUnitMessageGain, &gain), 0);
    EXPECT_EQ(first->received, 1);
    EXPECT_EQ(second->received, 1);
    EXPECT_EQ(first->last, demux.get());
    EXPECT_EQ(second->last, demux.get());
    first->status = -3;
    // A failing client's status is returned, and second does not receive this message.
    EXPECT_EQ(sender->messageClients(KRAudioUnitMessageGain, &gain), -3);
    EXPECT_EQ(second->received, 1);
}

TEST(VNDemuxAudioUnit, DetachingEveryClientReleasesConnectionsAndTheDemux)
{
    auto source = std::make_shared<SignalSource>(2);
    std::weak_ptr<VNDemuxAudioUnit> weakDemux;
    std::weak_ptr<VNAudioUnit> weakConnection;
    {
        auto demux = makeDemux(source, 1);
        weakDemux = demux;
        auto a = attachClient(demux);
        auto b = attachClient(demux);
        weakConnection = a->provider();
        EXPECT_EQ(demux->connections().size(), 2u);
        // Detaching a frees its connection: the demux now lists one, and the weak pointer has
        // expired.
        a->detach(a->provider().get());
        EXPECT_EQ(demux->connections().size(), 1u);
        EXPECT_TRUE(weakConnection.expired());
    }
    // Once b goes out of scope, nothing keeps the demux alive.
    EXPECT_TRUE(weakDemux.expired()); // b's release broke the last cycle
    // The source is left with no client once the demux is gone.
    EXPECT_EQ(source->client(), nullptr);
}

} // namespace
