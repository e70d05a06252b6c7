// Frames per second of the timeline editors' drawing layer: a ruler band of three rulers and
// 64 lanes of 100 rectangles each, the wave view with 64 lanes of 100 audio segments and the
// note editor with 2,000 notes (unchanged, as the wave view's lanes, and scrolled), drawn
// through a real OpenGL ES 1.1 view at 1280 x 720, as fast as they come (not paced to the
// display). Run it under an X server (scripts/with-xvfb) to measure Mesa's software
// renderer. Counters: fps,
// the main thread's CPU per frame (cpu_ms: our drawing, Mesa's calls and Qt's compositing),
// draw_ms: the part of it inside the controller's drawing (our code and Mesa's calls), the
// whole process's CPU per frame (process_cpu_ms: with Mesa's rasterizer threads), and for
// the wave view the waveform tiles' memory in the atlas (tiles_MiB) and its pages
// (atlas_MiB) against the budget. Against: the note editor's and the ruler band's figures
// are read against the wave view's, drawn the same way in the same run.
// Run: scripts/with-xvfb build/bench/bench/benchEditorsFrames
#include "KRBeatRuler.h"
#if __has_include("KRGLAtlas.h")
#include "KRGLAtlas.h"
#define TESSARO2_HAS_ATLAS 1
#endif
#include "KRAudioSegment.h"
#include "KRAudioSegmentDrawer.h"
#include "KRFrameRuler.h"
#include "KRGLDrawing.h"
#include "KRModel.h"
#include "KRMusicSegment.h"
#include "KRNoteEditViewController.h"
#include "KROpenGLView.h"
#include "KROpenGLViewRenderer.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRTimeRuler.h"
#include "KRWaveViewController.h"
#include "MainRunLoop.h"
#include "VNNoteContainer.h"
#include "VNOpenGLFont.h"

#include <QApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>

namespace {

double cpuSeconds(clockid_t clock)
{
    timespec t {};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double threadCpuSeconds() { return cpuSeconds(CLOCK_THREAD_CPUTIME_ID); }

// The tracks' format: 16-bit mono at 44.1 kHz.
StreamDescription int16Mono()
{
    StreamDescription format;
    format.sampleRate = 44100;
    format.formatID = kAudioFormatLinearPCM;
    format.formatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    format.bytesPerPacket = format.bytesPerFrame = 2;
    format.framesPerPacket = 1;
    format.channelsPerFrame = 1;
    format.bitsPerChannel = 16;
    return format;
}

// Counts the frames a controller draws, in place of it as its view's renderer.
struct FrameCounter : KROpenGLViewRenderer {
    KROpenGLViewRenderer* inner = nullptr;
    int frames = 0;
    double drawSeconds = 0; // main-thread CPU inside the controller's drawing
    void openGLViewDidChangeScaleFactor(KROpenGLView* v, double f) override
    {
        inner->openGLViewDidChangeScaleFactor(v, f);
    }
    void openGLViewRenderContent(KROpenGLView* v, const QRectF& r) override
    {
        const double start = threadCpuSeconds();
        inner->openGLViewRenderContent(v, r);
        drawSeconds += threadCpuSeconds() - start;
        ++frames;
    }
};

// Requests frames one after another, each drawn and composited by Qt, after `step`.
template <typename Step> void measureFrames(benchmark::State& state, FrameCounter& counter, Step step)
{
    const int startFrames = counter.frames;
    const double startCpu = threadCpuSeconds();
    const double startProcessCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double startDraw = counter.drawSeconds;
    for (auto _ : state) {
        const int before = counter.frames;
        step();
        while (counter.frames == before)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    const int frames = std::max(1, counter.frames - startFrames);
    state.counters["fps"] = benchmark::Counter(double(counter.frames - startFrames), benchmark::Counter::kIsRate);
    state.counters["cpu_ms"] = (threadCpuSeconds() - startCpu) * 1e3 / frames;
    state.counters["process_cpu_ms"] = (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - startProcessCpu) * 1e3 / frames;
    state.counters["draw_ms"] = (counter.drawSeconds - startDraw) * 1e3 / frames;
}

constexpr int kLanes = 64;
constexpr int kRectsPerLane = 100;

QApplication& benchApplication()
{
    KROpenGLView::prepareEnvironment();
    // How fast frames can be drawn, not the display's pace.
    KROpenGLView::setFramesPaced(false);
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
            KRGLColor::rgba(65 / 255.f, 93 / 255.f, 93 / 255.f),
            KRGLColor::rgba(121 / 255.f, 139 / 255.f, 86 / 255.f) };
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
    const StreamDescription format = int16Mono();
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
    FrameCounter counter;
    counter.inner = &controller;
    controller.glView()->setRenderer(&counter);
    while (counter.frames == 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    controller.setTimeScale(0.01);
    controller.setTrackScale((720 - controller.geometry().rulerHeight) / kLanes / controller.geometry().laneHeight);
    controller.setSelectedRange({ 3, 2 });
    // Fetch every waveform once, so the frames measured draw from the cache.
    for (int i = 0; i < 3; ++i) {
        controller.glView()->grabFramebuffer();
        MainRunLoop::main().drain();
    }
    if (const QByteArray path = qgetenv("TESSARO2_BENCH_FRAME"); !path.isEmpty())
        controller.glView()->grabFramebuffer().save(QString::fromLocal8Bit(path));
    measureFrames(state, counter, [&] {
        position += 0.001;
        controller.setCurrentPosition(position);
    });
#ifdef TESSARO2_HAS_ATLAS
    controller.glView()->setGLFocus();
    const auto atlas = KRGLAtlas::current();
    state.counters["tiles_MiB"] = double(atlas->tileBytes()) / (1 << 20);
    state.counters["atlas_MiB"] = double(atlas->pageBytes()) / (1 << 20);
    state.counters["budget_MiB"] = double(KRGLAtlas::budgetBytes()) / (1 << 20);
    state.counters["evictions"] = double(atlas->evictionCount());
#endif
    // The picture of the lanes the view draws while they stay the same.
    state.counters["layer_MiB"] = double(controller.glView()->contentLayer().pictureBytes()) / (1 << 20);
    controller.glView()->setRenderer(nullptr);
    root->hide();
    model.setCurrentSession(nullptr);
    KRAudioSegmentDrawer::setFetchExecutor(nullptr);
}

// The note editor on one music track of 2,000 notes, every one on screen at 1280 x 720,
// drawn again as a playing session asks (the lanes unchanged, from the view's picture of
// them), or (argument 1) scrolled a little every frame, so every frame draws every note.
void BM_NoteEditor2000Notes(benchmark::State& state)
{
    const bool scrolled = state.range(0) != 0;
    benchApplication();
    KRModel model("/nonexistent/KRModel.plist");
    auto session = std::make_shared<KRSoundSession>();
    session->setSampleRate(44100);
    session->setTempo(120);
    const StreamDescription format = int16Mono();
    auto track = KRSoundTrack::create(&format, KRTrackTypeMusic);
    track->setColor(KRColor { 0, 0.6, 1, 1 });
    session->addTrack(track);
    session->setSelectedTrack(track);
    // 2,000 notes over 25 beats (12.5 s, 1,250 pixels at 0.01 s a pixel), pitches 36 to 95.
    auto segment = std::make_shared<KRMusicSegment>();
    for (int i = 0; i < 2000; ++i) {
        VNNoteInfo n {};
        n.beat = i / 80;
        n.tick = (i % 80) * 48;
        n.duration = 960;
        n.note = uint8_t(36 + (i * 7) % 60);
        n.velocity = 100;
        segment->notes()->addNote(n);
    }
    segment->setNotes(segment->notes());
    segment->setRange({ 0, 12.6 });
    track->addSegment(segment);
    model.setCurrentSession(session);
    MainRunLoop::main().drain();
    KRNoteEditViewController editor(model);
    QWidget* root = editor.view();
    root->resize(1280, 720);
    root->show();
    editor.viewDidAppear(false);
    KROpenGLView* view = editor.waveView();
    FrameCounter counter;
    counter.inner = &editor;
    view->setRenderer(&counter);
    while (counter.frames == 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    editor.setTimeScale(0.01);
    if (const QByteArray path = qgetenv("TESSARO2_BENCH_NOTES_FRAME"); !path.isEmpty())
        view->grabFramebuffer().save(QString::fromLocal8Bit(path));
    int frame = 0;
    measureFrames(state, counter, [&] {
        if (scrolled)
            editor.setTimeOffset(0.001 * (++frame % 10));
        view->setNeedsDisplay();
    });
    view->setRenderer(nullptr);
    root->hide();
    model.setCurrentSession(nullptr);
}

} // namespace

BENCHMARK(BM_WaveView64LanesOf100Segments)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_NoteEditor2000Notes)
    ->ArgName("scrolled")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK(BM_RulerAnd64LanesOf100Rects)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

BENCHMARK_MAIN();
