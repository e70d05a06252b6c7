#include "GraphTestSupport.h"
#include "KRAudioTrackAudioUnit.h"
#include "KRMusicTrackAudioUnit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

using namespace GraphTest;
using EngineTest::Buffers;
using EngineTest::guardedPull;

namespace {

constexpr double kRate = 44100;

struct AudioTrackFixture {
    explicit AudioTrackFixture(int bits = 16, uint32_t channels = 1, bool offline = false)
        : format(sessionFormat(bits, channels, kRate))
        , track(KRSoundTrack::create(&format, channels == 1 ? KRTrackTypeMono : KRTrackTypeStereo))
        , unit(std::make_shared<KRAudioTrackAudioUnit>(track))
        , client(std::make_shared<MessageRecorder>())
    {
        if (offline)
            unit->playOffline();
        client->attach(unit);
        EXPECT_TRUE(client->initialize());
        EXPECT_TRUE(client->start());
    }
    // Pulls n frames through the client; answers channel 0 as 16-bit samples.
    std::vector<int16_t> pull16(uint64_t frames, uint32_t* flagsOut = nullptr)
    {
        Buffers buffers(format.channelsPerFrame, frames, 4);
        uint32_t flags = 0;
        EXPECT_EQ(guardedPull(*client, &buffers.list, frames, &flags), 0);
        if (flagsOut)
            *flagsOut = flags;
        if (flags & kAudioUnitRenderAction_OutputIsSilence)
            return {};
        return samples16(buffers.list.buffers[0], frames);
    }
    StreamDescription format;
    std::shared_ptr<KRSoundTrack> track;
    std::shared_ptr<KRAudioTrackAudioUnit> unit;
    std::shared_ptr<MessageRecorder> client;
};

std::vector<int16_t> range16(int from, int count)
{
    std::vector<int16_t> out(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        out[size_t(i)] = int16_t(from + i);
    return out;
}

} // namespace

TEST(KRAudioTrackAudioUnit, SegmentStartingInsideACycleGetsLeadingZeros)
{
    AudioTrackFixture f;
    f.track->addSegment(audioSegment(f.format, { stairs16(1000) }, 0.01));
    const auto out = f.pull16(512);
    ASSERT_EQ(out.size(), 512u);
    EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 441), std::vector<int16_t>(441, 0));
    EXPECT_EQ(std::vector<int16_t>(out.begin() + 441, out.end()), range16(0, 71));
    // The next cycle goes on where this one stopped.
    EXPECT_EQ(f.pull16(100), range16(71, 100));
}

TEST(KRAudioTrackAudioUnit, SeekReadsFromThePositionModuloTheAudio)
{
    AudioTrackFixture f;
    // 1000 frames of audio in a range of 10000 frames: the audio loops.
    f.track->addSegment(audioSegment(f.format, { stairs16(1000) }, 0, 10000 / kRate));
    f.unit->setCurrentPosition(300 / kRate);
    EXPECT_EQ(f.pull16(64), range16(300, 64));
    f.unit->setCurrentPosition(2500 / kRate); // 2500 mod 1000
    EXPECT_EQ(f.pull16(64), range16(500, 64));
    EXPECT_DOUBLE_EQ(f.unit->currentPosition(), 2564 / kRate);
    // Across the end of the audio the copy goes on from its start.
    f.unit->setCurrentPosition(950 / kRate);
    auto out = f.pull16(100);
    auto expected = range16(950, 50);
    auto again = range16(0, 50);
    expected.insert(expected.end(), again.begin(), again.end());
    EXPECT_EQ(out, expected);
}

TEST(KRAudioTrackAudioUnit, SegmentEndsWithZerosAndThenSilence)
{
    AudioTrackFixture f;
    f.track->addSegment(audioSegment(f.format, { stairs16(1000) }, 0));
    f.unit->setCurrentPosition(900 / kRate);
    auto out = f.pull16(200);
    auto expected = range16(900, 100);
    expected.resize(200, 0);
    EXPECT_EQ(out, expected);
    uint32_t flags = 0;
    f.pull16(200, &flags);
    EXPECT_TRUE(flags & kAudioUnitRenderAction_OutputIsSilence);
}

TEST(KRAudioTrackAudioUnit, ButtedSegmentsPlaySeamlesslyWhereverTheJoinFallsInACycle)
{
    // One staircase split in two where the timeline editor would split it: the left part
    // up to the join, the right part from the join with the phase moved on. Whatever the
    // cycle length and wherever the join falls inside a cycle, the staircase comes out whole.
    constexpr int kFrames = 3000;
    for (uint64_t cycle : { 64, 441, 512, 1024 }) {
        for (int offset : { 0, 1, 68, 511 }) {
            const int join = int(cycle) + offset % int(cycle);
            AudioTrackFixture f;
            auto left = audioSegment(f.format, { stairs16(kFrames) }, 0, join / kRate);
            auto right = audioSegment(f.format, { stairs16(kFrames) }, join / kRate, (kFrames - join) / kRate);
            right->setPhase(join / kRate);
            f.track->addSegment(left);
            f.track->addSegment(right);
            std::vector<int16_t> out;
            while (out.size() < size_t(kFrames)) {
                auto part = f.pull16(cycle);
                if (part.empty())
                    part.assign(cycle, 0);
                out.insert(out.end(), part.begin(), part.end());
            }
            out.resize(kFrames);
            ASSERT_EQ(out, range16(0, kFrames)) << "cycle " << cycle << ", join at " << join;
        }
    }
}

TEST(KRAudioTrackAudioUnit, EachFrameBelongsToTheFirstUnmutedSegmentHoldingIt)
{
    AudioTrackFixture f;
    // Added last means first in the track's order: the front segment [0, 500) wins where
    // the two overlap, and the other one plays from where the front one ends.
    f.track->addSegment(audioSegment(f.format, { stairs16(1000, 20000) }, 300 / kRate));
    f.track->addSegment(audioSegment(f.format, { stairs16(500) }, 0));
    auto expected = range16(0, 500);
    auto rest = range16(20200, 100);
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(f.pull16(600), expected);
    EXPECT_EQ(f.pull16(10), range16(20300, 10));

    // A gap between two segments inside one cycle is zeros.
    AudioTrackFixture gap;
    gap.track->addSegment(audioSegment(gap.format, { stairs16(100, 1000) }, 150 / kRate));
    gap.track->addSegment(audioSegment(gap.format, { stairs16(100) }, 0));
    expected = range16(0, 100);
    expected.resize(150, 0);
    rest = range16(1000, 100);
    expected.insert(expected.end(), rest.begin(), rest.end());
    expected.resize(256, 0);
    EXPECT_EQ(gap.pull16(256), expected);

    AudioTrackFixture muted;
    auto segment = audioSegment(muted.format, { stairs16(1000) }, 0);
    segment->setMuted(true);
    muted.track->addSegment(segment);
    uint32_t flags = 0;
    muted.pull16(256, &flags);
    EXPECT_TRUE(flags & kAudioUnitRenderAction_OutputIsSilence);
}

TEST(KRAudioTrackAudioUnit, PhaseIsTheOffsetIntoTheSource)
{
    AudioTrackFixture f;
    auto segment = audioSegment(f.format, { stairs16(1000) }, 0, 500 / kRate);
    segment->setPhase(200 / kRate);
    f.track->addSegment(segment);
    EXPECT_EQ(f.pull16(50), range16(200, 50));

    AudioTrackFixture lead;
    auto early = audioSegment(lead.format, { stairs16(1000) }, 0, 500 / kRate);
    early->setPhase(-10 / kRate); // the source starts 10 frames into the segment
    lead.track->addSegment(early);
    auto expected = std::vector<int16_t>(10, 0);
    auto rest = range16(0, 40);
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(lead.pull16(50), expected);
}

TEST(KRAudioTrackAudioUnit, SegmentWithoutAudioIsSilenceAndReturns)
{
    for (int bits : { 16, 24 }) {
        AudioTrackFixture f(bits);
        f.track->addSegment(audioSegment(f.format, { {} }, 0, 1.0));
        Buffers buffers(1, 512, 4);
        for (int cycle = 0; cycle < 3; ++cycle) {
            buffers.reset(512);
            std::memset(buffers.memory[0].data(), 0x55, buffers.memory[0].size());
            uint32_t flags = 0;
            ASSERT_EQ(guardedPull(*f.client, &buffers.list, 512, &flags), 0);
            if (flags & kAudioUnitRenderAction_OutputIsSilence)
                continue;
            for (size_t i = 0; i < 512u * f.format.bytesPerFrame; ++i)
                ASSERT_EQ(static_cast<uint8_t*>(buffers.list.buffers[0].data)[i], 0) << bits << " bits";
        }
    }
}

TEST(KRAudioTrackAudioUnit, StereoEightPointTwentyFourIsCopiedPerChannel)
{
    AudioTrackFixture f(24, 2);
    std::vector<int32_t> left(300), right(300);
    for (int i = 0; i < 300; ++i)
        left[size_t(i)] = i << 8, right[size_t(i)] = -(i << 8);
    f.track->addSegment(audioSegment(f.format, { bytesOf(left), bytesOf(right) }, 0));
    for (uint64_t frames : EngineTest::frameCounts()) {
        if (frames > 290)
            continue;
        f.unit->setCurrentPosition(7 / kRate);
        Buffers buffers(2, frames, 4);
        uint32_t flags = 0;
        ASSERT_EQ(guardedPull(*f.client, &buffers.list, frames, &flags), 0);
        for (uint64_t i = 0; i < frames; ++i) {
            int32_t l, r;
            std::memcpy(&l, static_cast<uint8_t*>(buffers.list.buffers[0].data) + i * 4, 4);
            std::memcpy(&r, static_cast<uint8_t*>(buffers.list.buffers[1].data) + i * 4, 4);
            ASSERT_EQ(l, int32_t(7 + i) << 8) << frames;
            ASSERT_EQ(r, -(int32_t(7 + i) << 8)) << frames;
        }
    }
}

// A float file a session's open found corrupt samples in (NaN, infinities, 1e30) plays
// them as silence, whichever way the player is pulled (as a unit, or as a mixer's
// source), on its own clock or a graph's (where a mixer's source may hand over the
// samples as they lie in the segment) and whether it reads the mapping or its own plain
// reads; every other sample, those at the bound among them, plays as it is.
TEST(KRAudioTrackAudioUnit, CorruptSamplesPlayAsSilence)
{
    const std::vector<float> source = SegmentFixtures::floatSamples(6000, 500, 500, 500, 1000, 500);
    std::vector<float> expected = source;
    for (float& sample : expected)
        sample = VNSampleRule::isCorrupt(sample) ? 0.0f : sample;
    for (const bool offline : { false, true })
        for (const bool asMixSource : { false, true })
            for (const bool sharedClock : { false, true }) {
                SCOPED_TRACE(testing::Message()
                    << (offline ? "offline" : "device") << (asMixSource ? ", mix source" : "")
                    << (sharedClock ? ", a graph's clock" : ""));
                AudioTrackFixture f(32, 1, offline);
                const auto clock = std::make_shared<KRTransportClock>(kRate);
                if (sharedClock)
                    f.unit->setClock(clock);
                auto segment = audioSegment(f.format, { bytesOf(source) }, 0, 0, Mapping::ReadOnly);
                segment->channelMapFiles()[0]->markCorruptSamples();
                f.track->addSegment(segment);
                std::vector<float> played;
                for (uint64_t at = 0; at < source.size(); at += 512) {
                    const uint64_t frames = std::min<uint64_t>(512, source.size() - at);
                    std::vector<float> cycle(frames);
                    clock->beginCycle(); // as a graph's root does around its units
                    if (asMixSource) {
                        ASSERT_TRUE(f.unit->renderFloat(0, cycle.data(), frames));
                    } else {
                        Buffers buffers(1, frames, 4);
                        uint32_t flags = 0;
                        ASSERT_EQ(guardedPull(*f.client, &buffers.list, frames, &flags), 0);
                        std::memcpy(cycle.data(), buffers.list.buffers[0].data, frames * 4);
                    }
                    clock->endCycle(frames);
                    played.insert(played.end(), cycle.begin(), cycle.end());
                }
                ASSERT_EQ(played.size(), expected.size());
                size_t wrong = 0;
                for (size_t i = 0; i < played.size(); ++i)
                    wrong += played[i] != expected[i];
                EXPECT_EQ(wrong, 0u);
            }
}

// ---- Music ---------------------------------------------------------------------------

namespace {

struct MusicFixture {
    MusicFixture()
        : format(sessionFormat(16, 2, kRate))
        , track(KRSoundTrack::create(&format, KRTrackTypeMusic))
        , unit(std::make_shared<KRMusicTrackAudioUnit>(track))
        , client(std::make_shared<MessageRecorder>())
        , segment(std::make_shared<KRMusicSegment>())
    {
        segment->setRange({ 0, 100 });
        track->addSegment(segment);
        client->attach(unit);
        EXPECT_TRUE(client->initialize());
        EXPECT_TRUE(client->start());
    }
    void add(int32_t beat, int32_t tick, int32_t duration, uint8_t note = 60)
    {
        VNNoteInfo info;
        info.beat = beat, info.tick = tick, info.duration = duration, info.note = note, info.velocity = 100;
        segment->notes()->insertNote(info, VNDuplicates::Allowed);
    }
    // Renders one cycle; answers the MIDI messages it sent as {status, note}.
    std::vector<std::pair<uint8_t, uint8_t>> cycle(uint64_t frames)
    {
        client->messages.clear();
        Buffers buffers(2, frames);
        uint32_t flags = 0;
        EXPECT_EQ(guardedPull(*client, &buffers.list, frames, &flags), 0);
        EXPECT_TRUE(flags & kAudioUnitRenderAction_OutputIsSilence);
        std::vector<std::pair<uint8_t, uint8_t>> midi;
        offsets.clear();
        for (const auto& m : client->messages)
            if (m.id == KRAudioUnitMessageMIDI) {
                midi.push_back({ m.midi[0], m.midi[1] });
                offsets.push_back(m.offset);
            }
        return midi;
    }
    std::vector<uint32_t> offsets; // of the last cycle's messages, in order
    StreamDescription format;
    std::shared_ptr<KRSoundTrack> track;
    std::shared_ptr<KRMusicTrackAudioUnit> unit;
    std::shared_ptr<MessageRecorder> client;
    std::shared_ptr<KRMusicSegment> segment;
};

using Midi = std::vector<std::pair<uint8_t, uint8_t>>;

} // namespace

TEST(KRMusicTrackAudioUnit, QuantizedStartsInExactIntegerArithmetic)
{
    // 120 BPM at 44100 Hz: F = 22050; 1/16 in 4/4 is a grid of 5512 frames.
    struct Case {
        int32_t tick;
        unsigned quantization;
        KRTimeSignature signature;
        uint64_t startFrame;
    };
    const Case cases[] = {
        { 100, 16, { 4, 4 }, 0 }, { 500, 16, { 4, 4 }, 5512 }, { 500, 0, { 4, 4 }, 2871 }, // 500 * 22050 / 3840
        { 500, 16, { 0, 0 }, 2871 }, // no time signature yet: no grid, no division by zero
        { 500, 100000, { 4, 4 }, 2871 }, // a grid below one frame quantizes nothing
    };
    for (const Case& c : cases) {
        MusicFixture f;
        f.unit->setTimeSignature(c.signature);
        f.unit->setQuantization(c.quantization);
        f.add(0, c.tick, 3840);
        // The note-on comes in the cycle [O, O + n) holding its start, at its own frame.
        const uint64_t n = 64;
        for (uint64_t i = 0; i < c.startFrame / n; ++i)
            ASSERT_EQ(f.cycle(n), Midi {}) << c.tick << " " << c.quantization << " cycle " << i;
        EXPECT_EQ(f.cycle(n), (Midi { { 0x90, 60 } })) << c.tick << " " << c.quantization;
        EXPECT_EQ(f.offsets, std::vector<uint32_t> { uint32_t(c.startFrame % n) });
        EXPECT_EQ(f.cycle(n), Midi {}) << "sent once";
    }
}

TEST(KRMusicTrackAudioUnit, NoteOffsTempoAndSeeks)
{
    MusicFixture f;
    f.add(0, 0, 0, 40); // duration 0: off right after on
    f.add(0, 0, 3840, 41); // one beat: 22050 frames
    EXPECT_EQ(f.cycle(512), (Midi { { 0x90, 40 }, { 0x80, 40 }, { 0x90, 41 } }));
    EXPECT_EQ(f.unit->activeNoteCount(), 1u);
    // A seek releases every sounding note before the next cycle's notes.
    f.unit->setCurrentPosition(10.0);
    EXPECT_EQ(f.cycle(512), (Midi { { 0x80, 41 } }));
    EXPECT_EQ(f.unit->activeNoteCount(), 0u);
    // Back to the start: the notes sound again.
    f.unit->setCurrentPosition(0);
    EXPECT_EQ(f.cycle(512).size(), 3u);
    f.unit->setCurrentPosition(0);
    f.cycle(512);
    f.unit->setCurrentPosition(21000 / kRate);
    EXPECT_EQ(f.cycle(512), (Midi { { 0x80, 41 } })) << "a seek releases it at once";

    MusicFixture still;
    still.unit->setTempo(0);
    still.add(0, 0, 100);
    EXPECT_EQ(still.cycle(512), Midi {}) << "tempo 0 sends nothing";
}

TEST(KRMusicTrackAudioUnit, EditingNotesWhilePlayingNeverRepeatsANote)
{
    MusicFixture f;
    f.add(0, 0, 100, 50); // 100 ticks: 574 frames
    f.add(1, 0, 100, 51); // at frame 22050
    EXPECT_EQ(f.cycle(512), (Midi { { 0x90, 50 } }));
    // An edit republishes the notes; nothing already sent or passed is sent again.
    f.add(0, 10, 100, 52);
    EXPECT_EQ(f.cycle(512), (Midi { { 0x80, 50 } }));
    for (int i = 2; i < 43; ++i)
        ASSERT_EQ(f.cycle(512), Midi {}) << i;
    EXPECT_EQ(f.cycle(512), (Midi { { 0x90, 51 } })); // [22016, 22528]
    EXPECT_EQ(f.cycle(512), (Midi { { 0x80, 51 } }));
}

// Two music segments meeting inside a cycle both play their notes in it; a note past
// its segment's end (a trimmed segment) is not played.
TEST(KRMusicTrackAudioUnit, SegmentsMeetingInsideACycleBothSound)
{
    MusicFixture f;
    f.segment->setRange({ 0, 300 / kRate });
    f.add(0, 0, 10, 60); // frame 0
    f.add(1, 0, 10, 61); // frame 22050: past the trimmed end
    auto second = std::make_shared<KRMusicSegment>();
    second->setRange({ 300 / kRate, 100 });
    VNNoteInfo info;
    info.beat = 0, info.tick = 0, info.duration = 10, info.note = 70, info.velocity = 100;
    second->notes()->insertNote(info, VNDuplicates::Allowed); // frame 300
    f.track->addSegment(second);
    EXPECT_EQ(f.cycle(512), (Midi { { 0x90, 60 }, { 0x80, 60 }, { 0x90, 70 }, { 0x80, 70 } }));
    EXPECT_EQ(f.offsets, (std::vector<uint32_t> { 0, 57, 300, 357 })) << "each at its own frame";
    for (int i = 1; i < 44; ++i)
        ASSERT_EQ(f.cycle(512), Midi {}) << i;
}

// A render that kept the segments as they were (an export) plays them unchanged by
// later edits, and lets go of them once stopped, so the edits' old snapshots are freed.
TEST(KRMusicTrackAudioUnit, KeptSegmentsPlayAsTheyWereAndGoOnStop)
{
    MusicFixture f;
    f.add(0, 0, 10, 60);
    f.unit->keepSegmentsAsTheyAre();
    f.add(0, 100, 10, 61); // an edit after the render began
    EXPECT_EQ(f.cycle(512), (Midi { { 0x90, 60 }, { 0x80, 60 } }));
    f.client->stop();
    for (int i = 0; i < 4; ++i)
        collectRetiredSnapshots();
    EXPECT_EQ(f.track->segmentsPublisher().retiredCount(), 0u) << "the kept snapshot is held after stop";
    // Started again, it keeps the segments as they are then.
    ASSERT_TRUE(f.client->start());
    f.unit->setCurrentPosition(0);
    EXPECT_EQ(f.cycle(1024).size(), 4u);
}

// An export's player reads the samples of its read-only files itself: every byte as a
// player on a device plays it, across joins, a loop and a trimmed start, in any cycle
// length, with no read cache and no request to the helper.
TEST(KRAudioTrackAudioUnit, AnOfflinePlayerReadsItsFilesItselfAsOthersPlayThem)
{
    struct Case {
        int bits;
        uint32_t channels;
        uint64_t cycle;
    };
    for (const Case& c : { Case { 16, 1, 512 }, Case { 24, 2, 4096 }, Case { 32, 2, 333 } }) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.channels << " channels, cycles of " << c.cycle);
        AudioTrackFixture device(c.bits, c.channels), offline(c.bits, c.channels, true);
        EXPECT_EQ(offline.unit->readCache(), nullptr);
        const uint32_t bytes = device.format.bytesPerFrame;
        auto channelBytes = [&](size_t frames, int seed) {
            std::vector<uint8_t> out(frames * bytes);
            for (size_t i = 0; i < out.size(); ++i)
                out[i] = uint8_t((i * 7 + size_t(seed) * 13) % 251);
            return out;
        };
        for (AudioTrackFixture* f : { &device, &offline }) {
            std::vector<std::vector<uint8_t>> first, second;
            for (uint32_t ch = 0; ch < c.channels; ++ch) {
                first.push_back(channelBytes(30000, int(ch)));
                second.push_back(channelBytes(7000, int(ch) + 5));
            }
            // A trimmed start, then a segment looped twice over.
            auto trimmed = audioSegment(f->format, first, 0.0, 20000 / kRate, Mapping::ReadOnly);
            trimmed->setPhase(1234 / kRate);
            f->track->addSegment(trimmed);
            f->track->addSegment(audioSegment(f->format, second, 20000 / kRate, 14000 / kRate, Mapping::ReadOnly));
        }
        std::vector<std::vector<uint8_t>> played;
        auto pullAll = [&](AudioTrackFixture& f, std::vector<std::vector<uint8_t>>& out) {
            for (uint64_t at = 0; at < 40000; at += c.cycle) {
                Buffers buffers(c.channels, c.cycle, bytes);
                uint32_t flags = 0;
                ASSERT_EQ(guardedPull(*f.client, &buffers.list, c.cycle, &flags), 0);
                for (uint32_t ch = 0; ch < c.channels; ++ch) {
                    const auto* data = static_cast<const uint8_t*>(buffers.list.buffers[ch].data);
                    out.emplace_back(data, data + c.cycle * bytes);
                    if (flags & kAudioUnitRenderAction_OutputIsSilence)
                        std::fill(out.back().begin(), out.back().end(), 0);
                }
            }
        };
        pullAll(device, played);
        // Once the helper has served the device's player, nothing more comes to it.
        ASSERT_TRUE(prefetcherCaughtUp()) << "the helper never served the device's player";
        const uint64_t settled = KRSegmentPrefetcher::handledRequests();
        std::vector<std::vector<uint8_t>> read;
        pullAll(offline, read);
        ASSERT_EQ(read.size(), played.size());
        size_t differing = 0;
        for (size_t i = 0; i < read.size(); ++i)
            differing += read[i] != played[i];
        EXPECT_EQ(differing, 0u);
        ASSERT_TRUE(prefetcherCaughtUp()) << "the helper stopped taking its passes";
        EXPECT_EQ(KRSegmentPrefetcher::handledRequests(), settled);
    }
}

TEST(KRAudioTrackAudioUnit, PagesAheadOfThePositionAreReadInByAHelper)
{
    AudioTrackFixture f;
    f.track->addSegment(audioSegment(f.format, { stairs16(44100 * 4) }, 0)); // 352 KiB
    const uint64_t before = KRSegmentPrefetcher::handledRequests();
    for (int i = 0; i < 100; ++i)
        f.pull16(512); // guarded: the request itself neither allocates nor locks
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (KRSegmentPrefetcher::handledRequests() < before + 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // 51200 frames of 2 bytes: asked at the start and once per 64 KiB after.
    EXPECT_GE(KRSegmentPrefetcher::handledRequests(), before + 2);
}
