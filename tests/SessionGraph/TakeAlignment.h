#pragma once

// A sound card whose output is cabled to its input, built in the device's test hooks,
// and where the clicks of a recording start: for the tests that check that a take
// lands where the performer heard the playback.

#include "ModelRig.h"

#include "AudioSession.h"
#include "KRAudioSegment.h"
#include "KRTrackFactory.h"
#include "VNInputOutputAudioUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace TakeAlignment {

// The device's own output, looped into its input two cycles later (or after the round
// trip set); what was played is kept (channel 0, from the device's first cycle on).
// With `performerClaps`, what comes back is a performer instead: a clap of their own
// (a short 1.5 kHz burst) on each click they heard, over a faint echo of the output.
struct Loopback {
    std::vector<float> played;
    std::atomic<bool> keeping { true };
    // The card's round trip in frames; 0: two cycles.
    std::atomic<uint64_t> roundTripFrames { 0 };
    std::atomic<bool> performerClaps { false };
    uint64_t frame = 0; // device frames since the device opened
    // Frames let go from the front of `played` while no graph of the test's own played:
    // the free-running device stays open and may play far more before the test's graph
    // than `played` holds, and the card hears only its last round trip anyway.
    uint64_t dropped = 0;
    uint64_t lastLoud = 0, clapAt = UINT64_MAX; // the performer's ear and hands
    // The device stays open and plays other graphs first: where in `played` the first
    // graph handed over after `handOverBefore` began (-1 until it did).
    std::atomic<uint64_t> handOverBefore { 0 };
    std::atomic<int64_t> startFrame { -1 };

    Loopback() { played.reserve(size_t(48000) * 60); }
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;

    static void before(void* context, float* const* in, uint32_t channels, uint32_t frames, uint64_t cycle)
    {
        auto& self = *static_cast<Loopback*>(context);
        if (!self.keeping.load())
            return;
        if (cycle == 0) { // a device opened for another graph: its clock starts again
            self.played.clear();
            self.frame = 0;
            self.lastLoud = 0;
            self.clapAt = UINT64_MAX;
            self.dropped = 0;
        }
        const uint64_t set = self.roundTripFrames.load();
        const uint64_t roundTrip = set ? set : 2 * uint64_t(frames);
        const bool claps = self.performerClaps.load();
        constexpr uint64_t kQuiet = 9600, kClap = 1920; // frames: 0.2 s and 40 ms at 48 kHz
        for (uint32_t i = 0; i < frames; ++i) {
            const uint64_t at = self.frame + i;
            const uint64_t heard = at - std::min(at, roundTrip);
            float sample = at >= roundTrip && heard >= self.dropped && heard - self.dropped < self.played.size()
                ? self.played[heard - self.dropped]
                : 0.0f;
            if (claps) {
                if (std::abs(sample) > 0.02f) {
                    if (self.clapAt == UINT64_MAX || at - self.lastLoud >= kQuiet)
                        self.clapAt = at;
                    self.lastLoud = at;
                }
                sample *= 0.1f;
                if (at >= self.clapAt && at - self.clapAt < kClap)
                    sample += 0.5f * float(std::sin(2.0 * M_PI * 1500.0 * double(at - self.clapAt) / 48000.0));
            }
            for (uint32_t c = 0; c < channels; ++c)
                in[c][i] = sample;
        }
    }
    // Stops keeping what is played and waits until the device's thread has left `after`
    // (two calls more), so that what it kept is seen here; a device that closed meanwhile
    // was joined, and kept all it will.
    void stopKeeping()
    {
        const uint64_t calls = afterCalls.load(std::memory_order_acquire);
        keeping = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (afterCalls.load(std::memory_order_acquire) < calls + 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    static void after(void* context, const float* const* out, uint32_t channels, uint32_t frames, uint64_t)
    {
        auto& self = *static_cast<Loopback*>(context);
        if (self.keeping.load() && channels > 0)
            self.keep(out[0], frames);
        self.afterCalls.fetch_add(1, std::memory_order_release);
    }

private:
    void keep(const float* out, uint32_t frames)
    {
        Loopback& self = *this;
        if (self.startFrame.load() < 0
            && VNInputOutputAudioUnit::sharedInstance()->renderedHandOver() > self.handOverBefore.load())
            self.startFrame.store(int64_t(self.played.size()));
        if (self.startFrame.load() < 0 && self.played.size() + frames > self.played.capacity() / 2) {
            const size_t gone = self.played.size() / 2;
            self.played.erase(self.played.begin(), self.played.begin() + ptrdiff_t(gone));
            self.dropped += gone;
        }
        for (uint32_t i = 0; i < frames && self.played.size() < self.played.capacity(); ++i)
            self.played.push_back(out[i]);
        self.frame += frames;
    }

    std::atomic<uint64_t> afterCalls { 0 };
};

// Where clicks start, in seconds from the first frame: the first frame above a quarter
// of the loudest, after at least 0.2 s below it.
inline std::vector<double> clickOnsets(const std::vector<float>& samples, double sampleRate)
{
    float peak = 0;
    for (float s : samples)
        peak = std::max(peak, std::abs(s));
    std::vector<double> onsets;
    if (peak == 0)
        return onsets;
    const auto quiet = int64_t(0.2 * sampleRate);
    int64_t lastLoud = -quiet;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) < 0.25f * peak)
            continue;
        if (int64_t(i) - lastLoud >= quiet)
            onsets.push_back(double(i) / sampleRate);
        lastLoud = int64_t(i);
    }
    return onsets;
}

// Where the clicks were played (by the device) and where the take holds them, both on
// the session's timeline, in seconds.
struct Clicks {
    std::vector<double> played, heard;
    double location = 0; // the take's
    double deviceRate = 0;
    double converterDelay = 0; // what the device unit reported while recording
    uint64_t xruns = 0; // flagged by the device while recording

    // How far each recorded click lies from the played click nearest to it.
    std::vector<double> offsets() const
    {
        std::vector<double> result;
        for (double onset : heard) {
            double nearest = INFINITY;
            for (double p : played)
                if (std::abs(onset - p) < std::abs(nearest))
                    nearest = onset - p;
            result.push_back(nearest);
        }
        return result;
    }
};

// The null device, running as fast as it can at `deviceRate`, its output cabled to its
// input through `loopback`.
inline void useLoopedNullDevice(Loopback& loopback, double deviceRate)
{
    AudioDeviceOptions options;
    options.backend = AudioBackend::Null;
    options.nullPacing = NullDevicePacing::FreeRunning;
    options.nullSampleRate = deviceRate;
    options.testHooks = { &loopback, &Loopback::before, &Loopback::after };
    AudioSession::shared().setDeviceOptions(options);
}

// Every recorded click within `tolerance` seconds of a played one; a failure names each
// click that is not, and where the take was placed.
inline ::testing::AssertionResult onThePlayedClicks(const Clicks& clicks, double tolerance)
{
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    bool off = false;
    const std::vector<double> offsets = clicks.offsets();
    for (size_t k = 0; k < offsets.size(); ++k)
        if (!(std::abs(offsets[k]) <= tolerance)) {
            off = true;
            failure << "click " << k << " off by " << offsets[k] << " s; ";
        }
    if (!off)
        return ::testing::AssertionSuccess();
    return failure << "take placed at " << clicks.location << " s, converters' delay " << clicks.converterDelay << " s";
}

// Records the metronome into a new mono track from position `from` (after the
// pre-roll when there is one) for `seconds` of the graph's clock, with the device's
// hooks on `loopback`.
inline ::testing::AssertionResult recordClicks(
    ModelRig& rig, Loopback& loopback, double from, double seconds, Clicks* clicks)
{
    KRModel& model = *rig.model;
    const uint32_t rate = rig.session->sampleRate();
    auto track = KRTrackFactory::trackOfType(KRTrackTypeMono, 32, rate);
    if (!model.addTrack(track) || !model.setTrackInput(track, std::string("mic")))
        return ::testing::AssertionFailure() << "no track recording the device's input";
    model.setVolume(0.0f, track); // the input is recorded, not played: no echo in the loop
    model.setMetronomeEnabled(true);
    model.setCurrentPosition(from);
    // The first frame of the graph handed over now plays this position.
    const double start = from > KRModel::kPreRollDuration ? from - KRModel::kPreRollDuration : from;
    loopback.handOverBefore = VNInputOutputAudioUnit::sharedInstance()->latestHandOver();
    loopback.startFrame = -1;
    model.record();
    if (!model.recording()) {
        rig.loop.advance(KRModel::kPreRollDuration + 0.01);
        if (!model.recording())
            return ::testing::AssertionFailure() << "the pre-roll did not end in recording";
    }
    if (!model.playing())
        return ::testing::AssertionFailure() << "not playing";
    const double until = rig.graphPosition() + seconds;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rig.graphPosition() < until && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const VNInputOutputAudioUnit& io = *VNInputOutputAudioUnit::sharedInstance();
    clicks->deviceRate = io.device().sampleRate();
    clicks->converterDelay = io.converterDelay();
    clicks->xruns = io.device().xruns();
    const uint64_t underruns = io.inputUnderrunFrames();
    loopback.stopKeeping();
    model.stop();
    if (!rig.loop.runUntil([&] { return !model.isSavingTakes(); }, 30))
        return ::testing::AssertionFailure() << "the take was not saved";
    if (underruns > 0)
        return ::testing::AssertionFailure() << "the microphone ran dry: its frames shifted";
    if (track->segments().size() != 1)
        return ::testing::AssertionFailure() << track->segments().size() << " takes";
    auto take = std::dynamic_pointer_cast<KRAudioSegment>(track->segments()[0]);
    if (!take)
        return ::testing::AssertionFailure() << "not an audio take";
    const AudioBufferList list = take->audioBufferList();
    std::vector<float> recorded(list.buffers[0].dataByteSize / sizeof(float));
    std::memcpy(recorded.data(), list.buffers[0].data, recorded.size() * sizeof(float));
    clicks->location = take->range().location;
    const int64_t first = std::max<int64_t>(loopback.startFrame.load(), 0);
    clicks->played = clickOnsets(
        std::vector<float>(
            loopback.played.begin() + std::min<int64_t>(first, int64_t(loopback.played.size())), loopback.played.end()),
        clicks->deviceRate);
    for (double& onset : clicks->played)
        onset += start;
    // A take that begins inside a click holds only its tail, which would read as an onset
    // late by however far into the click the take began: judge only whole clicks.
    constexpr double kLongestClick = 0.08;
    for (double onset : clickOnsets(recorded, rate))
        if (onset >= kLongestClick)
            clicks->heard.push_back(onset + clicks->location);
    return ::testing::AssertionSuccess();
}

} // namespace TakeAlignment
