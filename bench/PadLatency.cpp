// The delay from a pad press on the instrument screen to the pad's first sample in the
// device's output, on the null device paced in real time, while the transport plays.
// A pad is pressed and released 40 times at scattered moments; for each press it
// prints nothing, and at the end the delay's minimum, median and maximum in
// milliseconds and in device cycles begun after the press (1 = the next cycle). Against:
// the device's cycle, the least a press can wait.
//
// Run: build/bench/bench/benchPadLatency [I/O buffer seconds, default 0.03]

#include "AudioSession.h"
#include "DLMIDIAudioUnit.h"
#include "DLMIDIConfigurationViewController.h"
#include "DLMIDIPlugin.h"
#include "DLPad.h"
#include "KRModel.h"
#include "KRSoundSession.h"
#include "KRTrackFactory.h"
#include "KRTransport.h"
#include "MainRunLoop.h"

#include <QApplication>
#include <QMouseEvent>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Filled on the device thread: when each cycle ran and whether it carried sound.
struct Probe {
    std::atomic<uint64_t> cycles { 0 };
    std::atomic<bool> armed { false };
    std::atomic<bool> heard { false };
    std::atomic<uint64_t> heardCycle { 0 };
    std::atomic<uint32_t> heardFrame { 0 };
    std::atomic<int64_t> heardAt { 0 }; // nanoseconds on the steady clock, when the cycle was rendered

    static void after(void* context, const float* const* out, uint32_t channels, uint32_t frames, uint64_t cycle)
    {
        auto& self = *static_cast<Probe*>(context);
        self.cycles.store(cycle + 1);
        if (!self.armed.load() || self.heard.load() || channels == 0)
            return;
        for (uint32_t i = 0; i < frames; ++i)
            if (out[0][i] != 0.0f) {
                self.heardAt.store(Clock::now().time_since_epoch().count());
                self.heardCycle.store(cycle);
                self.heardFrame.store(i);
                self.heard.store(true);
                return;
            }
    }
};

void mouse(QWidget* w, QEvent::Type type, QPointF at)
{
    const bool down = type == QEvent::MouseButtonPress;
    QMouseEvent event(
        type, at, at, w->mapToGlobal(at), Qt::LeftButton, down ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &event);
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[size_t(p * double(values.size() - 1) + 0.5)];
}

} // namespace

int main(int argc, char** argv)
{
    const double buffer = argc > 1 ? std::atof(argv[1]) : 0.03;
    char home[] = "/tmp/tessaro2-padlatency-XXXXXX";
    if (!mkdtemp(home))
        return 1;
    setenv("TESSARO2_HOME", home, 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);

    Probe probe;
    AudioDeviceOptions options;
    options.backend = AudioBackend::Null;
    options.nullPacing = NullDevicePacing::RealTime;
    options.testHooks = { &probe, nullptr, &Probe::after };
    AudioSession::shared().setDeviceOptions(options);
    AudioSession::shared().setPreferredIOBufferDuration(buffer, nullptr);

    MainRunLoop& loop = MainRunLoop::main();
    const double rate = 48000;
    {
        KRModel model(std::filesystem::path(home) / "none.plist", NotificationCenter::defaultCenter(), loop);
        model.setTransport(std::make_unique<KRTransport>(model));
        auto session = std::make_shared<KRSoundSession>(uint32_t(rate), 32, "");
        session->setUrl(std::filesystem::path(home) / "Pads.vtpr");
        std::filesystem::create_directories(session->url());
        model.setCurrentSession(session);
        model.stopLiveMonitoring();
        model.addEffectWithPlugin(DLMIDIPlugin::plugin(), "drums"); // the shipped default kit
        auto track = KRTrackFactory::trackOfType(KRTrackTypeMusic, 32, uint32_t(rate));
        model.addTrack(track);
        model.setTrackInput(track, "drums");
        model.play();
        auto instrument = std::dynamic_pointer_cast<DLMIDIAudioUnit>(model.runningUnitNamed("drums"));
        if (!model.playing() || !instrument || !instrument->hasPlayableKit()) {
            std::fprintf(stderr, "the graph did not start with a playable kit\n");
            return 1;
        }

        DLMIDIConfigurationViewController screen("drums", model);
        screen.view()->resize(560, 400);
        DLPadsView* pads = screen.padsView();
        const QPointF pad = QRectF(pads->pad(0)->geometry()).center();

        std::mt19937 random(7);
        std::uniform_int_distribution<int> pause(150, 400);
        std::vector<double> milliseconds, cycles;
        uint32_t framesPerCycle = 0;
        for (int press = 0; press < 40; ++press) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
            probe.heard.store(false);
            probe.armed.store(true);
            const uint64_t cycleAtPress = probe.cycles.load();
            const auto pressedAt = Clock::now();
            mouse(pads, QEvent::MouseButtonPress, pad);
            const auto deadline = pressedAt + std::chrono::seconds(5);
            while (!probe.heard.load() && Clock::now() < deadline)
                std::this_thread::yield();
            mouse(pads, QEvent::MouseButtonRelease, pad);
            probe.armed.store(false);
            if (!probe.heard.load()) {
                std::fprintf(stderr, "press %d was never heard\n", press);
                continue;
            }
            // The sample leaves the device at its cycle's time plus its place in the buffer.
            const double rendered = double(probe.heardAt.load() - pressedAt.time_since_epoch().count()) * 1e-6;
            milliseconds.push_back(rendered + probe.heardFrame.load() / rate * 1000.0);
            cycles.push_back(double(probe.heardCycle.load() + 1 - cycleAtPress));
            framesPerCycle = std::max(framesPerCycle, probe.heardFrame.load());
        }
        model.stop();
        if (milliseconds.empty())
            return 1;
        std::printf("null device, %.0f Hz, I/O buffer %.3f s (%.1f ms), %zu presses\n", rate, buffer, buffer * 1000,
            milliseconds.size());
        std::printf("press -> first sample: min %.2f ms, median %.2f ms, max %.2f ms\n", percentile(milliseconds, 0),
            percentile(milliseconds, 0.5), percentile(milliseconds, 1));
        std::printf("in cycles begun after the press: min %.0f, median %.0f, max %.0f; first frame in its cycle: "
                    "%u at most\n",
            percentile(cycles, 0), percentile(cycles, 0.5), percentile(cycles, 1), framesPerCycle);
    }
    std::filesystem::remove_all(home);
    return 0;
}
