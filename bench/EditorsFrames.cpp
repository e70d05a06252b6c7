// Frames per second of the timeline editors' drawing layer: a ruler band of three rulers and
// 64 lanes of 100 rectangles each, drawn through a real OpenGL ES 1.1 view. Run it under an X
// server (scripts/with-xvfb) to measure Mesa's software renderer.
#include "KRBeatRuler.h"
#include "KRFrameRuler.h"
#include "KRGLDrawing.h"
#include "KROpenGLView.h"
#include "KROpenGLViewRenderer.h"
#include "KRTimeRuler.h"
#include "KRAudioSegment.h"
#include "KRAudioSegmentDrawer.h"
#include "KRModel.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRWaveViewController.h"
#include "MainRunLoop.h"
#include "VNOpenGLFont.h"

#include <QApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <algorithm>

namespace {

constexpr int kLanes = 64;
constexpr int kRectsPerLane = 100;

QApplication& benchApplication()
{
    KROpenGLView::prepareEnvironment();
    static int argc = 1;
    static char name[] = "bench";
    static char* argv[] = { name, nullptr };
    static QApplication app(argc, argv);
    return app;
}

class Scene : public KROpenGLViewRenderer {
public:
    int frames = 0;
    KRTimeRuler time;
    KRFrameRuler frame;
    KRBeatRuler beat;
    std::shared_ptr<VNOpenGLFont> font;

    void openGLViewDidChangeScaleFactor(KROpenGLView*, double) override { }
    qint64 drawingNanoseconds = 0;

    void openGLViewRenderContent(KROpenGLView* view, const QRectF&) override
    {
        QElapsedTimer timer;
        timer.start();
        view->beginDraw();
        const double w = view->backingWidth();
        const double h = view->backingHeight();
        KRGLClearWithColor(KRGLColor::grey(0.2f, 1));
        const double rulerBand = 48;
        const double laneH = (h - rulerBand) / kLanes;
        for (int lane = 0; lane < kLanes; ++lane) {
            const double y = rulerBand + lane * laneH;
            KRGLSetColor(KRGLColor::grey(0.333f, 1), 4);
            KRGLFillRect(0, y, w, laneH - 1);
            KRGLSetColor(KRGLColor::rgba(0.25f + 0.01f * lane, 0.5f, 0.6f, 1), 4);
            for (int r = 0; r < kRectsPerLane; ++r)
                KRGLFillRect(r * w / kRectsPerLane + (frames % 7), y + 1, w / kRectsPerLane - 2, laneH - 3);
        }
        const KRGLColor backgrounds[] = { KRGLColor::rgba(98 / 255.f, 51 / 255.f, 53 / 255.f),
            KRGLColor::rgba(65 / 255.f, 93 / 255.f, 93 / 255.f), KRGLColor::rgba(121 / 255.f, 139 / 255.f, 86 / 255.f) };
        KRWaveViewOpenGLCell* rulers[] = { &time, &frame, &beat };
        for (int k = 0; k < 3; ++k) {
            const double y = k * 16;
            KRGLSetColor(backgrounds[k], 4);
            KRGLFillRect(0, y, w, 15);
            KRGLSetColor(KRGLColor::grey(1, 0.7f), 6);
            rulers[k]->setOffset(0.01 * frames);
            rulers[k]->renderFrame(QRectF(0, y, w, 15), view);
            KRGLSetColor(KRGLColor::grey(0, 1), 2);
            KRGLDrawLine(0, y + 16, w, y + 16);
        }
        view->endDraw();
        drawingNanoseconds += timer.nsecsElapsed();
        ++frames;
    }
};

void BM_RulerAnd64LanesOf100Rects(benchmark::State& state)
{
    benchApplication();
    KROpenGLView view;
    Scene scene;
    view.setRenderer(&scene);
    view.resize(1280, 720);
    view.show();
    while (scene.frames == 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    view.setGLFocus();
    scene.font = VNOpenGLFont::fontWithName("Helvetica", 12);
    for (KRWaveViewOpenGLCell* ruler : { static_cast<KRWaveViewOpenGLCell*>(&scene.time),
             static_cast<KRWaveViewOpenGLCell*>(&scene.frame), static_cast<KRWaveViewOpenGLCell*>(&scene.beat) }) {
        ruler->setFont(scene.font);
        ruler->setZoom(0.01);
    }
    scene.beat.setTempo(120);
    const int startFrames = scene.frames;
    scene.drawingNanoseconds = 0;
    for (auto _ : state) {
        // One requested frame, drawn and composited onto the window by Qt.
        const int before = scene.frames;
        view.setNeedsDisplay();
        while (scene.frames == before)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    state.counters["fps"] = benchmark::Counter(double(scene.frames - startFrames), benchmark::Counter::kIsRate);
    // The time the drawing calls take on the main thread, before Qt composites the frame.
    state.counters["draw_ms"] = double(scene.drawingNanoseconds) / 1e6 / std::max(1, scene.frames - startFrames);
    state.counters["rects"] = double(kLanes * kRectsPerLane + kLanes + 6);
    view.setGLFocus();
    scene.time.setFont(nullptr);
    scene.frame.setFont(nullptr);
    scene.beat.setFont(nullptr);
    scene.font.reset();
}

// The wave view itself: 64 lanes of 100 audio segments each with their waveforms, the three
// rulers, a selection and the playhead, every lane on screen at 1280 x 720.
void BM_WaveView64LanesOf100Segments(benchmark::State& state)
{
    benchApplication();
    KRAudioSegmentDrawer::setFetchExecutor([](std::function<void()> task) { task(); });
    KRModel model("/nonexistent/KRModel.plist");
    auto session = std::make_shared<KRSoundSession>();
    session->setSampleRate(44100);
    StreamDescription format;
    format.sampleRate = 44100;
    format.formatID = kAudioFormatLinearPCM;
    format.formatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    format.bytesPerPacket = format.bytesPerFrame = 2;
    format.framesPerPacket = 1;
    format.channelsPerFrame = 1;
    format.bitsPerChannel = 16;
    // 0.128 s of a 441 Hz square wave, shared by every segment.
    static std::vector<int16_t> audio(5645);
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = int16_t((i / 50) % 2 ? 12000 : -9000);
    for (int lane = 0; lane < kLanes; ++lane) {
        auto track = KRSoundTrack::create(&format, 1);
        track->setColor(KRColor { 0.2 + 0.01 * lane, 0.8, 0.4, 1 });
        session->addTrack(track);
        for (int r = kRectsPerLane - 1; r >= 0; --r) {
            auto segment = std::make_shared<KRAudioSegment>();
            segment->addChannel(AudioBuffer { 1, uint32_t(audio.size() * 2), audio.data() });
            segment->setRange({ r * 0.128, 0.12 });
            track->addSegment(segment);
        }
    }
    model.setCurrentSession(session);
    KRWaveViewController controller(model);
    KRWaveViewTransport transport;
    double position = 6.4;
    transport.currentPosition = [&position] { return position; };
    controller.setTransport(transport);
    QWidget* root = controller.view();
    root->resize(1280, 720);
    root->show();
    controller.viewDidAppear(false);
    int frames = 0;
    struct Counter : KROpenGLViewRenderer {
        KRWaveViewController* inner;
        int* frames;
        void openGLViewDidChangeScaleFactor(KROpenGLView* v, double f) override { inner->openGLViewDidChangeScaleFactor(v, f); }
        void openGLViewRenderContent(KROpenGLView* v, const QRectF& r) override
        {
            inner->openGLViewRenderContent(v, r);
            ++*frames;
        }
    } counter;
    counter.inner = &controller;
    counter.frames = &frames;
    controller.glView()->setRenderer(&counter);
    while (frames == 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    controller.setTimeScale(0.01);
    controller.setTrackScale((720 - KRWaveViewRulerHeight) / kLanes / KRWaveViewLaneHeight);
    controller.setSelectedRange({ 3, 2 });
    // Fetch every waveform once, so the frames measured draw from the cache.
    for (int i = 0; i < 3; ++i) {
        controller.glView()->grabFramebuffer();
        MainRunLoop::main().drain();
    }
    const int startFrames = frames;
    for (auto _ : state) {
        const int before = frames;
        position += 0.001;
        controller.setCurrentPosition(position);
        while (frames == before)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    state.counters["fps"] = benchmark::Counter(double(frames - startFrames), benchmark::Counter::kIsRate);
    controller.glView()->setRenderer(nullptr);
    root->hide();
    model.setCurrentSession(nullptr);
    KRAudioSegmentDrawer::setFetchExecutor(nullptr);
}

} // namespace

BENCHMARK(BM_WaveView64LanesOf100Segments)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_RulerAnd64LanesOf100Rects)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

BENCHMARK_MAIN();
