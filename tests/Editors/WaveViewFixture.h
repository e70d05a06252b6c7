/*
 * Builds a wave view controller over a model and session of its own, on a 1000-pixel by 600-pixel
 * view by default, with a transport whose position, playing and recording state are plain fields
 * the test sets. The constructor prepares global state first (fake clock, animation time scale 0,
 * an inline waveform executor), then the tracks and session, and only then the controller, its
 * scale factor, transport and size. The destructor drops the controller before clearing the
 * session and restores the executor and animation time scale it changed.
 */
#pragma once

#include "KRAudioSegment.h"
#include "KRAudioSegmentDrawer.h"
#include "KRModel.h"
#include "KROpenGLView.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRWaveViewController.h"
#include "MainRunLoop.h"
#include "TestApplication.h"
#include "VNAnimation.h"

#include <QWidget>

#include <deque>
#include <memory>
#include <vector>

// A wave view over a model of its own with a session of `tracks` mono tracks, driven by a fake
// transport the test moves, on the main loop's fake clock; waveforms are reduced at once.
struct WaveViewFixture {
    double position = 0;
    bool playing = false;
    bool willRecord = false;
    MainRunLoop& loop = MainRunLoop::main();
    KRModel model { "/nonexistent/KRModel.plist" };
    std::shared_ptr<KRSoundSession> session = std::make_shared<KRSoundSession>();
    std::vector<std::shared_ptr<KRSoundTrack>> tracks;
    KRWaveformExecutor previousExecutor;
    // A deque keeps each earlier buffer at its address when another is added, since segments point
    // straight into these samples.
    std::deque<std::vector<int16_t>> audio;
    std::unique_ptr<KRWaveViewController> controller;

    explicit WaveViewFixture(int trackCount, QSize size = QSize(1000, 600))
    {
        KROpenGLView::prepareEnvironment();
        testApplication();
        loop.resetForTesting();
        loop.useFakeClock();
        VNAnimation::setTimeScale(0);
        // Running each fetch inline completes waveform reduction during the call; the old executor
        // is kept for the destructor.
        previousExecutor = KRAudioSegmentDrawer::setFetchExecutor([](std::function<void()> task) { task(); });
        StreamDescription format = int16Format();
        for (int i = 0; i < trackCount; ++i) {
            auto track = KRSoundTrack::create(&format, KRTrackTypeMono);
            track->setColor(KRColor { 0, 1, 0, 1 });
            session->addTrack(track);
            tracks.push_back(track);
        }
        session->setSampleRate(1000);
        model.setCurrentSession(session);
        // Work queued by setting the session runs before the controller exists.
        loop.drain();
        controller = std::make_unique<KRWaveViewController>(model);
        // Scale factor 1 gives the 48-pixel ruler and 96-pixel lanes the tests count on.
        controller->openGLViewDidChangeScaleFactor(nullptr, 1);
        KRWaveViewTransport t;
        // These lambdas capture this, so the controller must go before the fixture's fields, as
        // the destructor does first.
        t.currentPosition = [this] { return position; };
        t.setCurrentPosition = [this](double p) { position = p; };
        t.playing = [this] { return playing; };
        t.willRecord = [this] { return willRecord; };
        controller->setTransport(t);
        controller->view()->resize(size);
    }

    ~WaveViewFixture()
    {
        controller.reset();
        model.setCurrentSession(nullptr);
        loop.resetForTesting();
        KRAudioSegmentDrawer::setFetchExecutor(std::move(previousExecutor));
        VNAnimation::setTimeScale(1);
    }

    static StreamDescription int16Format()
    {
        StreamDescription f;
        f.sampleRate = 1000;
        f.formatID = kAudioFormatLinearPCM;
        f.formatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
        f.bytesPerPacket = f.bytesPerFrame = 2;
        f.framesPerPacket = 1;
        f.channelsPerFrame = 1;
        f.bitsPerChannel = 16;
        return f;
    }

    // An audio segment at [start, start + seconds) on track i whose samples alternate between
    // +level and -level.
    std::shared_ptr<KRAudioSegment> addSegment(int i, double start, double seconds, int16_t level = 16384)
    {
        auto segment = std::make_shared<KRAudioSegment>();
        // At 1000 Hz, 1.5 seconds gives 1500 samples; odd indices are then negated, and the buffer
        // is 3000 bytes.
        auto& data = audio.emplace_back(std::size_t(seconds * 1000), level);
        for (std::size_t k = 1; k < data.size(); k += 2)
            data[k] = int16_t(-level);
        segment->addChannel(AudioBuffer { 1, uint32_t(data.size() * 2), data.data() });
        segment->setRange({ start, seconds });
        tracks[std::size_t(i)]->addSegment(segment);
        loop.drain();
        return segment;
    }

    // One display frame of the fake clock.
    void frame(double seconds = 1.0 / 60) { loop.advance(seconds); }
};
